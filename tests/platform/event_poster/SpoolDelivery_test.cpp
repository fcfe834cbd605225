// The delivery thread against a scripted sender: order, retries with their pauses, refusals, stop,
// spool files that cannot be read for now.
#include "platform/event_poster/SpoolDelivery.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/event_poster/QEVAHttpClient.h"
#include "tests/platform/event_poster/FailingReads.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/OneRequestServer.h"
#include "tests/support/Polling.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Answers from a script (200 once it runs out) and records the guid, body and time of every request
// it was given. With `hold` set it keeps each request until aborted (30 s at most, so that a
// delivery that never aborts fails instead of hanging), like a server that never answers; with
// `answerOnAbort` too, the held request's answer arrives just as the abort comes.
class ScriptedSender : public RequestSender {
  public:
    explicit ScriptedSender(std::deque<SendResult> script, bool hold = false, bool answerOnAbort = false)
        : script_(std::move(script)), hold_(hold), answerOnAbort_(answerOnAbort) {}

    SendResult send(const SpooledRequest& request) override {
        std::unique_lock<std::mutex> lock(mutex_);
        sent_.push_back(request.guid);
        bodies_.push_back(request.body);
        times_.push_back(std::chrono::steady_clock::now());
        changed_.notify_all();
        if (hold_) {
            changed_.wait_for(lock, 30s, [this] { return aborted_; });
        }
        if (aborted_ && !answerOnAbort_) {
            return {0, "aborted", ""};
        }
        if (script_.empty()) {
            return {200, "", "ok"};
        }
        SendResult r = script_.front();
        script_.pop_front();
        return r;
    }
    void abort() override {
        std::lock_guard<std::mutex> lock(mutex_);
        aborted_ = true;
        changed_.notify_all();
    }
    bool waitForSent(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return sent_.size() >= n; });
    }
    std::vector<std::string> sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    std::vector<std::string> bodies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bodies_;
    }
    // Milliseconds between one request and the next.
    std::vector<long> gapsMs() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<long> gaps;
        for (size_t i = 1; i < times_.size(); ++i) {
            gaps.push_back(static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(times_[i] - times_[i - 1]).count()));
        }
        return gaps;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<SendResult> script_;
    std::vector<std::string> sent_;
    std::vector<std::string> bodies_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    bool hold_;
    bool answerOnAbort_;
    bool aborted_ = false;
};

SpooledRequest request(const std::string& guid) {
    SpooledRequest r;
    r.url = "http://127.0.0.1:1/";
    r.contentType = "application/json";
    r.body = "{}";
    r.guid = guid;
    r.lane = "north";
    r.plate = "AB123";
    r.spooledAt = 1;
    return r;
}

// Polls `done` until it holds; false after 30 s, a bound that matters only when a test fails.
bool eventually(const std::function<bool()>& done) {
    return waitUntil(done, 30s, 2ms);
}

std::string fileOf(const fs::path& spool, int seq) {
    const std::string digits = std::to_string(seq);
    return (spool / (std::string(20 - digits.size(), '0') + digits + ".event")).string();
}

class SpoolDeliveryTest : public ::testing::Test {
  protected:
    CapturingLog::Installed capture;
    TempDir dir;
    EventSpool spool{dir.path() / "spool", 1 << 20};
    SpoolDelivery::Counters counters;
};

TEST_F(SpoolDeliveryTest, FailuresAreRetriedInOrderWithDoublingPausesResetBySuccess) {
    spool.append(request("first"));
    spool.append(request("second"));
    ScriptedSender sender({{500, "", "busy"},
                           {0, "connection refused", ""},
                           {429, "", ""},
                           {408, "", ""},
                           {200, "", ""},
                           {503, "", ""}});
    SpoolDelivery delivery("p", spool, sender, counters, {1, 4});
    ASSERT_TRUE(capture.log->waitFor("delivered event second after 2 tries", 30s, ILog::LevelInfo));
    delivery.stop();

    EXPECT_EQ(sender.sent(),
              (std::vector<std::string>{"first", "first", "first", "first", "first", "second", "second"}));
    EXPECT_TRUE(capture.log->contains("delivered event first after 5 tries"));
    for (const char* line : {"event first not delivered (try 1): HTTP 500 busy; next try in 1 ms",
                             "event first not delivered (try 2): connection refused; next try in 2 ms",
                             "(try 3): HTTP 429 ; next try in 4 ms", "(try 4): HTTP 408 ; next try in 4 ms",
                             "event second not delivered (try 1): HTTP 503 ; next try in 1 ms"}) {
        EXPECT_EQ(capture.log->count(line, ILog::LevelWarning), 1u) << line;
    }
    EXPECT_EQ(counters.retried, 5u);
    EXPECT_EQ(counters.delivered, 2u);
    EXPECT_EQ(spool.count(), 0u);
}

TEST_F(SpoolDeliveryTest, ARefusalIsLoggedWithTheEventAndMovedAside) {
    spool.append(request("bad"));
    spool.append(request("good"));
    ScriptedSender sender({{400, "", std::string(300, 'y') + "\n"}});
    SpoolDelivery delivery("p", spool, sender, counters, {1, 1});
    ASSERT_TRUE(capture.log->waitFor("delivered event good", 30s));
    delivery.stop();

    EXPECT_EQ(capture.log->count("EventPoster p: event bad refused (lane north, plate AB123): HTTP 400: " +
                                     std::string(200, 'y'),
                                 ILog::LevelError),
              1u);
    EXPECT_FALSE(capture.log->contains(std::string(201, 'y')));
    EXPECT_EQ(counters.refused, 1u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(spool.refusedDirectory()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(SpoolDeliveryTest, StopAbandonsTheHeldRequestWhichStaysSpooled) {
    spool.append(request("held"));
    ScriptedSender sender({}, true);
    SpoolDelivery delivery("p", spool, sender, counters, {1, 1});
    ASSERT_TRUE(sender.waitForSent(1));
    delivery.stop();
    EXPECT_EQ(spool.count(), 1u);
    EXPECT_EQ(counters.delivered + counters.retried + counters.refused, 0u);
    EXPECT_FALSE(capture.log->contains("not delivered"));
}

// Lower bounds only: a slow machine makes the gaps longer, never shorter.
TEST_F(SpoolDeliveryTest, ThePausesBetweenTriesAreKept) {
    spool.append(request("slow"));
    ScriptedSender sender({{500, "", ""}, {0, "connection refused", ""}, {503, "", ""}});
    SpoolDelivery delivery("p", spool, sender, counters, {60, 120});
    ASSERT_TRUE(capture.log->waitFor("delivered event slow after 4 tries", 30s, ILog::LevelInfo));
    delivery.stop();
    const auto gaps = sender.gapsMs();
    ASSERT_EQ(gaps.size(), 3u);
    EXPECT_GE(gaps[0], 60);
    EXPECT_GE(gaps[1], 120);
    EXPECT_GE(gaps[2], 120);
}

TEST_F(SpoolDeliveryTest, AnAnswerThatArrivesAsTheStopBeginsCountsAsDelivered) {
    spool.append(request("answered"));
    ScriptedSender sender({}, true, true);
    SpoolDelivery delivery("p", spool, sender, counters, {1, 1});
    ASSERT_TRUE(sender.waitForSent(1));
    delivery.stop();
    EXPECT_EQ(counters.delivered, 1u);
    EXPECT_EQ(spool.count(), 0u) << "would be sent again next run";
    EXPECT_TRUE(capture.log->contains("EventPoster p: delivered event answered after 1 tries"));
}

// The real client against a server on 127.0.0.1 that has read the request when the stop comes:
// an answer already written is on the client's socket and counts, none leaves the event spooled.
TEST(SpoolDeliveryStopTest, AnAnswerOnTheSocketAtTheStopIsDeliveredNoAnswerStaysSpooled) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    for (const std::string& answer : {ok, std::string()}) {
        SCOPED_TRACE(answer.empty() ? "no answer" : "answered");
        CapturingLog::Installed capture;
        TempDir dir;
        EventSpool spool{dir.path() / "spool", 1 << 20};
        SpoolDelivery::Counters counters;
        QEVAHttpClient client(2000, 30000);
        // The abort follows the answer at once, from the server's thread: most often before the
        // client has woken to read it.
        OneRequestServer server(answer, [&client] { client.abort(); });
        spool.append(request("at-stop"));
        SpoolDelivery delivery("p", spool, client, counters, {1000, 1000}, server.url("/events"));
        ASSERT_TRUE(server.waitAnswered());
        delivery.stop();
        EXPECT_EQ(counters.delivered, answer.empty() ? 0u : 1u);
        EXPECT_EQ(spool.count(), answer.empty() ? 1u : 0u);
        EXPECT_EQ(capture.log->contains("EventPoster p: delivered event at-stop after 1 tries"),
                  !answer.empty());
    }
}

// A file that cannot be opened or read now (descriptors exhausted, I/O error) is not the event's
// fault: it stays first in line and is tried again after a pause, until it can be read.
TEST_F(SpoolDeliveryTest, AFileThatCannotBeReadIsRetriedAfterAPauseNotDropped) {
    spool.append(request("later"));
    const auto file = spool.oldest()->file;
    const fs::path saved = dir.path() / "saved";
    fs::copy_file(file, saved);
    fs::remove(file);
    fs::create_directory(file);  // opens, but every read fails
    ScriptedSender sender({});
    const auto started = std::chrono::steady_clock::now();
    SpoolDelivery delivery("p", spool, sender, counters, {60, 120});
    // A drop ends the wait at once: the test fails without waiting out its bound.
    eventually(
        [&] { return capture.log->count("delivery failed", ILog::LevelError) >= 3 || counters.dropped > 0; });
    ASSERT_EQ(counters.dropped, 0u);
    ASSERT_GE(capture.log->count("delivery failed", ILog::LevelError), 3u);
    // Three failed reads: the pauses of 60 and 120 ms lie between them.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 180ms);
    EXPECT_TRUE(capture.log->contains("EventPoster p: delivery failed: cannot read " + file.string()));
    fs::remove(file);
    fs::copy_file(saved, file);
    ASSERT_TRUE(capture.log->waitFor("delivered event later", 30s));
    delivery.stop();
    EXPECT_EQ(counters.dropped, 0u);
    EXPECT_EQ(sender.sent(), std::vector<std::string>{"later"});
}

TEST_F(SpoolDeliveryTest, ARefusalIsKeptWhenItsDirectoryWasRemovedAndCountedAsDroppedWhenItCannotBe) {
    spool.append(request("first"));
    spool.append(request("second"));
    spool.append(request("last"));
    fs::remove_all(spool.refusedDirectory());
    ScriptedSender sender({{400, "", ""}, {422, "", ""}});
    SpoolDelivery delivery("p", spool, sender, counters, {1, 1});
    ASSERT_TRUE(capture.log->waitFor("delivered event last", 30s));
    delivery.stop();
    EXPECT_EQ(counters.refused, 2u);
    EXPECT_EQ(counters.dropped, 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(spool.refusedDirectory()), fs::directory_iterator()), 2);
}

TEST_F(SpoolDeliveryTest, ARefusalThatCannotBeKeptIsCountedAsDropped) {
    spool.append(request("nowhere"));
    fs::remove_all(spool.refusedDirectory());
    std::ofstream(spool.refusedDirectory()) << "in the way";
    ScriptedSender sender({{400, "", ""}});
    SpoolDelivery delivery("p", spool, sender, counters, {1, 1});
    ASSERT_TRUE(capture.log->waitFor("refused and not kept", 30s, ILog::LevelError));
    delivery.stop();
    EXPECT_EQ(counters.refused, 1u);
    EXPECT_EQ(counters.dropped, 1u);
    EXPECT_TRUE(capture.log->contains(
        "EventPoster p: dropped event nowhere (lane north, plate AB123): refused and not kept: cannot move"));
}

// Names come from the file's header: a file cut in its body is named by the event, one cut in its
// header by the file.
TEST_F(SpoolDeliveryTest, AnUnreadableFileIsDroppedNamingTheEvent) {
    spool.append(request("broken"));
    const auto broken = spool.oldest()->file;
    std::filesystem::resize_file(broken, std::filesystem::file_size(broken) - 1);
    spool.append(request("headless"));
    std::filesystem::resize_file(broken.parent_path() / "00000000000000000002.event", 5);
    spool.append(request("fine"));
    ScriptedSender sender({});
    SpoolDelivery delivery("p", spool, sender, counters, {1, 1});
    ASSERT_TRUE(capture.log->waitFor("delivered event fine", 30s));
    delivery.stop();
    EXPECT_EQ(capture.log->count(
                  "EventPoster p: dropped event broken (lane north, plate AB123): unreadable spool file",
                  ILog::LevelError),
              1u);
    EXPECT_EQ(capture.log->count("EventPoster p: dropped spool file " + broken.parent_path().string() +
                                     "/00000000000000000002.event: unreadable spool file",
                                 ILog::LevelError),
              1u);
    EXPECT_EQ(counters.dropped, 2u);
}

// A file gone from the spool can never be sent: dropped with a line naming it, and the next goes.
TEST_F(SpoolDeliveryTest, AFileThatIsGoneIsDroppedNamingTheFile) {
    for (const char* guid : {"first", "gone", "last"}) {
        spool.append(request(guid));
    }
    const std::string gone = fileOf(spool.directory(), 2);
    fs::remove(gone);
    ScriptedSender sender({});
    SpoolDelivery delivery("p", spool, sender, counters, {1, 1});
    // A retry of the gone file ends the wait at once.
    ASSERT_TRUE(eventually([&] {
        return capture.log->contains("delivered event last") || capture.log->contains("delivery failed");
    }));
    delivery.stop();
    EXPECT_EQ(
        capture.log->count("EventPoster p: dropped spool file " + gone +
                               ": unreadable spool file: cannot open " + gone + ": " + std::strerror(ENOENT),
                           ILog::LevelError),
        1u);
    EXPECT_FALSE(capture.log->contains("delivery failed"));
    EXPECT_EQ(counters.dropped, 1u);
    EXPECT_EQ(sender.sent(), (std::vector<std::string>{"first", "last"}));
}

// Where a file that cannot be read is met: by the delivery of a running spool, or already by the
// index at start.
enum class Where { Delivery, Start };

void PrintTo(Where where, std::ostream* out) {
    *out << (where == Where::Start ? "at start" : "in delivery");
}

class SpoolDeliveryReadFault : public ::testing::TestWithParam<std::tuple<FailingReads::Call, int, Where>> {
  protected:
    CapturingLog::Installed capture;
    TempDir dir;
    FailingReads reads;
    SpoolDelivery::Counters counters;
};

// Not the event's fault: it stays first in line, each try after a doubling pause logs the file and
// the error, and once the fault clears it goes whole, before the events behind it.
TEST_P(SpoolDeliveryReadFault, TheEventStaysFirstInLineAndGoesWholeAndInOrderOnceTheFaultClears) {
    const auto [call, error, where] = GetParam();
    const fs::path path = dir.path() / "spool";
    const std::string faulty = fileOf(path, 2);
    std::vector<SpooledRequest> made;
    for (const char* guid : {"before", "faulty", "after"}) {
        made.push_back(request(guid));
        made.back().body = std::string("{\"guid\": \"") + guid + "\"}";
    }
    std::optional<EventSpool> spool;
    if (where == Where::Start) {
        writeSpool(path, made);
        reads.fail(call, error, faulty);
        spool.emplace(path, 1 << 20, EventSpool::Writer{}, reads.reader());
        for (const auto& drop : spool->takeDropped()) {
            ADD_FAILURE() << "dropped at start: " << drop.file << ": " << drop.reason;
        }
    } else {
        spool.emplace(path, 1 << 20, EventSpool::Writer{}, reads.reader());
        for (const auto& r : made) {
            spool->append(r);
        }
        reads.fail(call, error, faulty);
    }
    ASSERT_EQ(spool->count(), 3u);
    ScriptedSender sender({});
    SpoolDelivery delivery("p", *spool, sender, counters, {1, 8});
    const std::string line = std::string("EventPoster p: delivery failed: ") +
                             (call == FailingReads::Call::Open ? "cannot open " : "cannot read ") + faulty +
                             ": " + std::strerror(error) + "; next try in ";
    // A drop ends the wait at once: the test fails without waiting out its bound.
    ASSERT_TRUE(eventually(
        [&] { return capture.log->count(line + "4 ms", ILog::LevelError) > 0 || counters.dropped > 0; }));
    EXPECT_EQ(counters.dropped, 0u);
    for (const char* pause : {"1 ms", "2 ms", "4 ms"}) {
        EXPECT_EQ(capture.log->count(line + pause, ILog::LevelError), 1u) << line << pause;
    }
    EXPECT_EQ(sender.sent(), std::vector<std::string>{"before"});
    EXPECT_TRUE(fs::exists(faulty));

    reads.clear();
    ASSERT_TRUE(eventually([&] { return spool->count() == 0 || counters.dropped > 0; }));
    delivery.stop();
    EXPECT_EQ(sender.sent(), (std::vector<std::string>{"before", "faulty", "after"}));
    EXPECT_EQ(sender.bodies(), (std::vector<std::string>{made[0].body, made[1].body, made[2].body}));
    EXPECT_EQ(counters.delivered, 3u);
    EXPECT_EQ(counters.dropped, 0u);
    EXPECT_FALSE(capture.log->contains("dropped"));
}

// Names such as "OpenEIOAtStart".
std::string faultName(const ::testing::TestParamInfo<SpoolDeliveryReadFault::ParamType>& info) {
    const auto [call, error, where] = info.param;
    return std::string(call == FailingReads::Call::Open ? "Open" : "Read") + errorName(error) +
           (where == Where::Start ? "AtStart" : "InDelivery");
}

INSTANTIATE_TEST_SUITE_P(OpenAndRead, SpoolDeliveryReadFault,
                         ::testing::Combine(::testing::Values(FailingReads::Call::Open,
                                                              FailingReads::Call::Read),
                                            ::testing::Values(EIO, EMFILE, EACCES),
                                            ::testing::Values(Where::Delivery, Where::Start)),
                         faultName);

}  // namespace

// Poster threads against the real event sink, through the loader the service uses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/loaders/EventPosters.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/TempDir.h"
#include "tests/tools/event_sink/SampleEvent.h"
#include "tools/event_sink/EventSink.h"

using nlohmann::json;

namespace {

json minimalConfig() {
    return {{"webserver", {{"port", 0}}}};
}

// Wraps an event in a pair whose second part is null; every test here fills only the event side.
QEVAPair pairOf(QEVAEvent event) {
    return QEVAPair(std::make_unique<QEVAEvent>(std::move(event)), nullptr);
}

// Poisons the event queues of a context and joins its poster threads at the end of the scope, also
// those of a loading that failed half-way: a test whose loading goes wrong then fails and ends,
// instead of waiting forever in the context's own join.
class PosterThreadsStopper {
  public:
    // Holds the context by reference, so it must not outlive it; in the fixture it is declared
    // after ctx and is therefore destroyed before it, while the queues it poisons still exist.
    explicit PosterThreadsStopper(ek::PipelineContext& ctx) : ctx_(ctx) {}
    // Uses poison rather than push, so it does not wait behind pairs still queued; the joinable
    // check skips threads that stopPosters has already joined, and threads of a loading that threw
    // half-way are joined too.
    ~PosterThreadsStopper() {
        for (auto& [name, queue] : ctx_.eventQueues) {
            queue->poison(QEVAPair::makePoison());
        }
        for (auto& t : ctx_.posters) {
            if (t.joinable()) {
                t.join();
            }
        }
    }
    // Copying is refused because each copy would poison the queues and join the threads again from
    // its own destructor.
    PosterThreadsStopper(const PosterThreadsStopper&) = delete;
    PosterThreadsStopper& operator=(const PosterThreadsStopper&) = delete;

  private:
    ek::PipelineContext& ctx_;
};

class EventPostersTest : public ::testing::Test {
  protected:
    // Each sink gets its own folder, sink0, sink1 and so on, counted by sinks, so two sinks in one
    // test never share storage; it is started before it is returned, so its url() can be used at
    // once.
    std::unique_ptr<EventSink> startSink(bool fail) {
        EventSink::Options options;
        options.port = 0;
        options.folder = dir.path() / ("sink" + std::to_string(sinks++));
        options.fail = fail;
        options.summaryOut = nullptr;
        auto sink = std::make_unique<EventSink>(options);
        sink->start();
        return sink;
    }

    // A poster entry whose spool lies in the test's directory.
    json entry(const std::string& name, const std::string& url, json extra = json::object()) {
        // update merges extra over the defaults, so a spoolPath given in extra replaces the one
        // under the test's directory.
        json e = {{"name", name}, {"url", url}, {"spoolPath", dir.file("spool-" + name)}};
        e.update(extra);
        return e;
    }

    // Ends every poster thread after the pairs already queued: a poison pair pushed behind them,
    // then join.
    void stopPosters() {
        // push, not poison: the poison pair goes in behind every pair already queued, so each of
        // those is handled before its thread ends.
        for (auto& [name, queue] : ctx.eventQueues) {
            queue->push(QEVAPair::makePoison());
        }
        // No joinable check: this expects every thread to be running and must be called at most
        // once; afterwards the stopper finds nothing joinable.
        for (auto& t : ctx.posters) {
            t.join();
        }
    }

    // Declared first, so the log capture outlives the stopper and ctx, and lines written while
    // threads stop are still captured.
    CapturingLog::Installed capture;
    ek::PipelineContext ctx{minimalConfig()};
    PosterThreadsStopper stopper{ctx};
    TempDir dir;
    int sinks = 0;
};

TEST_F(EventPostersTest, AFailedPostNamesTheServerWithoutItsCredentials) {
    // Closing the sink right away leaves a URL where nothing answers, so the first post fails.
    auto closed = startSink(false);
    std::string url = closed->url();
    closed.reset();
    ASSERT_EQ(url.rfind("http://", 0), 0u);
    const std::string masked = "http://***@" + url.substr(7);
    url.insert(7, "poster:s3cret@");
    ek::loadEventPosters(ctx, json::array({entry("closed", url)}));
    ctx.eventQueues.at("closed")->push(pairOf(sampleEvent()));
    EXPECT_TRUE(capture.log->waitFor(
        "not delivered (try 1): POST " + masked + " failed: ", std::chrono::seconds(60), ILog::LevelWarning));
    stopPosters();
    // Checked after the threads are joined, so no later line, retry or stop line included, can
    // carry the password.
    EXPECT_FALSE(capture.log->contains("s3cret"));
}

TEST_F(EventPostersTest, PostsEventsToTheSinkAndLogsEachPost) {
    auto sink = startSink(false);
    ek::loadEventPosters(ctx, json::array({entry("main", sink->url(), {{"imageWidth", 640}})}));
    ASSERT_EQ(ctx.posters.size(), 1u);
    auto& queue = ctx.eventQueues.at("main");

    QEVAEvent noPlates;
    noPlates.guid = "no-plates";
    queue->push(QEVAPair());  // neither event nor poison: taken, nothing posted, nothing logged
    queue->push(pairOf(sampleEvent()));
    queue->push(pairOf(noPlates));
    // Waits for the last of the pushed events; stopPosters then queues its poison behind anything
    // left.
    ASSERT_TRUE(capture.log->waitFor("EventPoster main: delivered event no-plates after 1 tries",
                                     std::chrono::seconds(60), ILog::LevelInfo));
    stopPosters();

    // Two stored: the sample event and no-plates; the empty pair adds nothing.
    EXPECT_EQ(sink->stored(), 2u);
    const auto& log = *capture.log;
    EXPECT_EQ(log.count("Starting eventposters", ILog::LevelInfo), 1u);
    EXPECT_EQ(log.count("started qeva poster main", ILog::LevelInfo), 1u);
    // The sample event is the one with plate AB123CD; the event with no plates is logged as <no
    // recognition>.
    EXPECT_EQ(log.count("QEVA POST: main: AB123CD, report time = ", ILog::LevelInfo), 1u);
    EXPECT_EQ(log.count("QEVA POST: main: <no recognition>, report time = ", ILog::LevelInfo), 1u);
    EXPECT_EQ(log.count("QEVA POST", ILog::LevelInfo), 2u);
    EXPECT_EQ(
        log.count("EventPoster main: delivered event 5b0c3f4e-8d1a-4a57-9a0e-2c1f0e3b7d21 after 1 tries",
                  ILog::LevelInfo),
        1u);
    EXPECT_EQ(log.count("stopped qeva poster main", ILog::LevelInfo), 1u);
    EXPECT_FALSE(log.contains("EventPoster: Exception"));
    const json stats = ctx.eventPosters.at("main")->statistics();
    // Each delivered event went through the spool: counted as spooled and as delivered, and none
    // is left in it.
    EXPECT_EQ(stats["spooled"], 2);
    EXPECT_EQ(stats["delivered"], 2);
    EXPECT_EQ(stats["spoolEvents"], 0);
    EXPECT_EQ(ctx.eventPosters.at("main")->spooledEvents(), 0u);
}

TEST_F(EventPostersTest, FailedDeliveryIsRetriedAndWhatIsLeftStaysSpooled) {
    // Started with fail set, so this sink answers each post with an HTTP 500, as the wait below
    // expects.
    auto failing = startSink(true);
    ek::loadEventPosters(ctx, json::array({entry("failing", failing->url())}));
    ctx.eventQueues.at("failing")->push(pairOf(sampleEvent()));
    QEVAEvent second = sampleEvent();
    second.guid = "second";
    ctx.eventQueues.at("failing")->push(pairOf(second));
    // The second try comes after a pause of a second: the first event keeps its place in line.
    ASSERT_TRUE(capture.log->waitFor("not delivered (try 2): HTTP 500", std::chrono::seconds(60),
                                     ILog::LevelWarning));
    // Stopping while the first event is still being retried leaves both events in the spool.
    stopPosters();

    const auto& log = *capture.log;
    EXPECT_FALSE(log.contains("EventPoster: Exception"));
    // The second event is never tried while the first waits for its retry, so no failure line
    // names it.
    EXPECT_FALSE(log.contains("event second not delivered"));
    EXPECT_EQ(log.count("stopped qeva poster failing", ILog::LevelInfo), 1u);
    const json stats = ctx.eventPosters.at("failing")->statistics();
    EXPECT_EQ(stats["spoolEvents"], 2);
    EXPECT_EQ(ctx.eventPosters.at("failing")->spooledEvents(), 2u);
    // At least two retries, as the wait saw try 2; more may follow before the poison is taken.
    EXPECT_GE(stats["retried"].get<int>(), 2);
    EXPECT_EQ(stats["delivered"], 0);
}

TEST_F(EventPostersTest, PairsQueuedAtThePoisonAreSpooledNotDiscarded) {
    auto closed = startSink(false);
    const std::string url = closed->url();
    closed.reset();
    ek::loadEventPosters(ctx, json::array({entry("p", url)}));
    auto& queue = ctx.eventQueues.at("p");
    for (const char* guid : {"e1", "e2", "e3"}) {
        QEVAEvent e = sampleEvent();
        e.guid = guid;
        queue->push(pairOf(e));
    }
    // Unlike stopPosters, this goes to the thread without waiting behind e1 to e3; the three must
    // still end up in the spool.
    queue->poison(QEVAPair::makePoison());  // as terminate does
    QEVAEvent late = sampleEvent();
    late.guid = "late";
    queue->push(pairOf(late));
    // Joined by hand: stopPosters would push another poison, which is not what a stop by terminate
    // does.
    for (auto& t : ctx.posters) {
        t.join();
    }
    // Three in the spool: e1, e2 and e3 stay there because the closed sink never takes them; the
    // late pair is not among them.
    EXPECT_EQ(ctx.eventPosters.at("p")->statistics()["spoolEvents"], 3);
    EXPECT_EQ(capture.log->count(
                  "EventPoster p: event late (lane north, plate AB123CD) not delivered: the service is "
                  "stopping",
                  ILog::LevelWarning),
              1u);
    EXPECT_EQ(ctx.eventPosters.at("p")->statistics()["dropped"], 1);  // the late pair
    // The thread is already gone, so a second poison must leave the queue empty rather than park a
    // pair no one will take.
    queue->poison(QEVAPair::makePoison());                            // a second stop
    EXPECT_EQ(queue->size(), 0u) << "a poison pair left where no thread reads";
}

// The first event's spool file is a FIFO that nobody reads: its post waits in the open, so the
// pairs behind it are surely still queued when the queue is poisoned.
TEST_F(EventPostersTest, EachPairQueuedAtThePoisonIsLoggedAsSpooledAtStop) {
    // The spool path is given explicitly so the FIFO can be put inside the directory the loading
    // makes.
    const std::string spool = dir.file("spool-held");
    ek::loadEventPosters(ctx, json::array({entry("held", "http://127.0.0.1:1/", {{"spoolPath", spool}})}));
    // Named as the temporary file the first event is written to, so the poster opens the FIFO
    // instead of a plain file.
    const std::string fifo = spool + "/.00000000000000000001.tmp";
    // Made after the loading, which creates the spool directory; a temporary file already there at
    // start would be counted as dropped instead.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto& queue = ctx.eventQueues.at("held");
    auto push = [&queue](const char* guid) {
        QEVAEvent e = sampleEvent();
        e.guid = guid;
        queue->push(pairOf(e));
    };
    push("first");
    // An empty queue means the poster has taken "first" and is blocked opening the FIFO, so the
    // pushes below are still queued when the poison arrives.
    while (queue->size() > 0) {  // popped: its post is on its way into the FIFO
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    push("second");
    push("third");
    queue->poison(QEVAPair::makePoison());
    {
        // Opening for reading releases the poster's open for writing; the loop then reads until
        // the writer closes its end.
        const int reader = ::open(fifo.c_str(), O_RDONLY);  // lets the first post go on
        ASSERT_GE(reader, 0);
        char buffer[65536];
        while (::read(reader, buffer, sizeof buffer) > 0) {
        }
        ::close(reader);
    }
    for (auto& t : ctx.posters) {
        t.join();
    }
    // Writing to the FIFO does not give a spooled event, so the first event fails with this error
    // and is counted as dropped.
    EXPECT_EQ(capture.log->count(
                  "EventPoster held: event first not spooled: cannot spool event first: cannot flush",
                  ILog::LevelError),
              1u);
    // An event that failed to spool is not logged again as spooled at stop.
    EXPECT_FALSE(capture.log->contains("event first spooled at stop"));
    for (const char* guid : {"second", "third"}) {
        EXPECT_EQ(capture.log->count(std::string("EventPoster held: event ") + guid + " spooled at stop",
                                     ILog::LevelInfo),
                  1u)
            << guid;
    }
    const json stats = ctx.eventPosters.at("held")->statistics();
    // Two in the spool: second and third, taken from the queue at the poison.
    EXPECT_EQ(stats["spoolEvents"], 2);
    EXPECT_EQ(stats["dropped"], 1);  // not spooled
}

TEST_F(EventPostersTest, ASpoolDirectoryThatCannotBeMadeFailsTheLoadingNamingTheKey) {
    // /proc/self/status is a file, so no directory can be made beneath it.
    const std::string path = "/proc/self/status/spool";
    try {
        ek::loadEventPosters(ctx, json::array({entry("p", "http://127.0.0.1:1/", {{"spoolPath", path}})}));
        FAIL() << "accepted";
    } catch (const std::exception& e) {
        // rfind with position 0 tests for a prefix: the message must begin with the key path and
        // the path, and may go on with the system's reason.
        EXPECT_EQ(
            std::string(e.what()).rfind("eventposters[0].spoolPath: cannot make spool directory " + path, 0),
            0u)
            << e.what();
    }
    // A loading that fails on the spool starts no thread.
    EXPECT_TRUE(ctx.posters.empty());
}

// However the path is written, two posters on one directory would number over each other's files;
// a spool inside another (its "refused/" folder, say) would mix its files with the outer one's.
// Directories are compared by whole components, after symbolic links.
TEST_F(EventPostersTest, SpoolsThatMeetOrNestFailTheLoadingNamingBoth) {
    // Resolved, as the refusal shows it.
    const std::filesystem::path root = std::filesystem::canonical(dir.path());
    // Builds paths under the resolved root, so expected messages match the resolved form the
    // refusal shows.
    const auto at = [&](const std::string& name) { return (root / name).string(); };
    const std::string a = at("spool/a");
    std::filesystem::create_directories(a);
    // link points to spool/a: it is the same directory under another path, and link/refused lies
    // inside it.
    std::filesystem::create_directory_symlink(a, root / "link");
    struct Case {
        std::string first;
        std::string second;
        std::string error;  // empty: loaded
    };
    const std::string inside = "eventposters[1].spoolPath: inside the spool of eventposters[0] (" + a + ")";
    // The second entry is checked against the first: same directory, inside it, or holding it; the
    // last four cases share only a prefix of characters, such as spool/a and spool/ab, and must
    // load.
    const std::vector<Case> cases = {
        {a, a, "eventposters[1].spoolPath: the spool of eventposters[0]"},
        {a, a + "/", "eventposters[1].spoolPath: the spool of eventposters[0]"},
        {a, at("x/../spool/a"), "eventposters[1].spoolPath: the spool of eventposters[0]"},
        {a, at("link"), "eventposters[1].spoolPath: the spool of eventposters[0]"},
        {a, a + "/refused", inside},
        {a, a + "/refused/", inside},
        {a, at("link/refused"), inside},
        {a, a + "/deeper/still", inside},
        {a + "/refused", a,
         "eventposters[1].spoolPath: holds the spool of eventposters[0] (" + a + "/refused)"},
        {a + "/refused", at("spool"),
         "eventposters[1].spoolPath: holds the spool of eventposters[0] (" + a + "/refused)"},
        // The path is shown cut short, with control characters masked.
        {at("bad\nspool"), at("bad\nspool/refused"),
         "eventposters[1].spoolPath: inside the spool of eventposters[0] (" + at("bad?spool") + ")"},
        {at("held\x1b]spool/refused"), at("held\x1b]spool"),
         "eventposters[1].spoolPath: holds the spool of eventposters[0] (" + at("held?]spool/refused") + ")"},
        {at(std::string(300, 'l')), at(std::string(300, 'l') + "/refused"),
         "eventposters[1].spoolPath: inside the spool of eventposters[0] (" +
             at(std::string(300, 'l')).substr(0, 200) + "...)"},
        {a, at("spool/ab"), ""},
        {a, at("spool/b"), ""},
        {at("spool/ab"), a, ""},
        {a + "/refused", at("spool/ab"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " then " + c.second);
        // A fresh context for each case, so spools and locks from one case never meet the next.
        ek::PipelineContext fresh{minimalConfig()};
        // Joins the two threads of a case that loaded before the next case starts.
        PosterThreadsStopper stopFresh{fresh};
        std::string error;
        try {
            ek::loadEventPosters(fresh,
                                 json::array({entry("json", "http://127.0.0.1:1/", {{"spoolPath", c.first}}),
                                              entry("multipart", "http://127.0.0.1:1/",
                                                    {{"spoolPath", c.second}, {"separatedImages", true}})}));
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Compared whole: an empty expected error means the loading must not throw at all.
        EXPECT_EQ(error, c.error);
        // Refused before any poster is made: no thread.
        EXPECT_EQ(fresh.posters.size(), c.error.empty() ? 2u : 0u);
    }
}

// The bound drops the oldest events, each with its Error line and counted; nothing else is lost.
TEST_F(EventPostersTest, EveryEventTheBoundDropsHasItsErrorLineAndIsCounted) {
    auto closed = startSink(false);
    const std::string url = closed->url();
    closed.reset();
    // spoolMaxMB 1 is the bound of 1048576 bytes, 1 × 1024 × 1024, named in each drop line below.
    ek::loadEventPosters(ctx, json::array({entry("small", url, {{"spoolMaxMB", 1}})}));
    const int made = 40;
    // A frame of noise makes each event some 100 KB: the bound of 1 MB holds a few of them.
    cv::Mat noise(240, 320, CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
    for (int i = 0; i < made; ++i) {
        QEVAEvent e = sampleEvent();
        e.guid = "e" + std::to_string(i);
        // The sample frame is kept but its image is replaced by the noise, so each event is heavy
        // to spool.
        e.frames.push_back(sampleFrame("noise", 1, cv::Scalar()));
        e.frames.back()->image = noise;
        ctx.eventQueues.at("small")->push(pairOf(e));
    }
    // All 40 pushes have returned by now; stopPosters then lets the poster take what is queued
    // before it ends.
    stopPosters();
    const json stats = ctx.eventPosters.at("small")->statistics();
    const size_t lines = capture.log->count("EventPoster small: dropped event e", ILog::LevelError);
    EXPECT_GE(lines, 1u);
    EXPECT_EQ(
        capture.log->count("(lane north, plate AB123CD): spool full (bound 1048576 bytes)", ILog::LevelError),
        lines);
    // Each Error line matches one counted drop, so no event is dropped silently.
    EXPECT_EQ(stats["dropped"].get<size_t>(), lines);
    // Every event entered the spool: what is left in it plus what the bound dropped makes 40.
    EXPECT_EQ(stats["spooled"], made);
    EXPECT_EQ(stats["spoolEvents"].get<size_t>() + lines, static_cast<size_t>(made));
    // e0, the oldest, is among those the bound drops.
    EXPECT_TRUE(capture.log->contains("EventPoster small: dropped event e0 "));
}

// Files found broken at start count as dropped; a bound larger than the disk is said at start.
TEST_F(EventPostersTest, DropsFoundAtStartAreCountedAndABoundBeyondTheDiskIsWarned) {
    const std::string spool = dir.file("spool-start");
    std::filesystem::create_directories(spool);
    // An event file with no valid header and a leftover temporary file: both are found broken at
    // start.
    std::ofstream(spool + "/00000000000000000001.event") << "no header";
    std::ofstream(spool + "/.00000000000000000002.tmp") << "half";
    ek::loadEventPosters(ctx, json::array({entry("start", "http://127.0.0.1:1/",
                                                 {{"spoolPath", spool}, {"spoolMaxMB", 1000000}})}));
    EXPECT_EQ(ctx.eventPosters.at("start")->statistics()["dropped"], 2);
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(spool.c_str(), &fs), 0);
    // Checked only when free space is surely below that bound, that is under 1e12 bytes; on a
    // larger disk the warning may not be written.
    if (static_cast<double>(fs.f_bavail) * fs.f_frsize < 1e12) {
        EXPECT_EQ(capture.log->count("EventPoster start: \"spoolMaxMB\" 1000000 is more than the ",
                                     ILog::LevelWarning),
                  1u);
    }
    stopPosters();
}

// A second qo_core on the same directory: the lock is held per open directory, so a second spool in
// this process meets it as another process would.
TEST_F(EventPostersTest, ASpoolLockedByAnotherPosterFailsTheLoadingInOneLine) {
    const std::string spool = dir.file("spool-locked");
    // ctx holds the lock on this directory until stopPosters at the end of the test.
    ek::loadEventPosters(ctx, json::array({entry("first", "http://127.0.0.1:1/", {{"spoolPath", spool}})}));
    ek::PipelineContext other{minimalConfig()};
    try {
        ek::loadEventPosters(other,
                             json::array({entry("second", "http://127.0.0.1:1/", {{"spoolPath", spool}})}));
        ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
        // One line naming the key, the directory and the way out, with nothing appended.
        EXPECT_EQ(std::string(e.what()),
                  "eventposters[0].spoolPath: spool directory " + spool +
                      " is in use by another poster or qo_core (locked); give each its own");
    }
    // The refused loading leaves the other context with no thread.
    EXPECT_TRUE(other.posters.empty());
    stopPosters();
}

TEST_F(EventPostersTest, NamesContainingEpqevaDropEveryPair) {
    auto sink = startSink(false);
    ek::loadEventPosters(ctx, json::array({entry("epqeva", sink->url()), entry("my-epqeva-2", sink->url()),
                                           entry("EPQEVA", sink->url())}));
    // Seven pairs through a queue of five: only a poster that takes them lets the pushes return.
    for (int i = 0; i < 7; ++i) {
        ctx.eventQueues.at("epqeva")->push(pairOf(sampleEvent()));
        ctx.eventQueues.at("my-epqeva-2")->push(pairOf(sampleEvent()));
    }
    ctx.eventQueues.at("EPQEVA")->push(pairOf(sampleEvent()));  // the rule is case-sensitive
    ASSERT_TRUE(capture.log->waitFor("EventPoster EPQEVA: delivered event", std::chrono::seconds(60)));
    stopPosters();

    // Only the EPQEVA pair reaches the sink; the 14 others are taken and dropped.
    EXPECT_EQ(sink->stored(), 1u);
    EXPECT_EQ(capture.log->count("QEVA POST"), 1u);
    // The dropping posters still run a thread each, which logs its stop.
    EXPECT_EQ(capture.log->count("stopped qeva poster epqeva"), 1u);
    EXPECT_EQ(capture.log->count("stopped qeva poster my-epqeva-2"), 1u);
}

TEST_F(EventPostersTest, QueueOfAPosterWithoutUrlNeverFills) {
    // An entry with a name and no url: it is accepted, gets a queue, and gets no poster thread.
    ek::loadEventPosters(ctx, json::array({{{"name", "quiet"}}}));
    EXPECT_TRUE(ctx.posters.empty());
    auto& queue = ctx.eventQueues.at("quiet");
    // The same capacity of five as a queue with a poster, so the twelve pushes below prove that
    // something takes them.
    EXPECT_EQ(queue->capacity(), 5u);
    for (int i = 0; i < 12; ++i) {
        queue->push(pairOf(sampleEvent()));  // would wait for ever from the sixth on
    }
    EXPECT_EQ(queue->size(), 0u);  // so trigger intake never refuses because of it
    // Each pair taken is logged at Debug level only, one line per pair: 12.
    EXPECT_EQ(capture.log->count("eventposter quiet has no url: event", ILog::LevelDebug), 12u);
    EXPECT_FALSE(capture.log->contains("started qeva poster"));
    // No thread reads this queue; the poison is given here and again by the stopper.
    queue->poison(QEVAPair::makePoison());
}

TEST_F(EventPostersTest, NoPostersMeansNoQueueAndNoThread) {
    // A null value and an empty array are both accepted as no posters; each call still logs its
    // start.
    for (const json& posters : {json(), json::array()}) {
        ek::loadEventPosters(ctx, posters);
    }
    EXPECT_EQ(capture.log->count("Starting eventposters", ILog::LevelInfo), 2u);
    EXPECT_TRUE(ctx.eventQueues.empty());
    EXPECT_TRUE(ctx.posters.empty());
}

TEST_F(EventPostersTest, MalformedEntriesFailTheLoading) {
    struct Case {
        json posters;
        std::string error;
        size_t threads;  // started before the failure
    };
    // Each message names the key path, what was expected, and the kind and JSON text of the value
    // given; the thread count is 1 only where entry d was started before entry e failed.
    const std::vector<Case> cases = {
        {json::array({{{"name", "a"}, {"url", "http://127.0.0.1:1/"}}, {{"name", 5}}}),
         "eventposters[1].name: expected a non-empty string, got number 5", 0},
        {json::array({"text"}), R"(eventposters[0]: expected an object, got string "text")", 0},
        {json::array({{{"name", "b"}, {"url", "http://127.0.0.1:1/"}, {"imageWidth", "wide"}}}),
         R"(eventposters[0].imageWidth: expected an integer from 1 to 65535, got string "wide")", 0},
        {json::array({{{"name", "c"}, {"url", "http://127.0.0.1:1/"}, {"postImages", 1}}}),
         "eventposters[0].postImages: expected true or false, got number 1", 0},
        {json::array({{{"name", "d"}, {"url", "http://127.0.0.1:1/"}},
                      {{"name", "e"}, {"url", "http://127.0.0.1:1/"}, {"protocolVersion", 1}}}),
         "eventposters[1].protocolVersion: expected 103, 104, 105, 203 or 204, got number 1", 1},
        {json::array({{{"name", ""}}}), R"(eventposters[0].name: expected a non-empty string, got string "")",
         0},
        {json::array({{{"name", "f"}, {"url", ""}}}),
         R"(eventposters[0].url: expected a non-empty string, got string "")", 0},
        {json{{"p", {{"name", "g"}}}}, R"(eventposters: expected an array, got object {"p":{"name":"g"}})",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.posters.dump());
        ek::PipelineContext fresh{minimalConfig()};
        json posters = c.posters;
        // Only an array gets spools; for the object case the error about the type is raised first.
        if (posters.is_array()) {
            int spools = 0;
            for (auto& p : posters) {
                if (p.is_object()) {
                    // Each object gets its own spool under the test's directory, counted by
                    // spools, so no two entries, and no two cases, share a locked directory.
                    p["spoolPath"] = dir.file("spool-malformed-" + std::to_string(spools++));
                }
            }
        }
        try {
            ek::loadEventPosters(fresh, posters);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_EQ(fresh.posters.size(), c.threads);
        // No stopper guards fresh here, so the threads started before the failure are ended and
        // joined by hand before fresh is destroyed.
        for (auto& [name, queue] : fresh.eventQueues) {
            queue->push(QEVAPair::makePoison());
        }
        for (auto& t : fresh.posters) {
            t.join();
        }
    }
}

}  // namespace

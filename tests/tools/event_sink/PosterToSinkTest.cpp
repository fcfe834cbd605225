// The poster against the real event sink: what is posted is what the sink stores.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_poster/QEVAHttpClient.h"
#include "qo_common/event_poster/QEVAEventPoster.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/TempDir.h"
#include "tests/tools/event_sink/SampleEvent.h"
#include "tools/event_sink/EventSink.h"

using nlohmann::json;

namespace {

// Each test gets a fresh sink on a free port, writing under its own temporary directory, and
// builds its posters from poster(), which points them at that sink.
class PosterToSink : public ::testing::Test {
  protected:
    // Runs once for the suite, before any poster of these tests is built.
    static void SetUpTestSuite() { QEVAEventPoster::globalInit(); }

    void SetUp() override {
        EventSink::Options options;
        // Port 0 lets the sink bind any free port, and url() then carries the real one; a null
        // summaryOut keeps handle() from printing refusal lines.
        options.port = 0;
        options.folder = dir.path() / "events";
        options.summaryOut = nullptr;
        sink = std::make_unique<EventSink>(options);
        // start() returns only once the server loop runs, so a poster built right after can reach
        // it.
        sink->start();
    }

    // Each poster gets a spool directory of its own.
    json poster(json extra = json::object()) {
        // The spools counter gives spool0, spool1 and so on, because a spool is locked while its
        // poster lives; keys in `extra` replace these, for example {"url", other} replaces the
        // sink's url.
        json p = {{"name", "sink"},
                  {"url", sink->url()},
                  {"spoolPath", (dir.path() / ("spool" + std::to_string(spools++))).string()}};
        p.update(extra);
        return p;
    }

    // Delivery is asynchronous: the stored lines once the sink holds `count` events.
    std::vector<json> stored(size_t count) const {
        // Polls every 5 ms for up to 60 s; on time-out it returns what is stored so far, so the
        // size assertions that follow fail instead of the test hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sink->stored() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return storedLines();
    }

    // Events of different posters, each delivered on its poster's own thread, arrive in either
    // order: the stored lines of `guids`, in that order, once all have arrived.
    std::vector<json> storedByGuid(const std::vector<std::string>& guids) const {
        // A guid that matches no line adds nothing, so the callers' size check catches an event
        // that is missing.
        const auto lines = stored(guids.size());
        std::vector<json> ordered;
        for (const auto& guid : guids) {
            for (const auto& line : lines) {
                if (line.value("guid", "") == guid) {
                    ordered.push_back(line);
                }
            }
        }
        return ordered;
    }

    std::vector<json> storedLines() const {
        // One JSON document per line of events.jsonl; a file not yet written gives an empty
        // vector.
        std::ifstream in(sink->folder() / "events.jsonl");
        std::vector<json> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(json::parse(line));
        }
        return lines;
    }

    cv::Mat storedImage(const json& image) const {
        // The "file" of an image object is relative to the sink's folder; a missing file gives an
        // empty Mat, and the size checks then fail.
        return cv::imread((sink->folder() / image.at("file").get<std::string>()).string(), cv::IMREAD_COLOR);
    }

    // Declared before sink, so the sink is stopped and destroyed before the directory is removed.
    TempDir dir;
    std::unique_ptr<EventSink> sink;
    int spools = 0;
};

TEST_F(PosterToSink, FullEventInlineIsStoredWithItsPictures) {
    QEVAEventPoster p(poster());
    p.post(sampleEvent());

    auto lines = stored(1);
    // Checking the sink's count as well shows that no second event was stored.
    ASSERT_EQ(sink->stored(), 1u);
    ASSERT_EQ(lines.size(), 1u);
    const json& e = lines[0];
    EXPECT_EQ(e["protocolVersion"], 204);
    EXPECT_EQ(e["guid"], "5b0c3f4e-8d1a-4a57-9a0e-2c1f0e3b7d21");
    EXPECT_EQ(e["laneId"], 7);
    EXPECT_EQ(e["laneName"], "north");
    EXPECT_EQ(e["_sink"]["multipart"], false);
    ASSERT_EQ(e["evts"].size(), 2u);
    EXPECT_EQ(e["evts"][0]["num"], "AB123CD");
    EXPECT_EQ(e["evts"][0]["confidence"], 0.93);  // sent as the float's shortest decimal
    EXPECT_EQ(e["evts"][0]["frameIndex"], 0);
    EXPECT_EQ(e["evts"][1]["frameIndex"], 1);
    EXPECT_EQ(e["evts"][0]["state"], "DE");
    EXPECT_EQ(e["evts"][0]["matchType"], 2);
    EXPECT_EQ(e["evts"][0]["yoloInfo"][0]["width"], 120);
    EXPECT_EQ(e["personDetections"][0], json({{"x", 10}, {"y", 20}, {"width", 30}, {"height", 60}}));
    EXPECT_EQ(e["videos"][0], json({{"srcId", 1}, {"id", "clip-1"}}));
    EXPECT_EQ(e["trigger"]["triggerId"], 42);
    EXPECT_EQ(e["trigger"]["eventId"], 5);
    EXPECT_EQ(e["trigger"]["additional_data"][0], json({{"name", "gate"}, {"value", "3"}}));

    ASSERT_EQ(e["frames"].size(), 2u);
    cv::Mat frame = storedImage(e["frames"][0]["image"]);
    ASSERT_EQ(frame.size(), cv::Size(640, 360));
    cv::Vec3b pixel = frame.at<cv::Vec3b>(180, 320);  // blue frame, JPEG keeps it roughly
    // imread gives BGR order, so channel 0 is blue; a tolerance of 8 absorbs the loss from JPEG.
    EXPECT_NEAR(pixel[0], 200, 8);
    EXPECT_NEAR(pixel[1], 0, 8);
    cv::Mat crop = storedImage(e["evts"][1]["plate"]);
    EXPECT_EQ(crop.size(), cv::Size(120, 30));
}

TEST_F(PosterToSink, SeparatedImagesTravelAsMultipartParts) {
    QEVAEventPoster p(poster({{"separatedImages", true}}));
    p.post(sampleEvent());

    auto lines = stored(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["_sink"]["multipart"], true);
    // Separated pictures are stored in a folder named after the event guid.
    EXPECT_EQ(lines[0]["frames"][1]["image"]["file"], "5b0c3f4e-8d1a-4a57-9a0e-2c1f0e3b7d21/frame_1.jpg");
    EXPECT_EQ(storedImage(lines[0]["frames"][1]["image"]).size(), cv::Size(640, 360));
    EXPECT_EQ(storedImage(lines[0]["evts"][0]["plate"]).size(), cv::Size(120, 30));
}

// What one protocolVersion must carry; each number is the version times 100, so 203 is 2.3.
struct VersionCase {
    int version;
    bool state;    // 1.4
    bool motion;   // 1.5
    bool trigger;  // 2.3
    bool extra;    // 2.4
};

class PosterVersions : public PosterToSink, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(PosterVersions, EachVersionSendsItsKeysAndTheSinkAcceptsThem) {
    const VersionCase c = GetParam();
    QEVAEventPoster p(poster({{"protocolVersion", c.version}}));
    p.post(sampleEvent());

    auto lines = stored(1);
    ASSERT_EQ(lines.size(), 1u);
    const json& e = lines[0];
    EXPECT_EQ(e["protocolVersion"], c.version);
    // plateIndex, like trigger and roi, comes with 2.3.
    EXPECT_EQ(e["evts"][0].contains("state"), c.state);
    EXPECT_EQ(e["evts"][0].contains("plateIndex"), c.trigger);
    EXPECT_EQ(e.contains("motion_direction"), c.motion);
    EXPECT_EQ(e.contains("trigger"), c.trigger);
    EXPECT_EQ(e.contains("roi"), c.trigger);
    // The sub-keys of trigger can only be checked when trigger is present.
    if (c.trigger) {
        EXPECT_EQ(e["trigger"].contains("additional_data"), c.extra);
        EXPECT_EQ(e["trigger"].contains("eventId"), c.extra);
        EXPECT_EQ(e["trigger"]["triggerGuid"], "trigger-guid");
    }
}

// Each row turns on the keys of one more version, from 103 with none of them to 204 with all.
INSTANTIATE_TEST_SUITE_P(All, PosterVersions,
                         ::testing::Values(VersionCase{103, false, false, false, false},
                                           VersionCase{104, true, false, false, false},
                                           VersionCase{105, true, true, false, false},
                                           VersionCase{203, true, true, true, false},
                                           VersionCase{204, true, true, true, true}));

TEST_F(PosterToSink, ResizingFollowsWidthAndConfidence) {
    // Best reading 0.93: reduced below a threshold of 0.9, kept whole above 0.95.
    QEVAEventPoster sure(poster({{"resizeEnabled", true}, {"imageWidth", 320}, {"resizeConfidence", 0.9}}));
    sure.post(sampleEvent());
    QEVAEventPoster unsure(
        poster({{"resizeEnabled", true}, {"imageWidth", 320}, {"resizeConfidence", 0.95}}));
    QEVAEvent second = sampleEvent();
    second.guid = "second";  // pictures are stored by event guid
    unsure.post(second);

    // The two posters deliver on separate threads, so the lines are put in order by guid.
    const auto lines = storedByGuid({sampleEvent().guid, "second"});
    ASSERT_EQ(lines.size(), 2u);
    // 640x360 reduced to width 320 keeps its aspect: 360 * 320 / 640 = 180.
    EXPECT_EQ(lines[0]["frames"][0]["image"]["width"], 320);
    EXPECT_EQ(lines[0]["frames"][0]["image"]["height"], 180);
    EXPECT_EQ(lines[0]["frames"][0]["width"], 640);  // boxes stay in full-size coordinates
    EXPECT_EQ(storedImage(lines[0]["frames"][0]["image"]).size(), cv::Size(320, 180));
    EXPECT_EQ(storedImage(lines[0]["evts"][0]["plate"]).size(), cv::Size(120, 30));  // crops never reduced
    EXPECT_EQ(lines[1]["frames"][0]["image"]["width"], 640);
    EXPECT_EQ(storedImage(lines[1]["frames"][0]["image"]).size(), cv::Size(640, 360));
}

TEST_F(PosterToSink, ImageAndDataSwitchesLeaveTheirKeysOut) {
    // postImages false drops frame pictures and plates, and sendData false drops yoloInfo, roi and
    // personDetections.
    QEVAEventPoster none(poster({{"postImages", false}, {"sendData", false}}));
    none.post(sampleEvent());
    // frameFormat "none" drops only the frame pictures; the plate crops are still sent.
    QEVAEventPoster platesOnly(poster({{"frameFormat", "none"}}));
    QEVAEvent second = sampleEvent();
    second.guid = "second";
    platesOnly.post(second);

    const auto lines = storedByGuid({sampleEvent().guid, "second"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_FALSE(lines[0]["frames"][0].contains("image"));
    EXPECT_FALSE(lines[0]["evts"][0].contains("plate"));
    EXPECT_FALSE(lines[0]["evts"][0].contains("yoloInfo"));
    EXPECT_FALSE(lines[0].contains("roi"));
    EXPECT_FALSE(lines[0].contains("personDetections"));
    EXPECT_FALSE(lines[1]["frames"][0].contains("image"));
    EXPECT_TRUE(lines[1]["evts"][0].contains("plate"));
}

TEST_F(PosterToSink, ReadingWhoseFrameIsNotListedBringsItsFrame) {
    QEVAEvent event = sampleEvent();
    event.frames = {event.frames[1]};  // frame-1 is not listed any more
    QEVAEventPoster p(poster());
    p.post(event);

    auto lines = stored(1);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0]["frames"].size(), 2u);
    // The reading's own frame is appended after the listed one, at index 1, and the reading that
    // used the listed frame now points to 0.
    EXPECT_EQ(lines[0]["evts"][0]["frameIndex"], 1);
    EXPECT_EQ(lines[0]["frames"][1]["guid"], "frame-1");
    EXPECT_EQ(lines[0]["evts"][1]["frameIndex"], 0);
}

TEST_F(PosterToSink, EmptyEventAndBrokenUtf8AreStillDelivered) {
    QEVAEvent empty;
    empty.guid = "empty";
    QEVAEvent odd = sampleEvent();
    odd.guid = "odd";
    // 0xFF is never valid in UTF-8; the event must still arrive, not be refused.
    odd.evts[0]->num = "AB\xff";
    QEVAEventPoster p(poster());
    p.post(empty);
    p.post(odd);

    // Both come from one poster, and the test expects them stored in posting order.
    auto lines = stored(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0]["evts"].empty());
    EXPECT_EQ(lines[1]["evts"][0]["num"], "AB\xef\xbf\xbd");
}

TEST_F(PosterToSink, AFailingServerIsRetriedAndTheEventArrivesOnceItAnswers) {
    auto capture = CapturingLog::install();
    EventSink::Options options;
    options.port = 0;
    options.folder = dir.path() / "failing";
    options.fail = true;
    options.summaryOut = nullptr;
    // A second sink in failure mode answers 500 to every request, while the fixture's sink stays
    // up for the second half.
    auto failing = std::make_unique<EventSink>(options);
    failing->start();
    const std::string url = failing->url();
    const json first = poster({{"url", url}});
    // The spool is locked while its poster lives, so the next poster comes once this one is gone.
    auto p = std::make_unique<QEVAEventPoster>(first, QEVAEventPoster::RetryPause{1, 1});
    p->post(sampleEvent());
    // The first try's 500 is logged as a warning before the sink is taken away.
    ASSERT_TRUE(capture.log->waitFor("HTTP 500", std::chrono::seconds(60), ILog::LevelWarning));
    // Destroying the sink stops it, so the next retry can no longer connect.
    failing.reset();  // now the port is closed
    ASSERT_TRUE(
        capture.log->waitFor(": POST " + url + " failed: ", std::chrono::seconds(60), ILog::LevelWarning));
    EXPECT_TRUE(capture.log->contains("onnect"));  // "Failed to connect ..."
    EXPECT_TRUE(capture.log->contains("not delivered (try 1): HTTP 500"));
    // After the stop, the undelivered event is still counted in the spool.
    p->stop();
    EXPECT_EQ(p->statistics()["spoolEvents"], 1);
    // Destroying the poster releases the spool's lock, so the next poster can open it.
    p.reset();

    // The next poster over the same spool, with the server back, delivers what was left.
    json again = poster({{"url", sink->url()}});
    // Same spool, working server: `next` posts nothing itself, so the only event it can deliver is
    // the one left in the spool.
    again["spoolPath"] = first["spoolPath"];
    QEVAEventPoster next(again, {1, 1});
    auto lines = stored(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["guid"], "5b0c3f4e-8d1a-4a57-9a0e-2c1f0e3b7d21");
    ASSERT_TRUE(capture.log->waitFor("delivered event 5b0c3f4e-8d1a-4a57-9a0e-2c1f0e3b7d21 after 1 tries"));
}

// A config entry that must be refused, and the key its error text must begin with.
struct BadKey {
    json entry;
    std::string key;
};

// The library names the key within the entry; the loader places it under "eventposters[i]".
TEST(PosterKeys, WrongKeysFailNamingTheKey) {
    // Missing, empty, wrongly typed and out-of-range values; /proc/self/status is a file, so no
    // spool directory can be made under it.
    const std::vector<BadKey> cases = {
        {{{"name", "a"}}, "url"},
        {{{"name", "a"}, {"url", ""}}, "url"},
        {{{"name", "a"}, {"url", 5}}, "url"},
        {{{"name", "a"}, {"url", "http://x"}, {"protocolVersion", 200}}, "protocolVersion"},
        {{{"name", "a"}, {"url", "http://x"}, {"postImages", "yes"}}, "postImages"},
        {{{"name", "a"}, {"url", "http://x"}, {"imageWidth", 0}}, "imageWidth"},
        {{{"name", "a"}, {"url", "http://x"}, {"imageWidth", "wide"}}, "imageWidth"},
        {{{"name", "a"}, {"url", "http://x"}, {"lprJPEGQuality", 101}}, "lprJPEGQuality"},
        {{{"name", "a"}, {"url", "http://x"}, {"frameFormat", "png"}}, "frameFormat"},
        {{{"name", "a"}, {"url", "http://x"}, {"resizeConfidence", true}}, "resizeConfidence"},
        {{{"name", "a"}, {"url", "http://x"}, {"timeoutMs", 0}}, "timeoutMs"},
        {{{"name", "a"}, {"url", "http://x"}, {"spoolPath", ""}}, "spoolPath"},
        {{{"name", "a"}, {"url", "http://x"}, {"spoolPath", 5}}, "spoolPath"},
        {{{"name", "a"}, {"url", "http://x"}, {"spoolMaxMB", 0}}, "spoolMaxMB"},
        {{{"name", "a"}, {"url", "http://x"}, {"spoolMaxMB", 1000001}}, "spoolMaxMB"},
        {{{"name", "a"}, {"url", "http://x"}, {"spoolMaxMB", "big"}}, "spoolMaxMB"},
        {{{"name", "a"}, {"url", "http://x"}, {"spoolPath", "/proc/self/status/spool"}}, "spoolPath"},
    };
    for (const auto& c : cases) {
        try {
            QEVAEventPoster p(c.entry);
            ADD_FAILURE() << "accepted " << c.entry.dump();
        } catch (const std::runtime_error& e) {
            std::string text = e.what();
            // rfind with position 0 is a prefix test: the message must begin with, for example,
            // "url: ".
            EXPECT_EQ(text.rfind(c.key + ": ", 0), 0u) << text;
        }
    }
}

TEST(PosterKeys, DefaultsAndReadValues) {
    TempDir dir;
    QEVAEventPoster defaults(
        {{"name", "d"}, {"url", "http://127.0.0.1:1/"}, {"spoolPath", dir.path() / "d"}});
    EXPECT_EQ(defaults.name, "d");
    // Left unset, protocolVersion is the latest one and imageWidth is 1280.
    EXPECT_EQ(defaults.protocolVersion, ek::Protocols::Latest);
    EXPECT_TRUE(defaults.postImages);
    EXPECT_FALSE(defaults.separatedImages);
    EXPECT_TRUE(defaults.sendData);
    EXPECT_TRUE(defaults.postTriggers);
    EXPECT_FALSE(defaults.resizeEnabled);
    EXPECT_EQ(defaults.imgWidth, 1280);
    EXPECT_EQ(defaults.lprJPEGQuality, 90);
    EXPECT_EQ(defaults.ovJPEGQuality, 75);
    EXPECT_EQ(defaults.plateJPEGQuality, 95);
    EXPECT_EQ(defaults.spoolMaxMB, 1024);

    QEVAEventPoster set({{"name", "s"},
                         {"url", "http://127.0.0.1:1/"},
                         {"protocolVersion", 105},
                         {"imageWidth", 800},
                         {"plateFormat", "none"},
                         {"ovJPEGQuality", 40},
                         {"spoolPath", dir.path() / "s"},
                         {"spoolMaxMB", 7}});
    // 105 is read as version 1.5.
    EXPECT_EQ(set.protocolVersion, ek::Protocols::Version1_5);
    EXPECT_EQ(set.imgWidth, 800);
    EXPECT_EQ(set.plateFormat, "none");
    EXPECT_EQ(set.ovJPEGQuality, 40);
    EXPECT_EQ(set.spoolMaxMB, 7);
}

// The stop of a poster whose server holds the request: the abort ends the transfer at once, long
// before the client's own time-out.
TEST(HttpClientAbort, AnAbortEndsARequestTheServerHolds) {
    // This test is outside the fixture, so it does the global init itself.
    QEVAEventPoster::globalInit();
    TempDir dir;
    EventSink::Options options;
    options.port = 0;
    options.folder = dir.path() / "events";
    options.summaryOut = nullptr;
    // In hold mode the sink reads each request and answers none of them until it stops.
    options.hold = true;
    EventSink sink(options);
    sink.start();
    // 120 s: a transfer that ended only by its time-out would miss the tookMs < 60 s check.
    const long timeoutMs = 120000;
    QEVAHttpClient client(2000, timeoutMs);
    SpooledRequest request;
    request.url = sink.url();
    request.contentType = "application/json";
    request.body = "{}";
    // Waits until the sink has counted the request, so the abort hits a transfer that is in
    // flight.
    std::thread aborter([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sink.received() < 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        client.abort();
    });
    const auto started = std::chrono::steady_clock::now();
    // Blocks this thread until the abort ends the transfer.
    const SendResult result = client.send(request);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    aborter.join();
    // Stopping wakes the held handler, so the server thread can be joined.
    sink.stop();
    EXPECT_EQ(sink.received(), 1u);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.error, "aborted");
    EXPECT_LT(tookMs, timeoutMs / 2) << "the abort did not end the transfer";
    // Later sends give up at once too.
    EXPECT_EQ(client.send(request).error, "aborted");
}

}  // namespace

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedVideoSource.h"
#include "src/AppControl.h"
#include "src/PipelineContext.h"
#include "src/loaders/Producers.h"
#include "tests/src/FakeEventBuilder.h"
#include "tests/support/BoundedJoin.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/Polling.h"
#include "tests/support/TempDir.h"

namespace {

using nlohmann::json;

constexpr int kFrames = 5;
constexpr int kLane = 1;
// What a wait of these tests may take before it is taken for a hang: the test then fails and ends.
constexpr std::chrono::seconds kHang(30);

// Records what the balancers hand to pushToDests.
class Destinations {
  public:
    void install(ek::PipelineContext& ctx) {
        ctx.pushToDests = [this](const std::vector<std::string>& names,
                                 std::shared_ptr<FrameWithInfo> frame) {
            std::lock_guard<std::mutex> guard(mutex_);
            for (const auto& name : names) {
                frames_[name].push_back(frame);
            }
            changed_.notify_all();
        };
    }
    // False when `name` has not got `count` frames within kHang.
    bool waitFor(const std::string& name, size_t count) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, kHang, [&] { return frames_[name].size() >= count; });
    }
    std::vector<FrameWithInfoPtr> of(const std::string& name) {
        std::lock_guard<std::mutex> guard(mutex_);
        return frames_[name];
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<FrameWithInfoPtr>> frames_;
};

ek::VideoSourceSettings settingsFor(int mode) {
    ek::VideoSourceSettings s;
    s.name = "cam";
    s.id = 1;
    s.laneId = kLane;
    s.processingMode = static_cast<ek::VideoProcessingMode>(mode);
    s.dests = {"net"};
    return s;
}

// A context with the stop callback, a recording router and, on the source's lane, a
// non-triggered builder named first and a triggered one named second.
struct Pipeline {
    explicit Pipeline(bool withTriggeredBuilder = true) : ctx(json{{"webserver", {{"port", 0}}}}) {
        ek::initializeAppControl(ctx);
        destinations.install(ctx);
        addBuilder("a_plain", EventBuilderMode::NonTriggered);
        if (withTriggeredBuilder) {
            addBuilder("b_triggered", EventBuilderMode::Triggered);
        }
    }
    ~Pipeline() { stop(); }
    // Stops the pipeline and joins its threads; a thread still running after kHang fails the test.
    void stop() {
        ctx.terminate();
        const char* what = "the pipeline's threads did not end after the stop";
        EXPECT_TRUE(joins(what)) << what;
    }
    // Joins every thread of the pipeline; false when they have not ended within kHang, and then
    // stopped again, which ends a producer that read on (its source gives poison frames then).
    bool joins(const std::string& what) {
        return endsWithin(
            kHang, [this] { ctx.join(); }, ctx.terminate, what);
    }
    void addBuilder(const std::string& name, EventBuilderMode mode) {
        ctx.eventBuilders[name] = std::make_shared<FakeEventBuilder>(name, kLane, mode);
        ctx.addFrameQueue(name, 100);
    }
    ScriptedVideoSource& addSource(const ek::VideoSourceSettings& s, int frames,
                                   ScriptedVideoSource::End end = ScriptedVideoSource::End::Poison) {
        auto source = std::make_unique<ScriptedVideoSource>(s, frames, end);
        auto& ref = *source;
        ctx.addVideoSource(std::move(source));
        return ref;
    }
    std::set<std::string> balancerQueues() {
        std::set<std::string> names;
        for (const auto& [name, queue] : ctx.queuesLoadBalancer) {
            names.insert(name);
        }
        return names;
    }

    ek::PipelineContext ctx;
    Destinations destinations;
};

}  // namespace

TEST(ProducersTest, RoutingByProcessingMode) {
    struct Case {
        int mode;
        std::set<std::string> queues;
        size_t threads;       // balancers and the producer
        bool triggeredQueue;  // "cam_triggered" exists and is flagged triggered
        size_t viaBalancer;   // frames the balancers hand to the destinations
        size_t toBuilder;     // frames pushed straight into the triggered builder's queue
    };
    const std::vector<Case> cases = {
        {0, {"cam"}, 2, false, kFrames, 0},
        {1, {"cam"}, 2, false, kFrames, 0},
        {2, {"cam_triggered"}, 2, true, 0, kFrames},
        {3, {"cam", "cam_triggered"}, 3, true, kFrames, 0},
        {4, {}, 1, false, 0, 0},
        {-1, {}, 1, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("processingMode " + std::to_string(c.mode));
        CapturingLog::Installed capture;
        Pipeline pipeline;
        auto& source = pipeline.addSource(settingsFor(c.mode), kFrames);
        source.frameAgeMs = 1000;
        ek::startProducers(pipeline.ctx);

        EXPECT_EQ(pipeline.balancerQueues(), c.queues);
        EXPECT_EQ(pipeline.ctx.producers.size(), c.threads);
        if (c.triggeredQueue) {
            EXPECT_TRUE(pipeline.ctx.queuesLoadBalancer.at("cam_triggered")->triggered());
        }
        if (pipeline.ctx.queuesLoadBalancer.count("cam")) {
            EXPECT_FALSE(pipeline.ctx.queuesLoadBalancer.at("cam")->triggered());
        }
        ASSERT_TRUE(source.waitExhausted(kHang)) << "the source did not run out of frames";
        ASSERT_TRUE(pipeline.destinations.waitFor("net", c.viaBalancer))
            << "the balancers did not forward the frames";
        if (c.triggeredQueue) {
            // The "_triggered" queue carries only what the triggered builder sends back.
            auto sent = std::make_shared<FrameWithInfo>();
            sent->frame->guid = "re-routed";
            pipeline.ctx.queuesLoadBalancer.at("cam_triggered")->push(sent);
            ASSERT_TRUE(pipeline.destinations.waitFor("net", c.viaBalancer + 1))
                << "the re-routed frame was not forwarded";
        }
        const size_t builderFrames = pipeline.ctx.queues.at("b_triggered")->size();
        const size_t plainFrames = pipeline.ctx.queues.at("a_plain")->size();
        {
            std::lock_guard<std::mutex> guard(pipeline.ctx.lock);
            EXPECT_EQ(pipeline.ctx.lastFrame.count("cam"), 1u);
            ASSERT_EQ(pipeline.ctx.producersStats.count("cam"), 1u);
            EXPECT_GT(pipeline.ctx.producersStats.at("cam")->avgLatency.load(), 0);
        }
        pipeline.stop();

        const auto forwarded = pipeline.destinations.of("net");
        EXPECT_EQ(forwarded.size(), c.viaBalancer + (c.triggeredQueue ? 1 : 0));
        for (size_t i = 0; i < c.viaBalancer && i < forwarded.size(); ++i) {
            EXPECT_EQ(forwarded[i]->frame->guid, "cam-" + std::to_string(i + 1));  // in order, shared
        }
        EXPECT_EQ(builderFrames, c.toBuilder);
        EXPECT_EQ(plainFrames, 0u);
        EXPECT_TRUE(capture.log->contains("stopped producer cam", ILog::LevelInfo));
    }
}

TEST(ProducersTest, TriggeredSourceWithoutATriggerBuilderOnItsLaneRoutesNothing) {
    CapturingLog::Installed capture;
    Pipeline pipeline(/*withTriggeredBuilder=*/false);
    auto& source = pipeline.addSource(settingsFor(2), kFrames);
    ek::startProducers(pipeline.ctx);
    ASSERT_TRUE(source.waitExhausted(kHang)) << "the source did not run out of frames";
    pipeline.stop();
    // The lane's only builder takes no triggers: it must not get the frames.
    EXPECT_EQ(pipeline.ctx.queues.at("a_plain")->size(), 1u);  // the poison item only
    EXPECT_TRUE(capture.log->contains("EventBuilder for camera cam not found", ILog::LevelError));
}

TEST(ProducersTest, AStopThatLandsWhileTheSourceOpensEndsTheProducer) {
    CapturingLog::Installed capture;
    Pipeline pipeline;
    auto& source = pipeline.addSource(settingsFor(0), -1);  // frames without end
    // The stop comes after the producer's stop test and before open resets the source.
    source.onOpen = [&] { pipeline.ctx.terminate(); };
    ek::startProducers(pipeline.ctx);
    // A producer that read on would never end: the bound fails the test, and a second stop ends it.
    const char* what = "the producer did not end after a stop that came while its source opened";
    EXPECT_TRUE(pipeline.joins(what)) << what;
    EXPECT_EQ(source.opens(), 1);
    EXPECT_TRUE(capture.log->contains("stopped producer cam", ILog::LevelInfo));
}

// Holds a source's open until the test has done what it must do while the source opens.
class OpenGate {
  public:
    // In the producer's thread, from the source's open.
    void holdOpen() {
        std::unique_lock<std::mutex> guard(mutex_);
        opening_ = true;
        changed_.notify_all();
        changed_.wait(guard, [this] { return released_; });
    }
    // False when the source has not begun to open within `limit`.
    bool waitOpening(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, limit, [this] { return opening_; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool opening_ = false;
    bool released_ = false;
};

// A camera reconnecting when a drain or a stop begins: its open clears the source's stop, and the
// source then streams without end. The producer must still leave at once, reading nothing, and stop
// the source again; a producer that reads on is stopped by the pipeline's teardown.
TEST(ProducersTest, ADrainOrAStopThatBeginsWhileTheSourceOpensEndsTheProducer) {
    struct Case {
        const char* name;
        std::function<void(ek::PipelineContext&)> begin;
    };
    const std::vector<Case> cases = {
        {"the drain at the end of the input",
         [](ek::PipelineContext& ctx) {
             ASSERT_TRUE(ctx.requestDrain());
             ctx.stopAllVideoSources();  // as the drain begins
         }},
        {"the drain of a stop",
         [](ek::PipelineContext& ctx) {
             ASSERT_TRUE(ctx.requestStopDrain());
             ctx.stopAllVideoSources();
         }},
        {"a stop", [](ek::PipelineContext& ctx) { ctx.terminate(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingLog::Installed capture;
        OpenGate gate;  // outlives the producer, which joins with the pipeline
        Pipeline pipeline;
        auto s = settingsFor(0);
        s.restart = 1;
        auto& source = pipeline.addSource(s, -1);  // frames without end
        source.onOpen = [&gate] { gate.holdOpen(); };
        ek::startProducers(pipeline.ctx);
        if (!gate.waitOpening(kHang)) {  // past the producer's own checks
            gate.release();              // before the pipeline joins the producer, should it open later
            FAIL() << "the source did not begin to open";
        }
        c.begin(pipeline.ctx);
        gate.release();
        // Either the producer leaves, or the source streams on: a thousand frames are plenty.
        waitUntil([&] { return capture.log->contains("stopped producer cam") || source.delivered() >= 1000; },
                  std::chrono::seconds(30), std::chrono::milliseconds(1));
        EXPECT_TRUE(capture.log->contains("stopped producer cam", ILog::LevelInfo));
        EXPECT_EQ(source.delivered(), 0);
        EXPECT_FALSE(source.isOnline()) << "the source was left streaming";
        EXPECT_EQ(source.opens(), 1);
    }
}

TEST(ProducersTest, SnapshotsSkipEmptyFramesAndTheStreamEndClearsTheLastFrame) {
    CapturingLog::Installed capture;
    TempDir dir;
    Pipeline pipeline;
    // Every frame is due, also those within the producer's first millisecond.
    pipeline.ctx.startSaveFrames = -1;
    pipeline.ctx.durationSaveFrames = 1000000;
    pipeline.ctx.periodSaveFrames = -1;
    auto s = settingsFor(0);
    s.pathToSaveVideo = dir.path().string() + "/";
    auto& source = pipeline.addSource(s, 3, ScriptedVideoSource::End::EndOfStream);
    ek::startProducers(pipeline.ctx);
    ASSERT_TRUE(source.waitExhausted(kHang)) << "the source did not run out of frames";
    ASSERT_TRUE(pipeline.destinations.waitFor("net", 3)) << "the balancers did not forward the frames";
    // restart 0: the producer ends after the end of the stream.
    ASSERT_TRUE(capture.log->waitFor("stopped producer cam"));
    pipeline.stop();

    size_t jpegs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        jpegs += entry.path().extension() == ".jpg" ? 1 : 0;
    }
    EXPECT_EQ(jpegs, 3u);
    EXPECT_TRUE(capture.log->contains("End of stream: ", ILog::LevelInfo));
    std::lock_guard<std::mutex> guard(pipeline.ctx.lock);
    EXPECT_EQ(pipeline.ctx.lastFrame.count("cam"), 0u);
    EXPECT_EQ(pipeline.ctx.status.at("cam"), "working");  // restart 0 writes no "stopped"
}

TEST(ProducersTest, ARestartingSourceIsReopenedAfterItsStreamEnds) {
    CapturingLog::Installed capture;
    Pipeline pipeline;
    auto s = settingsFor(0);
    s.restart = 1;
    auto& source = pipeline.addSource(s, 2, ScriptedVideoSource::End::EndOfStream);
    ek::startProducers(pipeline.ctx);
    ASSERT_TRUE(pipeline.destinations.waitFor("net", 4))  // two rounds of two frames
        << "the reopened source's frames were not forwarded";
    pipeline.stop();
    EXPECT_GE(source.opens(), 2);
    EXPECT_TRUE(capture.log->contains("Sleep a bit before reconnect to ", ILog::LevelInfo));
}

// The end of a file that does not restart asks for the drain and ends its producer; from then on a
// restarting source is not reopened, so its producer ends too, without any stop.
TEST(ProducersTest, TheEndOfAFileAsksForTheDrainAndNothingIsReopenedAfterIt) {
    CapturingLog::Installed capture;
    Pipeline pipeline;
    auto fileSettings = settingsFor(0);
    fileSettings.name = "file";
    auto& file = pipeline.addSource(fileSettings, 2, ScriptedVideoSource::End::EndOfStream);
    file.file = true;
    auto cameraSettings = settingsFor(0);
    cameraSettings.name = "camera";
    cameraSettings.id = 2;
    cameraSettings.restart = 1;
    auto& camera = pipeline.addSource(cameraSettings, 2, ScriptedVideoSource::End::EndOfStream);
    ek::startProducers(pipeline.ctx);
    bool drainAsked = false;
    const char* what = "the end of the file asked for no drain";
    EXPECT_TRUE(endsWithin(
        kHang, [&] { drainAsked = pipeline.ctx.waitForStopOrDrain(); }, pipeline.ctx.terminate, what))
        << what;
    EXPECT_TRUE(drainAsked);
    EXPECT_TRUE(capture.log->waitFor("stopped producer file", std::chrono::minutes(5)));
    EXPECT_TRUE(capture.log->waitFor("stopped producer camera", std::chrono::minutes(5)));
    EXPECT_FALSE(pipeline.ctx.stop.load());
    const int opens = camera.opens();
    EXPECT_EQ(file.opens(), 1);
    EXPECT_TRUE(capture.log->contains("File source file has ended: draining the pipeline, then stopping",
                                      ILog::LevelInfo));
    pipeline.stop();
    EXPECT_EQ(camera.opens(), opens);
    EXPECT_EQ(capture.log->count("File source file has ended"), 1u);
}

TEST(ProducersTest, ReconnectLinesShowTheUriWithoutItsCredentials) {
    CapturingLog::Installed capture;
    Pipeline pipeline;
    auto s = settingsFor(0);
    s.restart = 1;
    s.uri = "rtsp://admin:s3cret@cam.local/live";
    pipeline.addSource(s, 1, ScriptedVideoSource::End::EndOfStream);
    ek::startProducers(pipeline.ctx);
    ASSERT_TRUE(capture.log->waitFor("Sleep a bit before reconnect to "));
    pipeline.stop();
    EXPECT_TRUE(capture.log->contains("End of stream: rtsp://***@cam.local/live, retry after 1 sec"));
    EXPECT_TRUE(capture.log->contains("Sleep a bit before reconnect to rtsp://***@cam.local/live"));
    EXPECT_FALSE(capture.log->contains("s3cret"));
}

TEST(ProducersTest, BalancerQueuesByMode) {
    struct Case {
        int mode;
        std::vector<std::pair<std::string, bool>> queues;
    };
    for (const auto& c : std::vector<Case>{{0, {{"cam", false}}},
                                           {1, {{"cam", false}}},
                                           {2, {{"cam_triggered", true}}},
                                           {3, {{"cam_triggered", true}, {"cam", false}}},
                                           {4, {}},
                                           {-1, {}}}) {
        EXPECT_EQ(ek::balancerQueuesOf(settingsFor(c.mode)), c.queues) << c.mode;
    }
}

// Only a file read unpaced may hold its producer instead of having frames skipped.
TEST(ProducersTest, OnlyAnUnpacedFileWaitsForTheNetworks) {
    struct Case {
        const char* name;
        bool file;
        bool pacing;
        bool waits;
    };
    for (const auto& c : {Case{"unpaced file", true, false, true}, Case{"paced file", true, true, false},
                          Case{"stream", false, false, false}, Case{"paced stream", false, true, false}}) {
        Pipeline pipeline;
        auto s = settingsFor(3);
        s.pacing = c.pacing;
        pipeline.addSource(s, 0).file = c.file;
        ek::startProducers(pipeline.ctx);
        for (const auto& [name, queue] : pipeline.ctx.queuesLoadBalancer) {
            EXPECT_EQ(queue->producerWaits(), c.waits) << c.name << ": " << name;
        }
        EXPECT_EQ(pipeline.ctx.queuesLoadBalancer.size(), 2u) << c.name;
    }
}

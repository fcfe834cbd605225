#include "src/monitoring/QueuesMonitoring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MonitoringFakes.h"
#include "qo_common/utils/Frame.h"
#include "src/AppControl.h"
#include "src/PipelineContext.h"
#include "src/loaders/Producers.h"
#include "tests/src/ServedContext.h"
#include "tests/support/CapturingLog.h"

namespace {

using nlohmann::json;

json minimalConfig() {
    return {{"webserver", {{"port", 0}}}};
}

const json kSourceStatistics = {{"online", true}, {"fps", 25.0}, {"name", "cam1"}};

// Index of the first message that starts with `prefix`, or -1.
long indexOf(const std::vector<std::string>& messages, const std::string& prefix) {
    for (size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].rfind(prefix, 0) == 0) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// A context with a balancer, a network's two queues, a builder with its queue, a poster, a
// producer and one source: what one monitoring step reports on.
void populate(ek::PipelineContext& ctx, json sourceStatistics = kSourceStatistics) {
    ctx.queuesLoadBalancer["cam1"] = std::make_shared<balance_queue>(10, false);
    ctx.addFrameQueue("yolo", 3);
    ctx.addFrameQueue("yolo_infer", 3);
    ctx.addFrameQueue("cam1_eb", 2);
    ctx.addEventQueue("poster1", 5);
    ctx.eventBuilders["cam1_eb"] =
        std::make_shared<MonitoredBuilder>("cam1_eb", "events 0", json{{"events", 0}});
    ctx.producersStats["cam1"] = std::make_shared<ek::ProducerStatistics>();
    ctx.netTimes["yolo"] = 5.0f;
    ctx.addVideoSource(std::make_unique<MonitoredSource>("cam1", std::move(sourceStatistics)));
}

class QueuesMonitoringTest : public ::testing::Test {
  protected:
    CapturingLog::Installed capture = CapturingLog::install();
};

TEST_F(QueuesMonitoringTest, OneStepLogsItsLinesInOrder) {
    ek::PipelineContext ctx(minimalConfig());
    populate(ctx);
    ek::queuesMonitoring(ctx)();

    const auto info = capture.log->messages(ILog::LevelInfo);
    const std::vector<long> order = {
        indexOf(info, "Balancer: cam1: size 0/10"),
        indexOf(info, R"({"events":0})"),
        indexOf(info,
                "NFPS: 0\nQueues:\ncam1_eb [0/2]: -- ms,\nyolo [0/3]: 5.0 ms,\nyolo_infer [0/3]: -- ms,\n"
                "poster1 [0/5],\ncam1_eb: events 0,\ncam1: AvgLatency = 0 ms \n"),
        indexOf(info, kSourceStatistics.dump()),
        indexOf(info, "Memory stat: VmRSS="),
        indexOf(info, "Monitoring duration: "),
    };
    for (size_t i = 0; i < order.size(); ++i) {
        ASSERT_GE(order[i], 0) << "line " << i << " missing";
        if (i > 0) {
            EXPECT_LT(order[i - 1], order[i]) << "line " << i << " out of order";
        }
    }
    EXPECT_TRUE(capture.log->messages(ILog::LevelError).empty());
}

TEST_F(QueuesMonitoringTest, RefreshesSourcesAndTriggersAndKeepsTheBuilderEntries) {
    ek::PipelineContext ctx(minimalConfig());
    ek::initializeAppControl(ctx);
    populate(ctx);
    ctx.addVideoSource(std::make_unique<MonitoredSource>("cam2", nullptr));
    ctx.setStatus("core", "working");
    ctx.setStatus("cam1", "working");
    ctx.setStatus("cam2", "opening");
    ctx.withLock([](ek::PipelineContext& c) { c.status["cam1_eb"] = json{{"events", 12}}; });
    ctx.triggerStats.onReceived();
    ++ctx.triggerStats.accepted;

    ek::queuesMonitoring(ctx)();

    std::lock_guard<std::mutex> guard(ctx.lock);
    EXPECT_EQ(ctx.status.at("core"), "working");
    EXPECT_EQ(ctx.status.at("cam1"), kSourceStatistics);
    EXPECT_TRUE(ctx.status.at("cam2").is_null());  // a source without statistics
    EXPECT_EQ(ctx.status.at("cam1_eb"), (json{{"events", 12}}));
    EXPECT_EQ(ctx.status.at("triggers").at("received"), 1);
    EXPECT_EQ(ctx.status.at("triggers").at("accepted"), 1);
    EXPECT_NE(ctx.status.at("triggers").at("lastTrigger"), "");
}

TEST_F(QueuesMonitoringTest, AStatusStillNullBecomesAnObject) {
    ek::PipelineContext ctx(minimalConfig());
    ek::queuesMonitoring(ctx)();
    std::lock_guard<std::mutex> guard(ctx.lock);
    ASSERT_TRUE(ctx.status.is_object());
    EXPECT_EQ(ctx.status.size(), 1u);
    EXPECT_EQ(ctx.status.at("triggers").at("received"), 0);
}

TEST_F(QueuesMonitoringTest, ABuilderWhoseSummaryThrowsEndsTheStepAfterTheBalancerLines) {
    ek::PipelineContext ctx(minimalConfig());
    ek::initializeAppControl(ctx);
    populate(ctx);
    ctx.setStatus("cam1", "working");
    std::static_pointer_cast<MonitoredBuilder>(ctx.eventBuilders.at("cam1_eb"))->failSummary();

    EXPECT_THROW(ek::queuesMonitoring(ctx)(), std::runtime_error);
    EXPECT_TRUE(capture.log->contains("Balancer: cam1: ", ILog::LevelInfo));
    EXPECT_FALSE(capture.log->contains("Memory stat: "));
    std::lock_guard<std::mutex> guard(ctx.lock);
    EXPECT_EQ(ctx.status.at("cam1"), "working");
    EXPECT_FALSE(ctx.status.contains("triggers"));
}

TEST_F(QueuesMonitoringTest, InvalidUtf8InStatisticsNeverStopsTheStepNorTheStatusPage) {
    ServedContext served;
    auto& ctx = served.ctx;
    populate(ctx, json{{"name", "cam\xff"}, {"online", true}});
    ctx.eventBuilders["cam1_eb"] =
        std::make_shared<MonitoredBuilder>("cam1_eb", "plate AB\xc3", json{{"lastPlate", "AB\xc3"}});
    // A builder's own entry, written by its worker, may carry a bad byte as well.
    ctx.withLock([](ek::PipelineContext& c) { c.status["cam1_eb"] = json{{"lastPlate", "AB\xc3"}}; });

    ek::queuesMonitoring(ctx)();

    EXPECT_TRUE(capture.log->contains("Monitoring duration: ", ILog::LevelInfo));
    EXPECT_TRUE(capture.log->contains("{\"lastPlate\":\"AB\xef\xbf\xbd\"}", ILog::LevelInfo));
    EXPECT_TRUE(capture.log->contains("\"name\":\"cam\xef\xbf\xbd\"", ILog::LevelInfo));
    auto result = served.client().Get("/status");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    const json status = json::parse(result->body);
    EXPECT_EQ(status.at("cam1").at("name"), "cam\xef\xbf\xbd");
    EXPECT_EQ(status.at("cam1_eb").at("lastPlate"), "AB\xef\xbf\xbd");
    EXPECT_TRUE(capture.log->messages(ILog::LevelError).empty());
}

TEST_F(QueuesMonitoringTest, CredentialsOfAUriAreMaskedInStatusAndLog) {
    ServedContext served;
    auto& ctx = served.ctx;
    populate(ctx, json{{"uri", "rtsp://admin:s3cret@cam.local:554/live"},
                       {"lastError", "cannot open rtsp://admin:s3cret@cam.local:554/live: open: 401"}});

    ek::queuesMonitoring(ctx)();

    auto result = served.client().Get("/status");
    ASSERT_TRUE(result);
    const json status = json::parse(result->body);
    EXPECT_EQ(status.at("cam1").at("uri"), "rtsp://***@cam.local:554/live");
    EXPECT_EQ(status.at("cam1").at("lastError"), "cannot open rtsp://***@cam.local:554/live: open: 401");
    EXPECT_TRUE(capture.log->contains(R"("uri":"rtsp://***@cam.local:554/live")", ILog::LevelInfo));
    EXPECT_EQ(result->body.find("s3cret"), std::string::npos);
    EXPECT_FALSE(capture.log->contains("s3cret"));
}

TEST_F(QueuesMonitoringTest, TheMemoryLineCountsTheLiveFrames) {
    ek::PipelineContext ctx(minimalConfig());
    const std::vector<ek::pipeline::Frame> held(1000);
    ek::queuesMonitoring(ctx)();
    const auto info = capture.log->messages(ILog::LevelInfo);
    const long line = indexOf(info, "Memory stat: ");
    ASSERT_GE(line, 0);
    const std::string& memory = info[static_cast<size_t>(line)];
    const size_t frames = memory.find("Frames=");
    ASSERT_NE(frames, std::string::npos) << memory;
    EXPECT_GE(std::stol(memory.substr(frames + 7)), 1000) << memory;
}

// --- the statistics thread ---

TEST_F(QueuesMonitoringTest, AStopEndsTheStartedThreadWithoutAnotherStep) {
    ek::PipelineContext ctx(minimalConfig());
    ek::initializeAppControl(ctx);
    ek::startProducers(ctx);  // no sources: the statistics thread alone
    ASSERT_TRUE(ctx.queuesMonitoringThread.has_value());
    ASSERT_TRUE(capture.log->waitFor("Starting queues monitoring thread"));

    ctx.terminate();
    ctx.join();

    EXPECT_FALSE(ctx.queuesMonitoringThread->joinable());
    EXPECT_TRUE(capture.log->contains("Stop queues monitoring thread", ILog::LevelInfo));
    EXPECT_FALSE(capture.log->contains("Monitoring duration: "));
}

TEST_F(QueuesMonitoringTest, AStopWakesTheThreadFromItsSleep) {
    ek::PipelineContext ctx(minimalConfig());
    int steps = 0;
    // An hour's sleep: only a stop that wakes the thread ends it within the test.
    std::thread monitoring([&] {
        ek::runQueuesMonitoring(
            ctx, [&] { ++steps; }, std::chrono::hours(1));
    });
    EXPECT_TRUE(capture.log->waitFor("Starting queues monitoring thread", std::chrono::seconds(60)));
    ctx.requestStop();
    EXPECT_TRUE(capture.log->waitFor("Stop queues monitoring thread", std::chrono::seconds(60)));
    monitoring.join();
    EXPECT_EQ(steps, 0);
}

TEST_F(QueuesMonitoringTest, AStopBeforeTheFirstWaitRunsNoStep) {
    ek::PipelineContext ctx(minimalConfig());
    ctx.requestStop();
    int steps = 0;
    ek::runQueuesMonitoring(
        ctx, [&] { ++steps; }, std::chrono::hours(1));
    EXPECT_EQ(steps, 0);
    EXPECT_TRUE(capture.log->contains("Stop queues monitoring thread", ILog::LevelInfo));
}

TEST_F(QueuesMonitoringTest, AStepThatThrowsIsLoggedAndTheThreadGoesOn) {
    ek::PipelineContext ctx(minimalConfig());
    std::mutex mutex;
    std::condition_variable stepped;
    int steps = 0;
    auto step = [&] {
        int n = 0;
        {
            std::lock_guard<std::mutex> guard(mutex);
            n = ++steps;
        }
        stepped.notify_all();
        if (n == 1) {
            throw std::runtime_error("statistics failed");
        }
        if (n == 2) {
            throw 42;
        }
    };
    std::thread monitoring([&] { ek::runQueuesMonitoring(ctx, step, std::chrono::milliseconds(1)); });
    {
        std::unique_lock<std::mutex> guard(mutex);
        stepped.wait(guard, [&] { return steps >= 3; });
    }
    ctx.requestStop();
    monitoring.join();
    EXPECT_TRUE(capture.log->contains("queuesMonitoring exception: statistics failed", ILog::LevelError));
    EXPECT_TRUE(capture.log->contains("queuesMonitoring unknown exception", ILog::LevelError));
}

}  // namespace

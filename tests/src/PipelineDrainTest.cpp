#include "src/PipelineDrain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qo_common/event_poster/QEVAEventPoster.h"
#include "src/AppControl.h"
#include "src/loaders/EventBuilders.h"
#include "src/loaders/EventPosters.h"
#include "src/loaders/PosterEventQueue.h"
#include "tests/src/FakeEventBuilder.h"
#include "tests/support/BoundedJoin.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/FreePort.h"
#include "tests/support/TempDir.h"

// The drain at the end of the input, against a context with a builder worker and a poster thread
// of the test's own. A drain that does not finish ends at its bound (seconds to half a minute) and
// the fixture's stop ends every thread, so a failing test ends too; a thread that does not end
// within kHang fails the test.
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// What a join of these tests may take before it is taken for a hang.
constexpr std::chrono::seconds kHang = 30s;

// A builder whose flush reports `pending` events, one pair each, to its poster queue.
class FlushingBuilder : public FakeEventBuilder {
  public:
    FlushingBuilder(ek::PipelineContext& ctx, int pending)
        : FakeEventBuilder("eb", 1, EventBuilderMode::NonTriggered), ctx_(ctx), pending_(pending) {}

    void flush() override {
        for (int i = 0; i < pending_; ++i) {
            auto event = std::make_unique<QEVAEvent>();
            event->guid = "event" + std::to_string(i);
            ctx_.eventQueues.at("sink")->push(QEVAPair(std::move(event), nullptr));
        }
    }
    std::chrono::milliseconds settleTime() const override { return 20s; }

  private:
    ek::PipelineContext& ctx_;
    const int pending_;
};

// A builder with a trigger still collecting frames: the collection ends once the input has ended,
// and its event is reported then, from the trigger's thread. The poison frame of the stop ends the
// collection without an event, as it does in the triggered builder.
class CollectingBuilder : public FakeEventBuilder {
  public:
    explicit CollectingBuilder(ek::PipelineContext& ctx)
        : FakeEventBuilder("eb", 1, EventBuilderMode::Triggered), ctx_(ctx) {}

    void endInput() override {
        std::lock_guard<std::mutex> guard(mutex_);
        ended_ = true;
        inputEnded_.notify_all();
    }
    void consume(std::shared_ptr<FrameWithInfo> frame) override {
        if (frame->poison) {
            std::lock_guard<std::mutex> guard(mutex_);
            stopped_ = true;
            inputEnded_.notify_all();
        }
    }
    // Without the end of the input nor the stop within kHang, it ends without an event.
    void collectUntilTheInputEnds() {
        {
            std::unique_lock<std::mutex> guard(mutex_);
            inputEnded_.wait_for(guard, kHang, [this] { return ended_ || stopped_; });
            if (!ended_) {
                return;
            }
        }
        // The report takes a moment: a drain that does not wait for it is over by then.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto event = std::make_unique<QEVAEvent>();
        event->guid = "triggered";
        ctx_.eventQueues.at("sink")->push(QEVAPair(std::move(event), nullptr));
    }

  private:
    ek::PipelineContext& ctx_;
    std::mutex mutex_;
    std::condition_variable inputEnded_;
    bool ended_ = false;
    bool stopped_ = false;
};

// Runs `fn` when the scope ends, also by a failed ASSERT.
class AtExit {
  public:
    explicit AtExit(std::function<void()> fn) : fn_(std::move(fn)) {}
    ~AtExit() { fn_(); }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;

  private:
    std::function<void()> fn_;
};

class PipelineDrainTest : public ::testing::Test {
  protected:
    PipelineDrainTest() : ctx(json{{"webserver", {{"port", 0}}}}) {
        ek::initializeAppControl(ctx);
        sink = ctx.addEventQueue("sink", 2);  // smaller than what the flush reports
    }
    // The stop ends whatever a failed test left running: the poster threads and the builder worker
    // on their poison, a collecting trigger on the builder's poison frame. What has not ended
    // within kHang fails the test and is stopped once more.
    ~PipelineDrainTest() override {
        ctx.terminate();
        if (poster.valid()) {
            const char* what = "the test's poster did not end after the stop";
            EXPECT_TRUE(endsWithin(
                kHang, [this] { poster.wait(); }, [this] { sink->poison(QEVAPair::makePoison()); }, what))
                << what;
        }
        const char* what = "the context's threads did not end after the stop";
        EXPECT_TRUE(endsWithin(
            kHang, [this] { ctx.join(); }, ctx.terminate, what))
            << what;
    }

    void startBuilder(int pending) {
        ctx.addFrameQueue("eb", 2);
        ctx.eventBuilders["eb"] = std::make_shared<FlushingBuilder>(ctx, pending);
        ek::startEventBuilders(ctx, 1ms);
    }
    // Delivers pair after pair until the poison pair, as a poster thread does.
    void startPoster() {
        poster = std::async(std::launch::async, [this] {
            for (;;) {
                QEVAPair pair = sink->pop();
                if (pair.poison) {
                    return;
                }
                delivered.push_back(pair.event->guid);
            }
        });
    }
    // True once the poster has ended on its poison pair. False after a generous bound: the drain
    // queued no poison, and the teardown's stop ends the poster.
    bool posterEnds() { return poster.wait_for(60s) == std::future_status::ready; }

    CapturingLog::Installed capture;
    ek::PipelineContext ctx;
    std::shared_ptr<ek::PipelineContext::EventQueue> sink;
    std::future<void> poster;
    std::vector<std::string> delivered;  // the poster's, read after it has ended
};

// Everything flushed is delivered before the poster ends on the poison pair queued behind it.
TEST_F(PipelineDrainTest, BuildersFlushAndPostersDeliverEverythingBeforeTheirPoison) {
    startBuilder(5);
    startPoster();
    ctx.requestDrain();
    ASSERT_TRUE(ek::drainPipeline(ctx));
    ASSERT_TRUE(posterEnds());
    EXPECT_EQ(delivered, (std::vector<std::string>{"event0", "event1", "event2", "event3", "event4"}));
    EXPECT_EQ(sink->size(), 0u);
    EXPECT_TRUE(capture.log->contains("at most 30000 ms"));  // the builder's settle time + 10 s
    EXPECT_TRUE(capture.log->contains("drain: done after"));
}

// A trigger still collecting when the input ends takes what it has, and the drain waits for its
// event before the posters stop.
TEST_F(PipelineDrainTest, ATriggerStillCollectingIsEndedAndItsEventDelivered) {
    ctx.addFrameQueue("eb", 2);
    auto builder = std::make_shared<CollectingBuilder>(ctx);
    ctx.eventBuilders["eb"] = builder;
    ek::startEventBuilders(ctx, 1ms);
    ctx.withTriggerThreads([&](std::vector<std::future<void>>& threads) {
        threads.push_back(std::async(std::launch::async, [builder] { builder->collectUntilTheInputEnds(); }));
    });
    startPoster();
    ctx.requestDrain();
    // Without the end of the input the collection would go on until the bound cuts the drain short.
    ASSERT_TRUE(ek::drainPipeline(ctx, 30s));
    ASSERT_TRUE(posterEnds());
    EXPECT_EQ(delivered, (std::vector<std::string>{"triggered"}));
    EXPECT_EQ(ctx.runningTriggerThreads(), 0u);
}

// A drain that cannot finish ends at the stop or at its bound, whichever comes first, naming the
// step it was in.
TEST_F(PipelineDrainTest, TheStopOrTheBoundCutsTheDrainShort) {
    ctx.frameQueued();  // a frame that never arrives anywhere
    EXPECT_FALSE(ek::drainPipeline(ctx, 0ms));
    EXPECT_TRUE(capture.log->contains("drain: bound reached while frames were still in the pipeline",
                                      ILog::LevelWarning));

    // A bound of a minute: a drain deaf to the stop ends there, naming the bound.
    std::thread stopper([this] {
        capture.log->waitFor("at most 60000 ms", 60s);
        ctx.terminate();
    });
    EXPECT_FALSE(ek::drainPipeline(ctx, 60s));
    stopper.join();
    EXPECT_TRUE(capture.log->contains("drain: stop requested while frames were still in the pipeline"));
}

// A pair a poster thread has popped is not spooled yet: the drain waits for it as for a queued one.
TEST_F(PipelineDrainTest, ThePostersStepWaitsForAPairPoppedButNotYetSpooled) {
    auto held = std::make_shared<PosterEventQueue>("held", 5);
    ctx.eventQueues["held"] = held;
    std::mutex mutex;
    std::condition_variable changed;
    bool popped = false;
    bool released = false;
    const auto release = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
    };
    std::thread heldPoster([&] {
        for (;;) {
            QEVAPair pair = held->pop();
            if (pair.poison) {
                return;
            }
            std::unique_lock<std::mutex> lock(mutex);
            popped = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            held->finished(pair);
        }
    });
    // However the test ends, the held pair is let go and the poster stopped before its thread joins.
    const AtExit joins([&] {
        const auto letGo = [&] {
            release();
            held->poison(QEVAPair::makePoison());
        };
        letGo();
        const char* what = "the held poster did not end on its poison";
        EXPECT_TRUE(endsWithin(
            kHang, [&] { heldPoster.join(); }, letGo, what))
            << what;
    });
    startPoster();
    held->push(QEVAPair(std::make_unique<QEVAEvent>(), nullptr));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return popped; }));
    }
    ASSERT_EQ(held->size(), 0u);
    EXPECT_FALSE(ek::drainPipeline(ctx, 0ms));
    EXPECT_TRUE(
        capture.log->contains("drain: bound reached while posters were delivering", ILog::LevelWarning));
    EXPECT_EQ(held->size(), 0u) << "the posters were stopped with a pair in hand";
    release();
    EXPECT_TRUE(ek::drainPipeline(ctx, 30s));
}

// Every spool must be empty before the posters are stopped: what a server has not taken yet would
// otherwise wait for the next run.
TEST_F(PipelineDrainTest, ThePostersStepWaitsForTheSpoolsToEmpty) {
    TempDir dir;
    QEVAEventPoster::globalInit();
    const std::string closed = "http://127.0.0.1:" + std::to_string(freePort()) + "/";
    auto poster = std::make_shared<QEVAEventPoster>(
        json{{"name", "p"}, {"url", closed}, {"spoolPath", dir.file("spool")}});
    QEVAEvent event;
    event.guid = "waiting";
    poster->post(event);
    ASSERT_EQ(poster->spooledEvents(), 1u);
    ctx.eventPosters["p"] = poster;
    EXPECT_FALSE(ek::drainPipeline(ctx, 0ms));
    EXPECT_TRUE(
        capture.log->contains("drain: bound reached while posters were delivering", ILog::LevelWarning));
    EXPECT_EQ(sink->size(), 0u) << "the posters were stopped with events in their spools";
    poster->stop();
}

// The drain ends each poster with its queue marked poisoned: a pair pushed after that (a trigger
// that passed intake just before the drain) is refused with its line and counted as dropped, never
// left in a queue that no thread reads.
TEST_F(PipelineDrainTest, APairPushedAfterThePostersEndIsRefusedLoggedAndCounted) {
    TempDir dir;
    const std::string closed = "http://127.0.0.1:" + std::to_string(freePort()) + "/";
    ek::loadEventPosters(ctx,
                         json::array({{{"name", "p"}, {"url", closed}, {"spoolPath", dir.file("spool")}}}));
    startPoster();
    ASSERT_TRUE(ek::drainPipeline(ctx, 30s));
    ASSERT_TRUE(posterEnds());
    // The drain saw the poster take its poison pair: its thread has ended or is ending.
    const char* what = "the context's poster thread did not end after the drain";
    EXPECT_TRUE(endsWithin(
        kHang,
        [this] {
            for (auto& thread : ctx.posters) {
                thread.join();
            }
        },
        ctx.terminate, what))
        << what;
    auto event = std::make_unique<QEVAEvent>();
    event->guid = "late";
    event->laneName = "north";
    event->evts.push_back(std::make_shared<PlateDetectionEvent>());
    event->evts.back()->num = "AB123CD";
    ctx.eventQueues.at("p")->push(QEVAPair(std::move(event), nullptr));

    EXPECT_EQ(ctx.eventQueues.at("p")->size(), 0u) << "a pair waits where no thread reads";
    EXPECT_EQ(
        capture.log->count(
            "EventPoster p: event late (lane north, plate AB123CD) not delivered: the service is stopping",
            ILog::LevelWarning),
        1u);
    EXPECT_EQ(ctx.eventPosters.at("p")->statistics()["dropped"], 1);
}

}  // namespace

namespace {

// A stop asks for the drain once; it is bound by "stopDrainMs", and with 0 there is none.
TEST(StopDrainTest, TheFirstStopRequestDrainsWithinItsBoundAndLaterOnesDoNot) {
    CapturingLog::Installed capture;
    ek::PipelineContext ctx(json{{"webserver", {{"port", 0}}}, {"stopDrainMs", 1234}});
    ek::initializeAppControl(ctx);
    EXPECT_TRUE(ctx.requestStopDrain());
    EXPECT_FALSE(ctx.requestStopDrain());
    EXPECT_FALSE(ctx.requestDrain());  // the end of a file during the stop's drain adds nothing
    bool drainAsked = false;
    const char* what = "the stop's drain did not wake the wait for the stop or the drain";
    EXPECT_TRUE(endsWithin(
        kHang, [&] { drainAsked = ctx.waitForStopOrDrain(); }, ctx.terminate, what))
        << what;
    EXPECT_TRUE(drainAsked);
    EXPECT_TRUE(ctx.stopDraining());
    EXPECT_TRUE(ek::drainForStop(ctx));
    EXPECT_TRUE(
        capture.log->contains("drain: a stop was requested; draining the pipeline (at most 1234 ms)"));

    ek::PipelineContext immediate(json{{"webserver", {{"port", 0}}}, {"stopDrainMs", 0}});
    EXPECT_FALSE(immediate.requestStopDrain());
    EXPECT_FALSE(immediate.draining());
}

}  // namespace

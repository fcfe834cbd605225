/*
 * Runs two builders over one input and joins their results. Each frame without trigger ids goes to
 * the non-triggered part, and then every frame goes to the triggered part, including frames coming
 * back with trigger ids. Triggers and endInput reach only the triggered part; start, idle and
 * flush reach both, the non-triggered part first. Statistics and the status line nest the results
 * of both parts.
 */
#include "src/event_builder/NonTriggeredWTriggerBuilder.h"

#include <algorithm>
#include <exception>

using nlohmann::json;

NTwTriggerEventBuilder::NTwTriggerEventBuilder(ek::PipelineContext& ctx, const json& config)
    : NTwTriggerEventBuilder(ctx, config, TriggeredEventBuilder::Timing{}) {}

NTwTriggerEventBuilder::NTwTriggerEventBuilder(ek::PipelineContext& ctx, const json& config,
                                               TriggeredEventBuilder::Timing timing)
    : LpEventBuilder(ctx, config),
      nonTriggeredBuilder(std::make_unique<NonTriggeredEventBuilder>(ctx, config)),
      triggeredBuilder(std::make_unique<TriggeredEventBuilder>(ctx, config, timing)) {}

// Resetting in the body fixes the order of the two parts, whatever order the members are declared
// in, and both parts are gone before the base destructor runs.
NTwTriggerEventBuilder::~NTwTriggerEventBuilder() {
    triggeredBuilder.reset();
    nonTriggeredBuilder.reset();
}

void NTwTriggerEventBuilder::start() {
    nonTriggeredBuilder->start();
    triggeredBuilder->start();
}

void NTwTriggerEventBuilder::consume(std::shared_ptr<FrameWithInfo> frame) {
    // A frame that carries trigger ids has been through the non-triggered part already. The
    // triggered part gets every frame even when the other part fails on it: the poison frame
    // must reach its rings.
    std::exception_ptr failure;
    if (frame->triggerIds.size() == 0) {
        try {
            nonTriggeredBuilder->consume(frame);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    triggeredBuilder->consume(frame);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void NTwTriggerEventBuilder::idle(std::chrono::milliseconds sinceLastFrame) {
    nonTriggeredBuilder->idle(sinceLastFrame);
    triggeredBuilder->idle(sinceLastFrame);
}

// The non-triggered part's endInput is not called from here.
void NTwTriggerEventBuilder::endInput() {
    triggeredBuilder->endInput();
}

void NTwTriggerEventBuilder::flush() {
    nonTriggeredBuilder->flush();
    triggeredBuilder->flush();
}

std::chrono::milliseconds NTwTriggerEventBuilder::settleTime() const {
    // A drain must wait for the slower part: for example, 3000 ms and 500 ms give 3000 ms.
    return std::max(nonTriggeredBuilder->settleTime(), triggeredBuilder->settleTime());
}

void NTwTriggerEventBuilder::trigger(const QEVATriggerEvent& trigger, const std::vector<int>& cameraIds) {
    triggeredBuilder->trigger(trigger, cameraIds);
}

std::string NTwTriggerEventBuilder::getStatString() const {
    return "non-triggered: " + nonTriggeredBuilder->getStatString() +
           " triggered: " + triggeredBuilder->getStatString();
}

json NTwTriggerEventBuilder::getStatistics() const {
    // Shape of the result: {"non-triggered-w-trigger": {"non-triggered": <part stats>,
    // "triggered": <part stats>}}.
    return {{"non-triggered-w-trigger",
             {{"non-triggered", nonTriggeredBuilder->getStatistics()},
              {"triggered", triggeredBuilder->getStatistics()}}}};
}

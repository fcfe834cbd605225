/*
 * Keeps a ring of recent frames per lane camera and turns each trigger into one TriggeredEvent
 * built from the pre and post frames of the listed cameras. A frame that has not passed the
 * networks yet is pushed into its camera's "<name>_triggered" balancer queue. It comes back
 * through consume() carrying the trigger ids, and countReturned() counts it for each id. An event
 * is reported and posted once claimReport() hands out its collection, or claimOverdue() does after
 * the return bound or at flush. eventHistory, keyed by trigger id, is shared by the worker and
 * trigger threads under eventHistoryMutex. The rings exist only after start().
 */
#include "src/event_builder/TriggeredBuilder.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <set>
#include <utility>

#include "qo_common/logger/log.h"
#include "qo_common/utils/CommonUtils.h"
#include "src/PipelineContext.h"

using nlohmann::json;

namespace {

// Upper limit for "bufferSize": 0 and 10001 are refused, while 1 and 10000 are taken.
constexpr int64_t kMaxBufferSize = 10000;

// Modes whose builders take trigger frames. checkCamera uses it to find the builder of a lane that
// a Triggered camera's producer feeds.
bool feedsTriggeredBuilders(EventBuilderMode mode) {
    return mode == EventBuilderMode::Triggered || mode == EventBuilderMode::NonTriggeredWithTrigger;
}

// Removes a registered event again unless the creation got through.
class Registration {
  public:
    explicit Registration(std::function<void()> undo) : undo_(std::move(undo)) {}
    ~Registration() {
        if (undo_) {
            undo_();
        }
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    // Clears the undo, so the destructor does nothing. create() calls this only after dispatch and
    // the deadline are set. An exception or the early return at the stop therefore erases the
    // registered event.
    void keep() { undo_ = nullptr; }

  private:
    std::function<void()> undo_;
};

}  // namespace

TriggeredEventBuilder::TriggeredEventBuilder(ek::PipelineContext& ctx, const json& config)
    : TriggeredEventBuilder(ctx, config, Timing{}) {}

TriggeredEventBuilder::TriggeredEventBuilder(ek::PipelineContext& ctx, const json& config, Timing timing)
    : LpEventBuilder(ctx, config), timing_(timing) {
    // The default clock when Timing gives none; tests pass their own now.
    if (!timing_.now) {
        timing_.now = [] { return TriggeredEvent::Clock::now(); };
    }
    const BuilderConfig keys(config);
    // Frames per camera ring, 50 when absent. A bad value fails with, for example, `must be from 1
    // to 10000 frames, got 0 (builder "x")`.
    const int64_t size = keys.integer("bufferSize", 50);
    if (size < 1 || size > kMaxBufferSize) {
        throw BuilderConfig::Error("bufferSize", "must be from 1 to " + std::to_string(kMaxBufferSize) +
                                                     " frames, got " + std::to_string(size) + " (builder \"" +
                                                     name + "\")");
    }
    frameBufferSize = static_cast<uint64_t>(size);
    settings.includeAllLpr = keys.flag("includeAllLprResults", false);
    settings.includeAllImages = keys.flag("includeAllImages", false);
}

TriggeredEventBuilder::~TriggeredEventBuilder() {
    // Poisons every ring so that no collection still waits on a ring of a builder being destroyed.
    poisonRings();
}

// Rings are made only here, one per entry of `sources`. Until then keep() drops every frame and
// collect() finds no camera. try_emplace leaves an existing ring in place.
void TriggeredEventBuilder::start() {
    LpEventBuilder::start();
    for (const auto& [id, camera] : sources) {
        buffer.try_emplace(id, frameBufferSize, timing_.ring);
        ILog::Debug("%s, Create buffer (%ld frames) for camera: %s", name.c_str(),
                    static_cast<long>(frameBufferSize), camera->settings.name.c_str());
        checkCamera(*camera);
    }
}

// Only logs warnings; it never refuses a camera. Its one lasting effect is claimQueues_[camera
// id], for example the queue "cam1_triggered" for camera "cam1", or null when the balancer has no
// such queue.
void TriggeredEventBuilder::checkCamera(const ek::IVideoSource& camera) {
    const auto& s = camera.settings;
    const char* builder = name.c_str();
    const int mode = static_cast<int>(s.processingMode);
    if (mode < 0 || mode > 3) {
        ILog::Warning(
            "%s: camera %s has processingMode %i, which routes no frames: triggers get none of its frames",
            builder, s.name.c_str(), mode);
    } else if (s.processingMode == ek::VideoProcessingMode::Triggered) {
        // Its producer feeds the first builder of the lane that takes triggers.
        for (const auto& [other, eb] : ctx.eventBuilders) {
            // Only the first builder in ctx.eventBuilders order on the same lane whose mode takes
            // triggers counts. A warning follows when that builder is another one.
            if (eb && eb->laneId() == s.laneId && feedsTriggeredBuilders(eb->mode())) {
                if (other != name) {
                    ILog::Warning(
                        "%s: camera %s sends its frames to builder %s: triggers get none of its frames",
                        builder, s.name.c_str(), other.c_str());
                }
                break;
            }
        }
    }
    const std::string queueName = s.name + "_triggered";
    const auto queue = ctx.queuesLoadBalancer.find(queueName);
    claimQueues_[s.id] = queue != ctx.queuesLoadBalancer.end() ? queue->second : nullptr;
    // With a null queue, claimOrCount() counts the camera's unprocessed frames as they are,
    // without sending them through the networks.
    if (!claimQueues_[s.id]) {
        ILog::Warning(
            "%s: camera %s has no balancer queue %s (processingMode %i): its frames are counted as they "
            "come, "
            "never sent through the networks for a trigger",
            builder, s.name.c_str(), queueName.c_str(), mode);
    }
    // A negative pre skips the test, so the cast cannot wrap. For example, pre 50 with bufferSize
    // 50 warns.
    if (s.pre >= 0 && static_cast<uint64_t>(s.pre) >= frameBufferSize) {
        ILog::Warning(
            "%s: camera %s has pre %i but bufferSize is %ld: the ring cannot hold the frames before a "
            "trigger "
            "and its delivery delay",
            builder, s.name.c_str(), s.pre, static_cast<long>(frameBufferSize));
    }
}

void TriggeredEventBuilder::consume(std::shared_ptr<FrameWithInfo> frame) {
    {
        std::lock_guard<std::mutex> lock(eventHistoryMutex);
        ILog::Debug("%s: eventHistory size: %ld", name.c_str(), static_cast<long>(eventHistory.size()));
    }
    // The poison frame ends all trigger work. No ring keeps it, and no overdue check follows.
    if (frame->poison) {
        // Drops the pending events before waking the collections that wait for frames: woken
        // first, a collection would report its event over the frames it has.
        dropPending();
        poisonRings();
        return;
    }
    // Frames carrying trigger ids are ones coming back from the networks; the others are fresh
    // camera frames for the rings. Overdue events are checked after each frame.
    if (frame->triggerIds.size() > 0) {
        countReturned(frame);
    } else {
        keep(frame);
    }
    reapOverdue();
}

void TriggeredEventBuilder::countReturned(const FramePtr& frame) {
    // Stored before the ids are copied: a trigger thread appends its id before it reads the
    // status, so either it sees Processed and counts the frame itself, or its id is in the copy.
    frame->status.store(FrameWithInfo::Processed);
    // A frame whose ids hold one trigger twice, for example {7, 7, 9}, counts once for event 7.
    // Ids whose event has already been reported or erased are skipped.
    std::set<int64_t> seen;
    for (const int64_t id : frame->triggerIds.get()) {
        if (!seen.insert(id).second) {
            continue;
        }
        const auto event = find(id);
        if (!event) {
            continue;
        }
        event->update(frame);
        // This frame may be the last one the event waited for.
        completeIfDue(event);
    }
}

void TriggeredEventBuilder::keep(const FramePtr& frame) {
    // A frame that passed the networks without a builder marking it (e.g. FACE frames beside the
    // non-triggered half) is done: left InProccess, no trigger could ever count it.
    auto inProcess = FrameWithInfo::InProccess;
    // Only InProccess becomes Processed. A NoProcessed frame stays so, so a later trigger can
    // still send it through the networks.
    frame->status.compare_exchange_strong(inProcess, FrameWithInfo::Processed);
    // The ring is chosen by the frame's source camera id.
    const auto ring = buffer.find(frame->frame->sourceId);
    if (ring == buffer.end()) {
        ILog::Debug("%s: camera %i has no frame ring (not a lane camera): frame %s not kept", name.c_str(),
                    frame->frame->sourceId, frame->frame->guid.c_str());
        return;
    }
    ring->second.push(frame);
}

void TriggeredEventBuilder::trigger(const QEVATriggerEvent& te, const std::vector<int>& cameraIds) {
    if (te.poison) {
        return;
    }
    // Overdue events are reported first, so a trigger thread also drives the return bound.
    reapOverdue();
    {
        std::lock_guard<std::mutex> lock(eventHistoryMutex);
        // A fast check only: another trigger thread may register the same id before create(),
        // which checks again under the lock.
        if (eventHistory.count(te.triggerId) > 0) {
            ++ctx.triggerStats.droppedDuplicate;
            return;
        }
    }
    ILog::Debug("Income trigger %li", static_cast<long>(te.triggerId));
    create(te, cameraIds);
}

void TriggeredEventBuilder::create(const QEVATriggerEvent& te, const std::vector<int>& cameraIds) {
    const auto event = std::make_shared<TriggeredEvent>(te);
    {
        std::lock_guard<std::mutex> lock(eventHistoryMutex);
        // The authoritative duplicate check: only one thread inserts a given trigger id.
        const auto [held, inserted] = eventHistory.try_emplace(te.triggerId, event);
        if (!inserted) {
            ++ctx.triggerStats.droppedDuplicate;
            ILog::Warning("Income dublicate trigger %ld, skip it. Event %ld already created",
                          static_cast<long>(te.triggerId), static_cast<long>(held->second->id));
            return;
        }
    }
    // An exception below (a log line that cannot be formatted, a failing push) must not leave the
    // id blocked for ever.
    Registration registration([&] { erase(event); });
    ILog::Debug("Creating event %ld by trigger %ld", static_cast<long>(event->id),
                static_cast<long>(te.triggerId));
    // Every camera's pre frames before any camera's post frames.
    auto pre = collect(te, cameraIds, false);
    auto post = collect(te, cameraIds, true);
    // A false return means the stop has come. Returning here lets `registration` erase the event,
    // so the id is not kept blocked.
    if (!event->startProcessing(pre, post)) {
        ILog::Debug("%s: event %ld by trigger %ld was dropped at the stop", name.c_str(),
                    static_cast<long>(event->id), static_cast<long>(te.triggerId));
        return;
    }
    dispatch(*event, pre, post);
    // reapOverdue() compares timing_.now() with this deadline, so an event whose frames never come
    // back is reported without them after returnBound.
    event->setReturnDeadline(timing_.now() + timing_.returnBound);
    registration.keep();
    ILog::Info("event %ld by trigger %ld is created", static_cast<long>(event->id),
               static_cast<long>(te.triggerId));
    // When dispatch counted every frame itself, no returning frame will run this check, so it is
    // done here at once.
    completeIfDue(event);
}

// Only cameras that have a ring and are listed in cameraIds take part. Pre asks a ring for the
// camera's `pre` frames before triggerTimestamp; post asks for its `post` frames after it.
TriggeredEvent::FramesByCamera TriggeredEventBuilder::collect(const QEVATriggerEvent& te,
                                                              const std::vector<int>& cameraIds, bool post) {
    TriggeredEvent::FramesByCamera frames;
    for (auto& [camera, ring] : buffer) {
        if (std::find(cameraIds.begin(), cameraIds.end(), camera) == cameraIds.end()) {
            continue;
        }
        const auto& s = sources.at(camera)->settings;
        frames[camera] = post ? ring.getPrePost(te.triggerTimestamp, 0, s.post, camera, te.triggerId, "post")
                              : ring.getPrePost(te.triggerTimestamp, s.pre, 0, camera, te.triggerId, "pre");
    }
    return frames;
}

// Works camera by camera in ascending id order, pre before post. A frame in both the pre and the
// post set of a camera is claimed only once for the event.
void TriggeredEventBuilder::dispatch(TriggeredEvent& event, const TriggeredEvent::FramesByCamera& pre,
                                     const TriggeredEvent::FramesByCamera& post) {
    std::set<const FrameWithInfo*> dispatched;  // one id per event on a frame
    std::set<int> cameras;
    for (const auto* part : {&pre, &post}) {
        for (const auto& entry : *part) {
            cameras.insert(entry.first);
        }
    }
    for (const int camera : cameras) {
        for (const auto* part : {&pre, &post}) {
            const auto byGuid = part->find(camera);
            if (byGuid == part->end()) {
                continue;
            }
            for (const auto& [guid, frame] : byGuid->second) {
                if (dispatched.insert(frame.get()).second) {
                    claimOrCount(event, camera, frame);
                }
            }
        }
    }
}

// Ends in one of three ways. The frame is counted now, or pushed into the networks, or left to
// come back carrying this event's id.
void TriggeredEventBuilder::claimOrCount(TriggeredEvent& event, int camera, const FramePtr& frame) {
    const long eventId = static_cast<long>(event.id);
    const char* guid = frame->frame->guid.c_str();
    // Appended before the status is read: see countReturned.
    frame->triggerIds.push_back(event.trigger.triggerId);
    if (frame->status.load() == FrameWithInfo::Processed) {
        ILog::Debug("event: %lli, Frame guid: %s goto update", static_cast<long long>(eventId), guid);
        event.update(frame);
        return;
    }
    const auto queue = claimQueues_.find(camera);
    if (queue == claimQueues_.end() || !queue->second) {
        // No way through the networks for this camera: the frame counts as it is.
        event.update(frame);
        return;
    }
    ILog::Debug("event: %lli, Frame guid: %s goto pipeline", static_cast<long long>(eventId), guid);
    auto expected = FrameWithInfo::NoProcessed;
    // The exchange lets exactly one trigger push a given frame. Later triggers find it InProccess,
    // and their ids, already appended, ride back with it.
    if (frame->status.compare_exchange_strong(expected, FrameWithInfo::InProccess)) {
        // No lock is held here: the push may wait for the networks, which wait for the worker.
        ctx.frameQueued();
        queue->second->push(frame);
    } else if (expected == FrameWithInfo::Processed) {
        // It came back meanwhile; the worker may have counted it too, which counts once.
        event.update(frame);
    }
    // Otherwise it is on its way through the networks and comes back carrying this id.
}

// Returns a shared copy, so the caller keeps using the event after the lock is released.
std::shared_ptr<TriggeredEvent> TriggeredEventBuilder::find(int64_t triggerId) const {
    std::lock_guard<std::mutex> lock(eventHistoryMutex);
    const auto found = eventHistory.find(triggerId);
    return found == eventHistory.end() ? nullptr : found->second;
}

void TriggeredEventBuilder::completeIfDue(const std::shared_ptr<TriggeredEvent>& event) {
    if (auto collected = event->claimReport()) {
        finish(event, *collected);
    }
}

// A failing report is logged and the event is still erased. Without that, its trigger id would
// stay blocked for duplicates.
void TriggeredEventBuilder::finish(const std::shared_ptr<TriggeredEvent>& event,
                                   const TriggeredEvent::Collected& collected) {
    std::string failure;
    try {
        report(collected);
    } catch (const std::exception& e) {
        failure = std::string("exception: ") + e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    erase(event);
    if (!failure.empty()) {
        ILog::Error("%s: report of event %ld by trigger %ld failed, event dropped: %s", name.c_str(),
                    static_cast<long>(collected.id), static_cast<long>(collected.trigger.triggerId),
                    failure.c_str());
    }
}

// Assembles the report from the collection and posts it with an empty second member. Only then
// does it record the statistics.
void TriggeredEventBuilder::report(const TriggeredEvent::Collected& collected) {
    const long triggerId = static_cast<long>(collected.trigger.triggerId);
    TriggeredReport::Result result = TriggeredReport(*this, settings).assemble(collected);
    ILog::Debug("%s: Report: event: %li. Send report, LP: %s", name.c_str(), triggerId,
                result.plateList.c_str());
    post(QEVAPair(std::make_unique<QEVAEvent>(std::move(result.event)), nullptr));
    ILog::Debug("%s: Report: event: %li. Finish report", name.c_str(), triggerId);
    // Taken as getTs() minus the trigger's timestamp, so both must be on one clock.
    result.stat.durationMs = CommonUtils::getTs() - collected.trigger.triggerTimestamp;
    statistics.update(result.stat);
}

void TriggeredEventBuilder::erase(const std::shared_ptr<TriggeredEvent>& event) {
    std::lock_guard<std::mutex> lock(eventHistoryMutex);
    // Checks identity: the id may by now belong to a newer event.
    const auto held = eventHistory.find(event->trigger.triggerId);
    // A later event under the same id is not this one.
    if (held != eventHistory.end() && held->second == event) {
        eventHistory.erase(held);
    }
}

// Without frames, only idle() and trigger() drive the return bound.
void TriggeredEventBuilder::idle(std::chrono::milliseconds) {
    reapOverdue();
}

// Closing the rings lets collections waiting for more frames end at once with what they have.
void TriggeredEventBuilder::endInput() {
    for (auto& [camera, ring] : buffer) {
        ring.close();
    }
}

void TriggeredEventBuilder::flush() {
    // time_point::max() makes every event overdue. Each one still waiting for frames is reported
    // with the frames it has.
    reportOverdue(TriggeredEvent::Clock::time_point::max(), "had not come back when the input ended");
}

void TriggeredEventBuilder::reapOverdue() {
    // For example, a returnBound of 2000 gives "did not come back within 2000 ms".
    const std::string why = "did not come back within " + std::to_string(timing_.returnBound.count()) + " ms";
    reportOverdue(timing_.now(), why.c_str());
}

void TriggeredEventBuilder::reportOverdue(TriggeredEvent::Clock::time_point now, const char* why) {
    std::vector<std::shared_ptr<TriggeredEvent>> held;
    {
        // The events are copied under the lock and handled outside it, because finish() calls
        // erase(), which takes the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(eventHistoryMutex);
        for (const auto& entry : eventHistory) {
            held.push_back(entry.second);
        }
    }
    for (const auto& event : held) {
        uint64_t missing = 0;
        if (auto collected = event->claimOverdue(now, missing)) {
            ILog::Warning(
                "%s: event %ld by trigger %ld: %ld frame(s) sent through the networks %s; reported "
                "without them",
                name.c_str(), static_cast<long>(event->id), static_cast<long>(event->trigger.triggerId),
                static_cast<long>(missing), why);
            finish(event, *collected);
        }
    }
}

void TriggeredEventBuilder::dropPending() {
    std::map<int64_t, std::shared_ptr<TriggeredEvent>> pending;
    {
        std::lock_guard<std::mutex> lock(eventHistoryMutex);
        // The swap empties eventHistory in one step, so no thread finds these events afterwards.
        pending.swap(eventHistory);
    }
    long dropped = 0;
    for (const auto& entry : pending) {
        // Only events for which drop() returns true are counted as lost.
        dropped += entry.second->drop() ? 1 : 0;
    }
    if (dropped > 0) {
        // Only a drain cut short leaves any: each is a trigger whose event is lost.
        ctx.triggerStats.droppedAtStop += dropped;
        ILog::Warning("%s: %ld pending trigger event(s) dropped at the stop", name.c_str(), dropped);
    }
}

void TriggeredEventBuilder::poisonRings() {
    for (auto& entry : buffer) {
        entry.second.poison();
    }
}

std::string TriggeredEventBuilder::getStatString() const {
    return "AvgLatency = " + std::to_string(statistics.avgLatency()) + " ms";
}

json TriggeredEventBuilder::getStatistics() const {
    return statistics.get();
}

size_t TriggeredEventBuilder::heldEvents() const {
    std::lock_guard<std::mutex> lock(eventHistoryMutex);
    return eventHistory.size();
}

std::shared_ptr<TriggeredEvent> TriggeredEventBuilder::heldEvent(int64_t triggerId) const {
    return find(triggerId);
}

// For tests: null for a camera with no ring. A map node keeps its address, so the pointer stays
// valid while the ring is not erased.
TriggeredEventBuilder::Buffer* TriggeredEventBuilder::frameRing(int cameraId) {
    const auto ring = buffer.find(cameraId);
    return ring == buffer.end() ? nullptr : &ring->second;
}

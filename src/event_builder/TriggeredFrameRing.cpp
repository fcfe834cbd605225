/*
 * Collects, for a trigger time, the frames of one camera's ring just before that time and from it
 * on, waiting under the ring's lock for the worker's pushes while the needed frames have not
 * arrived. getPrePost clamps the counts and gives up at once on hopeless requests. findStartFrame
 * then walks from the oldest frame, keeping the frames it passes in the walk's bounded pre ring,
 * and collectPost takes frames from the start frame on. Every wait goes through waitForPush, which
 * releases the lock until a push, a poison, close() or its deadline. Results are keyed by frame
 * guid, so a repeated guid keeps its first frame.
 */
#include "src/event_builder/TriggeredFrameRing.h"

#include <algorithm>
#include <utility>

#include "qo_common/logger/log.h"
#include "qo_common/utils/CommonUtils.h"

// State of one collection that lives across its waits; preRing has capacity `pre`, so after the
// walk it holds only the last `pre` frames passed over.
struct TriggeredFrameRing::Walk {
    int64_t ts = 0;
    int pre = 0;
    int post = 0;
    int srcId = 0;
    int64_t triggerId = 0;
    const char* stage = "";
    limited_queue<FramePtr> preRing;  // the last `pre` frames passed over
    Frames result;
};

TriggeredFrameRing::TriggeredFrameRing(uint64_t capacity) : TriggeredFrameRing(capacity, Limits{}) {}

TriggeredFrameRing::TriggeredFrameRing(uint64_t capacity, Limits limits)
    : limited_queue<FramePtr>(capacity), limits_(limits) {}

TriggeredFrameRing::Frames TriggeredFrameRing::getPrePost(int64_t ts, int pre, int post, int srcId,
                                                          int64_t triggerId, const char* stage) {
    // Camera settings: a negative one collects nothing, and none may make a collection unbounded.
    pre = std::clamp(pre, 0, kMaxCollected);
    post = std::clamp(post, 0, kMaxCollected);
    // The walk is built before the lock is taken; everything after this reads the ring under
    // `_mutex`.
    Walk walk{ts, pre, post, srcId, triggerId, stage, limited_queue<FramePtr>(static_cast<uint64_t>(pre)),
              {}};
    Lock lock(_mutex);
    if (_is_poisoned || (pre == 0 && post == 0)) {
        return {};
    }
    const int64_t now = CommonUtils::getTs();
    // Example: with the default 5000 ms horizon, a trigger 8000 ms ahead of the clock returns
    // empty without waiting.
    if (ts - now > limits_.futureHorizon.count()) {
        logTimeout(walk, "search_start_frame");
        return {};
    }
    if (_queue.empty()) {
        if (now - ts > limits_.staleEmpty.count()) {
            logTimeout(walk, "empty_stale");
            return {};
        }
        // The current `_counter` is the pushes seen so far, so any single push ends this wait.
        waitForPush(lock, _counter, Clock::now() + limits_.frameWait);
        if (_is_poisoned) {
            return {};
        }
        if (_queue.empty()) {
            logTimeout(walk, "empty_after_wait");
            return {};
        }
    }
    // The ring has already overwritten the frames around `ts`, so neither the pre frames nor a
    // correct start frame can be found.
    if (ts < oldestTs()) {
        ILog::Warning(
            "Buffer: There are no data in the buffer during this interval. stage=%s triggerId=%li srcId=%i "
            "oldestTs=%li ts=%li",
            stage, static_cast<long>(triggerId), srcId, static_cast<long>(oldestTs()), static_cast<long>(ts));
        return {};
    }
    // The walk starts at the oldest frame and the same iterator is carried through the search and
    // the post walk.
    iterator position = begin();
    if (!findStartFrame(lock, walk, position)) {
        // A timeout or poison ends the search empty; only a closed, unpoisoned ring keeps the
        // frames found before the missing start frame.
        if (!closed_ || _is_poisoned) {
            return {};
        }
        // The start frame will never come: the event is completed with the frames before it.
        for (const auto& frame : walk.preRing.poison()) {
            walk.result.emplace(frame->frame->guid, frame);
        }
        return std::move(walk.result);
    }
    ILog::Debug("Buffer: Found start frame: timastamp delta = %li",
                static_cast<long>((*position)->frame->timestamp - ts));
    ILog::Debug("Buffer: pre buffer size = %li", static_cast<long>(walk.preRing.size()));
    // Pre frames go in before the post frames, so on a guid clash the pre frame stays.
    for (const auto& frame : walk.preRing.poison()) {
        walk.result.emplace(frame->frame->guid, frame);
    }
    // collectPost starts at the start frame itself, which counts as the first of the `post`
    // frames.
    collectPost(lock, walk, position);
    return std::move(walk.result);
}

void TriggeredFrameRing::close() {
    {
        Lock lock(_mutex);
        closed_ = true;
    }
    // Notified after the lock is released; waiting walks see `closed_` in their wait predicate and
    // end.
    _not_empty.notify_all();
}

bool TriggeredFrameRing::waitForPush(Lock& lock, uint64_t seen, Clock::time_point deadline) {
    // Counted before the wait, so a feeder that watches waitsBegun() knows a walk is about to wait
    // and can push into it.
    ++waitsBegun_;
    _not_empty.wait_until(lock, deadline, [&] { return _counter != seen || _is_poisoned || closed_; });
    // A close or a poison without a new push returns false, which ends the walk.
    return _counter != seen && !_is_poisoned;
}

bool TriggeredFrameRing::findStartFrame(Lock& lock, Walk& walk, iterator& position) {
    // However many frames keep arriving, the search ends one frame wait after the clock has
    // passed the trigger time.
    const int64_t ahead = std::max<int64_t>(walk.ts - CommonUtils::getTs(), 0);
    // Example: a trigger 2000 ms ahead with a 10000 ms frame wait lets the search run at most 12 s
    // from now.
    const auto deadline = Clock::now() + std::chrono::milliseconds(ahead) + limits_.frameWait;
    for (;;) {
        // Each pass resumes at `position`, so frames already passed over are not pushed into the
        // pre ring twice.
        for (; !position.atEnd(); ++position) {
            const FramePtr& frame = *position;
            if (frame->frame->timestamp >= walk.ts) {
                return true;
            }
            walk.preRing.push(frame);
        }
        // One wait never exceeds a frame wait nor runs past the search's overall deadline.
        const auto waitEnd = std::min(Clock::now() + limits_.frameWait, deadline);
        if (!waitForPush(lock, _counter, waitEnd)) {
            // Poison and close end the search on purpose and are not logged as timeouts.
            if (!_is_poisoned && !closed_) {
                logTimeout(walk, "search_start_frame");
            }
            return false;
        }
    }
}

void TriggeredFrameRing::collectPost(Lock& lock, Walk& walk, iterator& position) {
    int taken = 0;
    while (taken < walk.post) {
        for (; taken < walk.post && !position.atEnd(); ++position, ++taken) {
            const FramePtr& frame = *position;
            walk.result.emplace(frame->frame->guid, frame);
        }
        if (taken >= walk.post) {
            return;
        }
        // Each missing frame gets its own frame wait: with `post` 3 and two frames present, the
        // third is waited for up to 10000 ms.
        if (!waitForPush(lock, _counter, Clock::now() + limits_.frameWait)) {
            if (!_is_poisoned && !closed_) {
                logTimeout(walk, "collect_post_frames");
            }
            return;
        }
    }
}

void TriggeredFrameRing::logTimeout(const Walk& walk, const char* reason) {
    ILog::Warning(
        "Buffer: Timeout. stage=%s reason=%s triggerId=%li srcId=%i ts=%li pre=%i post=%i qsize=%ld "
        "oldestTs=%li "
        "newestTs=%li",
        walk.stage, reason, static_cast<long>(walk.triggerId), walk.srcId, static_cast<long>(walk.ts),
        walk.pre, walk.post, static_cast<long>(_queue.size()), static_cast<long>(oldestTs()),
        static_cast<long>(newestTs()));
}

// 0 for an empty ring; the log line reports it as is.
int64_t TriggeredFrameRing::oldestTs() {
    return _queue.empty() ? 0 : (*this)[0]->frame->timestamp;
}

int64_t TriggeredFrameRing::newestTs() {
    return _queue.empty() ? 0 : (*this)[_queue.size() - 1]->frame->timestamp;
}

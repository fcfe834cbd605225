/*
 * Wraps a bounded frame queue with counters and running means of the gap between pushed frame
 * timestamps and of reported processing time. When a pop leaves the queue at least half full while
 * processing runs slower than frames arrive, the popped frame is marked to skip; triggered mode
 * instead clears any skip mark, and producerWaits turns marking off. Poison frames pass through
 * unmarked and feed no statistics. The means and their started flags share statsMutex_.
 */
#include "qo_common/utils/balance_queue.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "qo_common/utils/CommonUtils.h"

namespace {

double runningMean(double mean, bool& started, double sample) {
    if (!started) {
        started = true;
        return sample;
    }
    // The first sample sets the mean; later ones weigh one tenth: mean 20 and sample 30 give 21.
    return (mean * 9.0 + sample) / 10.0;
}

}  // namespace

uint64_t balance_queue::checkedCapacity(uint64_t capacity) {
    if (capacity == 0) {
        throw std::invalid_argument("balance_queue: capacity must be at least 1");
    }
    return capacity;
}

balance_queue::balance_queue(uint64_t capacity, bool triggered, bool producerWaits)
    : queue_(checkedCapacity(capacity)), triggered_(triggered), producerWaits_(producerWaits) {}

void balance_queue::push(const FrameWithInfoPtr& frame) {
    if (frame && frame->frame && !frame->poison) {
        noteInterval(frame->frame->timestamp);
    }
    queue_.push(frame);
    ++pushed_;
}

FrameWithInfoPtr balance_queue::pop() {
    FrameWithInfoPtr frame = queue_.pop();
    ++popped_;
    if (!frame || frame->poison) {
        return frame;
    }
    if (triggered_) {
        if (frame->skip) {
            frame->skip = false;
        }
    } else if (!producerWaits_ && shouldSkip(queue_.size())) {
        frame->skip = true;
        ++skipped_;
    }
    return frame;
}

void balance_queue::reportProcessTime(double ms) {
    // Negative, NaN or infinite times are dropped so they cannot spoil the mean.
    if (!std::isfinite(ms) || ms < 0.0) {
        return;
    }
    std::lock_guard<std::mutex> lock(statsMutex_);
    meanProcessMs_ = runningMean(meanProcessMs_, haveProcess_, ms);
}

std::string balance_queue::getStat() const {
    double process = 0.0;
    double interval = 0.0;
    {
        std::lock_guard<std::mutex> lock(statsMutex_);
        process = meanProcessMs_;
        interval = meanIntervalMs_;
    }
    return "size " + std::to_string(size()) + "/" + std::to_string(capacity()) + ", pushed " +
           std::to_string(pushed_.load()) + ", popped " + std::to_string(popped_.load()) + ", skipped " +
           std::to_string(skipped_.load()) + ", process " + CommonUtils::formatDouble(process, 1) +
           " ms, interval " + CommonUtils::formatDouble(interval, 1) + " ms";
}

void balance_queue::poison(const FrameWithInfoPtr& frame) {
    queue_.poison(frame);
}

void balance_queue::noteInterval(int64_t timestamp) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    // A timestamp equal to or below the last adds no interval but still becomes the new reference.
    if (haveLastTs_ && timestamp > lastPushTs_) {
        meanIntervalMs_ =
            runningMean(meanIntervalMs_, haveInterval_, static_cast<double>(timestamp - lastPushTs_));
    }
    haveLastTs_ = true;
    lastPushTs_ = timestamp;
}

bool balance_queue::shouldSkip(uint64_t waiting) const {
    // Half the capacity, at least 1: capacity 1 counts any waiting frame, capacity 5 needs 2.
    if (waiting < std::max<uint64_t>(1, capacity() / 2)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(statsMutex_);
    return haveProcess_ && haveInterval_ && meanProcessMs_ > meanIntervalMs_;
}

#include "src/loaders/PosterEventQueue.h"

#include <utility>

#include "qo_common/logger/log.h"
#include "src/loaders/EventLabel.h"

PosterEventQueue::PosterEventQueue(std::string poster, uint64_t capacity)
    : blocking_queue<QEVAPair>(capacity), poster_(std::move(poster)) {}

void PosterEventQueue::push(const QEVAPair& pair) {
    if (!pair.poison) {
        ++accepted_;
    }
    blocking_queue<QEVAPair>::push(pair);
}

std::vector<QEVAPair> PosterEventQueue::poison(const QEVAPair& item) {
    poisonBehindQueued(item);
    return {};
}

void PosterEventQueue::countDropsIn(std::shared_ptr<QEVAEventPoster> poster) {
    std::lock_guard<std::mutex> guard(counterMutex_);
    counter_ = std::move(poster);
}

void PosterEventQueue::finished(const QEVAPair& pair) {
    if (!pair.poison) {
        ++finished_;
    }
}

uint64_t PosterEventQueue::unfinished() const {
    // Finished first: every pair finished was accepted before, so the difference is never negative.
    const uint64_t done = finished_.load();
    return accepted_.load() - done;
}

void PosterEventQueue::dropped(const QEVAPair& pair) {
    finished(pair);
    if (pair.poison || !pair.event) {
        return;
    }
    // A lost event: a trigger or a report that got past the stop's checks just before it.
    ILog::Warning("EventPoster %s: event %s (lane %s, plate %s) not delivered: the service is stopping",
                  poster_.c_str(), pair.event->guid.c_str(), pair.event->laneName.c_str(),
                  ek::firstPlateOf(*pair.event).c_str());
    std::shared_ptr<QEVAEventPoster> counter;
    {
        std::lock_guard<std::mutex> guard(counterMutex_);
        counter = counter_;
    }
    if (counter) {
        counter->countDropped();
    }
}

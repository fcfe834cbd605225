#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qo_common/event_poster/QEVAEventPoster.h"
#include "qo_common/event_poster/QEVAPair.h"
#include "qo_common/utils/blocking_queue.h"

// The event queue of a poster with a thread. Poisoning keeps the pairs already queued, so the
// poster thread still spools them before it ends; a pair pushed after the poisoning (by the stop or
// by the end of a drain) is not delivered: it is logged as a Warning by guid, lane and first plate
// and counted under the poster's "dropped".
//
// It also counts the pairs that are queued or in the poster thread's hands: a pair the thread has
// popped is not yet spooled until the thread calls `finished`, so a drain that sees an empty queue
// still waits for it.
class PosterEventQueue : public blocking_queue<QEVAPair> {
  public:
    PosterEventQueue(std::string poster, uint64_t capacity);

    // Counted before it is stored, so no pair is ever queued or popped without being counted.
    void push(const QEVAPair& pair) override;
    // Returns nothing: no pair is taken out.
    std::vector<QEVAPair> poison(const QEVAPair& item) override;

    // The poster whose "dropped" counts the pairs this queue refuses; none: they are only logged.
    void countDropsIn(std::shared_ptr<QEVAEventPoster> poster);
    // The poster thread is done with a pair it popped (spooled, dropped or failed).
    void finished(const QEVAPair& pair);
    // Pairs pushed and not yet finished (the poison pair is not counted).
    uint64_t unfinished() const;

  protected:
    void dropped(const QEVAPair& pair) override;

  private:
    std::string poster_;
    std::atomic<uint64_t> accepted_{0};
    std::atomic<uint64_t> finished_{0};
    std::mutex counterMutex_;  // guards counter_: set by the loader, read by whoever pushes
    std::shared_ptr<QEVAEventPoster> counter_;
};

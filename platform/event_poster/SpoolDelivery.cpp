/*
 * Runs one poster's delivery thread. `run` waits on `wake_` until a stop, a `wake` call or a
 * non-empty spool, then `deliverOldest` takes the first entry, and `deliver` reads it, sends it
 * and removes, retries or refuses it. The pause before a retry comes from `nextPauseMs_`, which
 * doubles on each failure up to `backoff_.maxMs` and goes back to `firstMs` after a 2xx. `mutex_`
 * guards `stopping_` and `pending_`, which `wake` and `stop` share with the thread. Each
 * `startSending` is matched by `doneSending` before the thread pauses.
 */
#include "platform/event_poster/SpoolDelivery.h"

#include <algorithm>
#include <exception>

#include "qo_common/logger/log.h"
#include "qo_common/utils/CommonUtils.h"
#include "qo_common/utils/UriMask.h"

namespace {

// Enough of a refusal's answer for a person to see why, without flooding the log.
constexpr size_t kAnswerLogged = 200;

// Status 0 is a transport failure with no answer, whose text is in `result.error`. It, any 5xx,
// 408 and 429 keep the request first in line for another try.
bool retryable(const SendResult& r) {
    return r.status == 0 || r.status >= 500 || r.status == 408 || r.status == 429;
}

// Cuts the answer to kAnswerLogged bytes and turns each control byte, such as a newline, into a
// space, so one answer stays on one log line.
std::string printable(const std::string& text) {
    std::string out = text.substr(0, kAnswerLogged);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20) {
            c = ' ';
        }
    }
    return out;
}

// A log line must not fail for an event whose names hold a stray '%'; they are passed as arguments.
template <typename... Args>
void logSafely(int level, const char* format, Args... args) {
    // Any level other than Error or Warning is logged as Info.
    try {
        if (level == ILog::LevelError) {
            ILog::Error(format, args...);
        } else if (level == ILog::LevelWarning) {
            ILog::Warning(format, args...);
        } else {
            ILog::Info(format, args...);
        }
    } catch (...) {
        // The logger itself failed; there is nowhere left to report to.
    }
}

}  // namespace

SpoolDelivery::SpoolDelivery(std::string poster, EventSpool& spool, RequestSender& sender, Counters& counters,
                             Backoff backoff, std::string url)
    : poster_(std::move(poster)),
      spool_(spool),
      sender_(sender),
      counters_(counters),
      backoff_(backoff),
      url_(std::move(url)),
      nextPauseMs_(backoff.firstMs) {
    // Started in the body, after every member has been initialised, since the thread may run at
    // once and reads them.
    thread_ = std::thread([this] { run(); });
}

SpoolDelivery::~SpoolDelivery() {
    stop();
}

void SpoolDelivery::logDrop(const std::string& poster, const EventSpool::Drop& drop) {
    const auto& n = drop.names;
    // With no guid to name the event, the spool file's path identifies what was lost.
    if (n.guid.empty()) {
        logSafely(ILog::LevelError, "EventPoster %s: dropped spool file %s: %s", poster.c_str(),
                  drop.file.string().c_str(), drop.reason.c_str());
        return;
    }
    logSafely(ILog::LevelError, "EventPoster %s: dropped event %s (lane %s, plate %s): %s", poster.c_str(),
              n.guid.c_str(), n.lane.c_str(), n.plate.c_str(), drop.reason.c_str());
}

void SpoolDelivery::wake() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        pending_ = true;
    }
    // `pending_` makes sure a wake that comes during a send sends `run` round its loop once more.
    wake_.notify_all();
}

void SpoolDelivery::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Aborted after `stopping_` is set, so the interrupted send returns early and `deliver` sees
    // `stopping()` and leaves the request spooled. On a second call the thread is no longer
    // joinable and nothing more happens.
    sender_.abort();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Waits `ms` or until stopped; false when stopped.
bool SpoolDelivery::pause(int64_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // With a predicate, `wait_for` returns true only when `stopping_` became set. A `wake()` does
    // not end the pause, because `pending_` is not in the predicate.
    return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

bool SpoolDelivery::stopping() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stopping_;
}

int64_t SpoolDelivery::nextPause() {
    const int64_t wait = nextPauseMs_;
    // With firstMs 1000 and maxMs 30000, successive calls return 1000, 2000, 4000, 8000, 16000,
    // then 30000 every time, since 32000 is capped.
    nextPauseMs_ = std::min(nextPauseMs_ * 2, backoff_.maxMs);
    return wait;
}

void SpoolDelivery::run() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The spool count also wakes the thread for requests left by an earlier run, and keeps
            // it going straight to the next entry after a retry's pause.
            wake_.wait(lock, [this] { return stopping_ || pending_ || spool_.count() > 0; });
            if (stopping_) {
                return;
            }
            // Cleared before delivering, so a `wake()` during the send sets it again.
            pending_ = false;
        }
        try {
            deliverOldest();
        } catch (const std::exception& e) {
            // A file that cannot be read now (descriptors, I/O) stays first in line for a later try.
            const int64_t wait = nextPause();
            // A read error takes the same doubling pause as a retryable answer, so repeated
            // failures slow to maxMs.
            logSafely(ILog::LevelError, "EventPoster %s: delivery failed: %s; next try in %ld ms",
                      poster_.c_str(), e.what(), static_cast<long>(wait));
            if (!pause(wait)) {
                return;
            }
        }
    }
}

void SpoolDelivery::deliverOldest() {
    // An empty result means there is no entry to send, and `run` waits again.
    const auto entry = spool_.startSending();
    if (!entry) {
        return;
    }
    int64_t wait = 0;
    try {
        wait = deliver(*entry);
    } catch (...) {
        // `doneSending` must follow every `startSending`, also when `deliver` throws, before the
        // exception reaches `run`'s pause.
        spool_.doneSending();
        throw;
    }
    // Only while it is on the wire: waiting for its next try, it may give way like any other.
    spool_.doneSending();
    if (wait > 0) {
        // A stop during this pause is seen by `run`'s next wait, which returns at once.
        pause(wait);
    }
}

int64_t SpoolDelivery::deliver(const EventSpool::Entry& entry) {
    SpooledRequest request;
    try {
        // Any exception other than MalformedSpoolFile passes up to `run`, and the file stays first
        // in line.
        request = spool_.read(entry);
    } catch (const MalformedSpoolFile& e) {
        const EventSpool::Names names = EventSpool::namesOf(entry.file);
        // Counted and logged only when this call reports that it removed the entry.
        if (spool_.remove(entry.seq)) {
            ++counters_.dropped;
            logDrop(poster_, {entry.file, names, std::string("unreadable spool file: ") + e.what()});
        }
        return 0;
    }
    if (!url_.empty()) {
        request.url = url_;
    }
    // A new seq at the head resets the count, so the logged try number belongs to one event across
    // its pauses.
    if (triesSeq_ != entry.seq) {
        triesSeq_ = entry.seq;
        tries_ = 0;
    }
    ++tries_;
    const SendResult result = sender_.send(request);
    // An answer that came as the stop began still counts: the server has the event.
    if (result.status >= 200 && result.status <= 299) {
        spool_.remove(entry.seq);
        ++counters_.delivered;
        // A success resets the backoff, so the next failure waits firstMs again.
        nextPauseMs_ = backoff_.firstMs;
        logSafely(ILog::LevelInfo, "EventPoster %s: delivered event %s after %d tries, age %ld ms",
                  poster_.c_str(), request.guid.c_str(), tries_,
                  static_cast<long>(CommonUtils::getTs() - entry.spooledAt));
        return 0;
    }
    // Checked after the 2xx case: a send cut short by `stop`'s abort would otherwise be counted
    // and logged as a failure.
    if (stopping()) {
        return 0;  // abandoned: it stays spooled for the next run
    }
    if (retryable(result)) {
        ++counters_.retried;
        // A transport error names the URL, which may carry credentials.
        const std::string reason =
            result.status == 0 ? UriMask::hideCredentials(result.error)
                               : "HTTP " + std::to_string(result.status) + " " + printable(result.answer);
        const int64_t wait = nextPause();
        logSafely(ILog::LevelWarning,
                  "EventPoster %s: event %s not delivered (try %d): %s; next try in %ld ms", poster_.c_str(),
                  request.guid.c_str(), tries_, reason.c_str(), static_cast<long>(wait));
        return wait;
    }
    // Any other status, such as 400 or 404, is final for this request.
    refuse(entry, request, result);
    return 0;
}

void SpoolDelivery::refuse(const EventSpool::Entry& entry, const SpooledRequest& request,
                           const SendResult& result) {
    // `wasSpooled` false means the entry was no longer in the spool, so nothing is counted or
    // logged.
    const EventSpool::Refusal refusal = spool_.refuse(entry.seq);
    if (!refusal.wasSpooled) {
        return;
    }
    ++counters_.refused;
    logSafely(ILog::LevelError, "EventPoster %s: event %s refused (lane %s, plate %s): HTTP %ld: %s",
              poster_.c_str(), request.guid.c_str(), request.lane.c_str(), request.plate.c_str(),
              result.status, printable(result.answer).c_str());
    // An empty `keptAs` means the request could not be kept aside, so it is also counted as
    // dropped, with `refusal.problem` as the reason.
    if (refusal.keptAs.empty()) {
        ++counters_.dropped;
        logDrop(poster_, {entry.file,
                          {request.guid, request.lane, request.plate},
                          "refused and not kept: " + refusal.problem});
    }
}

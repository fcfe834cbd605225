#include "src/SignalStop.h"

#include <pthread.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "qo_common/logger/log.h"

namespace ek {

SignalStop::SignalStop() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    const int failed = pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    if (failed != 0) {
        throw std::runtime_error(std::string("cannot block SIGTERM and SIGINT: ") + std::strerror(failed));
    }
}

SignalStop::~SignalStop() {
    // The signals stay blocked: the process may still take milliseconds (far more under a
    // sanitizer) to end after this, and an unblocked SIGTERM would end it with the signal's status.
    stop();
}

void SignalStop::start(std::function<void(int)> onStop) {
    onStop_ = std::move(onStop);
    watcher_ = std::thread([this] { watch(); });
}

void SignalStop::stop() {
    if (!watcher_.joinable()) {
        return;
    }
    closing_ = true;
    // Directed at the watcher, which has the signal blocked: sigwait takes it even when the
    // watcher reaches sigwait only later.
    pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
}

void SignalStop::watch() {
    for (;;) {
        int signal = 0;
        if (sigwait(&signals_, &signal) != 0) {
            continue;
        }
        if (closing_) {
            return;
        }
        const char* name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
        try {
            onStop_(signal);
        } catch (const std::exception& e) {
            ILog::Error("stop on %s failed: %s", name, e.what());
        }
    }
}

}  // namespace ek

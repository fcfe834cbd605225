#include "src/SignalStop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace {

bool waitFor(const std::atomic<int>& value, int expected) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (value.load() != expected && std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return value.load() == expected;
}

// The signals go to the whole process; SignalStop is made before any other thread, as in main.
TEST(SignalStopTest, EverySignalReachesTheWatcherInTurn) {
    std::atomic<int> calls{0};
    std::atomic<int> lastSignal{0};
    {
        ek::SignalStop signals;
        signals.start([&](int signal) {
            lastSignal = signal;
            ++calls;
        });
        ::kill(::getpid(), SIGTERM);
        ASSERT_TRUE(waitFor(calls, 1));
        EXPECT_EQ(lastSignal.load(), SIGTERM);
        ::kill(::getpid(), SIGINT);
        ASSERT_TRUE(waitFor(calls, 2));  // a second signal may ask to stop at once
        EXPECT_EQ(lastSignal.load(), SIGINT);
    }
    EXPECT_EQ(calls.load(), 2);
}

bool blockedHere(int signal) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

// The watcher is gone, yet a late stop request must not end the process by its default action:
// both signals stay blocked, also in threads started afterwards, and wait as pending.
TEST(SignalStopTest, AfterTheWatcherEndsLateSignalsStayPending) {
    { ek::SignalStop signals; }
    for (const int signal : {SIGTERM, SIGINT}) {
        ASSERT_TRUE(blockedHere(signal)) << signal;  // else the kill below would end this test runner
        bool blockedInLaterThread = false;
        std::thread([&] { blockedInLaterThread = blockedHere(signal); }).join();
        EXPECT_TRUE(blockedInLaterThread) << signal;
        ::kill(::getpid(), signal);
        sigset_t pending;
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, signal), 1) << signal;
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        const timespec now{0, 0};
        EXPECT_EQ(sigtimedwait(&only, nullptr, &now), signal);
    }
}

TEST(SignalStopTest, ASignalBeforeStartIsTakenOnceTheWatcherRuns) {
    std::atomic<int> calls{0};
    ek::SignalStop signals;
    ::kill(::getpid(), SIGINT);  // blocked, so it waits
    signals.start([&](int signal) {
        EXPECT_EQ(signal, SIGINT);
        ++calls;
    });
    EXPECT_TRUE(waitFor(calls, 1));
}

TEST(SignalStopTest, StoppingWithoutASignalCallsNothing) {
    std::atomic<int> calls{0};
    ek::SignalStop signals;
    signals.start([&](int) { ++calls; });
    signals.stop();
    signals.stop();
    EXPECT_EQ(calls.load(), 0);
}

}  // namespace

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "platform/video/FrameThreads.h"

using ek::video::threadsFor;
using ek::video::threadsForFrame;
using ek::video::usableCores;

TEST(FrameThreads, OneThreadAQuarterMegapixelWithinTheCores) {
    struct Case {
        int width, height, cores, threads;
    };
    const Case cases[] = {
        {640, 360, 8, 1},        // a road camera's small stream: its own thread only
        {320, 240, 8, 1},        // smaller still: never below one
        {1280, 720, 8, 3},       // 0.92 MP
        {1920, 1080, 8, 7},      // 2.07 MP
        {3840, 2160, 8, 8},      // 8.3 MP: capped at the cores
        {3840, 2160, 4, 4},      // ... of this machine
        {1920, 1080, 0, 1},      // cores unknown: one
        {0, 0, 8, 8},            // size not known yet: every core
        {-5, 1080, 6, 6},        // nonsense size: likewise
        {65536, 65536, 8, 8},    // 4 G pixels does not overflow
        {1920, 1080, 32, 7},     // many cores: still sized by the frame
        {3840, 2160, 32, 16},    // 4K would take 31: capped at 16
        {0, 0, 32, 16},          // size not known yet: 16, not every core
        {65536, 65536, 64, 16},  // 16 whatever the frame and the cores
        {7680, 4320, 16, 16},    // 8K on exactly 16 cores
    };
    for (const Case& c : cases) {
        EXPECT_EQ(threadsForFrame(c.width, c.height, c.cores), c.threads)
            << c.width << "x" << c.height << " on " << c.cores << " cores";
    }
}

namespace {

// The CPUs this process may run on, in ascending order.
std::vector<int> allowedCpus() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    EXPECT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

struct Seen {
    int cores = -1;
    int threads = -1;
};

// usableCores and the open-size rule, seen from a thread of our own narrowed to `cpus`.
Seen seenOn(const std::vector<int>& cpus) {
    Seen seen;
    std::thread narrowed([&cpus, &seen] {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        for (int cpu : cpus) {
            CPU_SET(cpu, &mask);
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof(mask), &mask), 0);
        seen.cores = usableCores();
        seen.threads = threadsFor(0, 0, 0);
    });
    narrowed.join();
    return seen;
}

}  // namespace

TEST(FrameThreads, CountsTheCoresOfTheAffinityMaskNotOfTheMachine) {
    const std::vector<int> cpus = allowedCpus();
    ASSERT_FALSE(cpus.empty());
    EXPECT_EQ(usableCores(), static_cast<int>(cpus.size()));

    const Seen one = seenOn({cpus.front()});
    EXPECT_EQ(one.cores, 1);
    EXPECT_EQ(one.threads, 1);  // a stream of open size on one allowed core of a bigger machine
    if (cpus.size() >= 2) {
        const Seen two = seenOn({cpus[0], cpus[1]});
        EXPECT_EQ(two.cores, 2);
        EXPECT_EQ(two.threads, 2);
    }
}

TEST(FrameThreads, AConfiguredCountIsKept) {
    EXPECT_EQ(threadsFor(3, 3840, 2160), 3);
    EXPECT_EQ(threadsFor(24, 640, 360), 24);  // the operator's choice, above the rule's cap too
}

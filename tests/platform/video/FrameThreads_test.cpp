#include <gtest/gtest.h>

#include "platform/video/FrameThreads.h"

using ek::video::threadsForFrame;

TEST(FrameThreads, OneThreadAQuarterMegapixelWithinTheCores) {
    struct Case {
        int width, height, cores, threads;
    };
    const Case cases[] = {
        {640, 360, 8, 1},      // a road camera's small stream: its own thread only
        {320, 240, 8, 1},      // smaller still: never below one
        {1280, 720, 8, 3},     // 0.92 MP
        {1920, 1080, 8, 7},    // 2.07 MP
        {3840, 2160, 8, 8},    // 8.3 MP: capped at the cores
        {3840, 2160, 4, 4},    // ... of this machine
        {1920, 1080, 0, 1},    // cores unknown: one
        {0, 0, 8, 8},          // size not known yet: every core
        {-5, 1080, 6, 6},      // nonsense size: likewise
        {65536, 65536, 8, 8},  // 4 G pixels does not overflow
    };
    for (const Case& c : cases) {
        EXPECT_EQ(threadsForFrame(c.width, c.height, c.cores), c.threads)
            << c.width << "x" << c.height << " on " << c.cores << " cores";
    }
}

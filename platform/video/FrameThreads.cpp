/*
 * Chooses helper-thread counts for decoding and converting frames from the frame size and the
 * cores the process may run on.
 */
#include "FrameThreads.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace ek::video {

int threadsForFrame(int width, int height, int cores) {
    constexpr int64_t kPixelsAThread = 1 << 18;
    const int most = std::clamp(cores, 1, kMostFrameThreads);
    if (width <= 0 || height <= 0) {
        return most;
    }
    const int64_t pixels = static_cast<int64_t>(width) * height;
    // 1 << 18 is 262144 pixels: 1920x1080 has 2073600, giving 7 threads when at least 7 cores are
    // usable.
    return static_cast<int>(std::clamp<int64_t>(pixels / kPixelsAThread, 1, most));
}

int usableCores() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        return std::max(1, CPU_COUNT(&mask));
    }
    // A mask wider than cpu_set_t (over 1024 CPUs): the machine's count is the best left.
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int threadsFor(int configured, int width, int height) {
    if (configured > 0) {
        return configured;
    }
    return threadsForFrame(width, height, usableCores());
}

}  // namespace ek::video

#include "FrameThreads.h"

#include <algorithm>
#include <cstdint>
#include <thread>

namespace ek::video {

int threadsForFrame(int width, int height, int cores) {
    constexpr int64_t kPixelsAThread = 1 << 18;
    const int most = std::max(1, cores);
    if (width <= 0 || height <= 0) {
        return most;
    }
    const int64_t pixels = static_cast<int64_t>(width) * height;
    return static_cast<int>(std::clamp<int64_t>(pixels / kPixelsAThread, 1, most));
}

int threadsFor(int configured, int width, int height) {
    if (configured > 0) {
        return configured;
    }
    return threadsForFrame(width, height, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace ek::video

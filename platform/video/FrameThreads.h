#pragma once

namespace ek::video {

// FFmpeg's own automatic count stops here too, and it advises against more.
constexpr int kMostFrameThreads = 16;

// Helper threads for decoding or converting frames of this size when the configuration leaves it
// open: one per quarter megapixel, at least one and at most `cores` or kMostFrameThreads. A small
// frame is done sooner on its own thread than split, and with many cameras each one's extra threads
// only add wake-ups. A size not known yet (0) gets the most.
int threadsForFrame(int width, int height, int cores);

// The cores this process may run on (its affinity mask, which a container or taskset narrows),
// at least 1.
int usableCores();

// `configured` when positive, otherwise threadsForFrame on the usable cores.
int threadsFor(int configured, int width, int height);

}  // namespace ek::video

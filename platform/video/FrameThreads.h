#pragma once

namespace ek::video {

// Helper threads for decoding or converting frames of this size when the configuration leaves it
// open: one per quarter megapixel, at least one and at most `cores`. A small frame is done sooner
// on its own thread than split, and with many cameras each one's extra threads only add wake-ups.
// A size not known yet (0) gets every core.
int threadsForFrame(int width, int height, int cores);

// `configured` when positive, otherwise threadsForFrame on this machine's cores.
int threadsFor(int configured, int width, int height);

}  // namespace ek::video

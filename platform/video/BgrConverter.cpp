/*
 * Converts decoded FFmpeg frames into BGR24 cv::Mat images with swscale, keeping one scaler
 * context and rebuilding it only when a frame's width, height or pixel format differs from the
 * last built. Each image comes from an ImagePool; a reused AVFrame points at the image's memory
 * for one sws_scale_frame call and is unreferenced straight after, so the Mat stays the image's
 * owner.
 */
#include "BgrConverter.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <stdexcept>
#include <string>

#include "FFmpegError.h"
#include "FrameThreads.h"

namespace ek::video {

namespace {

std::string formatName(AVPixelFormat format) {
    const char* name = av_get_pix_fmt_name(format);
    return name != nullptr ? name : "unknown";
}

// 64 MiB, the size handed to the image pool.
constexpr size_t kPoolBytes = 64u << 20;

// The image stays owned by its cv::Mat; swscale only writes into it during the call.
void keepMat(void*, uint8_t*) {}

}  // namespace

BgrConverter::BgrConverter(int threads) : threads_(threads), target_(makeFrame()), pool_(kPoolBytes) {}

BgrConverter::~BgrConverter() {
    sws_freeContext(context_);
}

void BgrConverter::rebuild(int width, int height, AVPixelFormat format) {
    // sws_freeContext ignores null, so this also serves the first build.
    sws_freeContext(context_);
    context_ = sws_alloc_context();
    if (context_ == nullptr) {
        throw std::runtime_error("video: out of memory for a pixel converter");
    }
    av_opt_set_int(context_, "srcw", width, 0);
    av_opt_set_int(context_, "srch", height, 0);
    av_opt_set_int(context_, "src_format", format, 0);
    av_opt_set_int(context_, "dstw", width, 0);
    av_opt_set_int(context_, "dsth", height, 0);
    av_opt_set_int(context_, "dst_format", AV_PIX_FMT_BGR24, 0);
    av_opt_set_int(context_, "sws_flags", SWS_BILINEAR, 0);
    av_opt_set_int(context_, "threads", threadsFor(threads_, width, height), 0);
    if (sws_init_context(context_, nullptr, nullptr) < 0) {
        // Freed and nulled so the next convert retries the build instead of using a half-set
        // context.
        sws_freeContext(context_);
        context_ = nullptr;
        throw std::runtime_error("video: cannot convert pixel format " + formatName(format) + " to BGR");
    }
    width_ = width;
    height_ = height;
    format_ = format;
}

cv::Mat BgrConverter::convert(const AVFrame* frame) {
    const auto format = static_cast<AVPixelFormat>(frame->format);
    if (context_ == nullptr || frame->width != width_ || frame->height != height_ || format != format_) {
        rebuild(frame->width, frame->height, format);
    }
    cv::Mat image = pool_.take(frame->height, frame->width, CV_8UC3);
    AVFrame* target = target_.get();
    target->format = AV_PIX_FMT_BGR24;
    target->width = frame->width;
    target->height = frame->height;
    target->data[0] = image.data;
    target->linesize[0] = static_cast<int>(image.step[0]);
    // Wraps the Mat's memory with a no-op free, so sws_scale_frame writes into the image rather
    // than allocating a destination, and unreferencing never releases it.
    target->buf[0] = av_buffer_create(image.data, image.total() * image.elemSize(), keepMat, nullptr, 0);
    if (target->buf[0] == nullptr) {
        throw std::runtime_error("video: out of memory for a pixel converter");
    }
    const int ret = sws_scale_frame(context_, target, frame);
    // Unreferenced before the error check so the target keeps no pointer into the image on either
    // path.
    av_frame_unref(target);
    if (ret < 0) {
        throw std::runtime_error("video: converting " + formatName(format) +
                                 " to BGR failed: " + avErrorText(ret));
    }
    return image;
}

}  // namespace ek::video

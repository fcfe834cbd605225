/*
 * Exercises the video source that ek::createVideoSource builds for "file" and "network" settings:
 * decoded BGR frames, the end-of-stream and poison frames, stop and reopen, statistics, masking of
 * URI credentials, pacing, and the ring of encoded packets that recording keeps. The helpers in
 * the first anonymous namespace build settings, read frames until an empty image or a poison
 * frame, and collect frame timestamps. The helpers in the second write packets to an MP4 by stream
 * copy and count the frames decoded back from it. Each test calls open before getFrame; after
 * stop, getFrame gives poison until the next open.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "SilentServer.h"
#include "TestClips.h"
#include "qo_common/video/IVideoSource.h"
#include "qo_common/video/Packet.h"
#include "tests/support/CapturingLog.h"

namespace {

// Unpaced, so frames come as fast as they decode; the name "cam1" and id 7 are what the first test
// expects on every frame.
ek::VideoSourceSettings fileSettings(const std::string& uri) {
    ek::VideoSourceSettings s;
    s.name = "cam1";
    s.id = 7;
    s.uri = uri;
    s.type = "file";
    s.pacing = false;
    return s;
}

// The before and after spans are in milliseconds, as the ten-minute window of 600'000 in the
// reopen test shows; passing 0 for both leaves the ring at its own margin.
ek::VideoSourceSettings recordingSettings(const std::string& uri, int64_t before, int64_t after) {
    auto s = fileSettings(uri);
    s.recordEnable = true;
    s.recordTimeBeforeEvent = before;
    s.recordTimeAfterEvent = after;
    return s;
}

// Throwing instead of returning null makes an unknown type fail the test with a message rather
// than crash on the first dereference.
std::unique_ptr<ek::IVideoSource> make(const ek::VideoSourceSettings& s) {
    auto source = ek::createVideoSource(s);
    if (!source) {
        throw std::runtime_error("no source for type " + s.type);
    }
    return source;
}

// Frames holds only real images; the frame that ended the reading is kept apart so tests can check
// whether it was poison or the end of the stream.
struct Run {
    std::vector<FrameWithInfoPtr> frames;
    FrameWithInfoPtr last;  // the frame that ended the run
};

// Reads until the end of the stream or a poison frame.
Run readAll(ek::IVideoSource& source) {
    // The loop ends only on poison or an empty image, so a source that never sends either keeps
    // this reading forever.
    Run run;
    while (true) {
        auto f = source.getFrame();
        // An image with zero columns marks the end of the stream; poison marks a stop. Neither is
        // counted among the frames.
        if (f->poison || f->frame->image.cols == 0) {
            run.last = f;
            return run;
        }
        run.frames.push_back(f);
    }
}

std::vector<int64_t> timestamps(const Run& run) {
    std::vector<int64_t> ts;
    for (const auto& f : run.frames) {
        ts.push_back(f->frame->timestamp);
    }
    return ts;
}

// ASSERT_LT returns from this helper at the first pair out of order, so a broken clip reports one
// frame rather than every frame after it.
void expectStrictlyIncreasing(const std::vector<int64_t>& ts) {
    for (size_t i = 1; i < ts.size(); ++i) {
        ASSERT_LT(ts[i - 1], ts[i]) << "at frame " << i;
    }
}

// A missing file gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(FFmpegVideoSource, FileDeliversEveryFrameInBgrWithItsIdentity) {
    auto source = make(fileSettings(testclips::h264Mp4()));
    EXPECT_TRUE(source->isFile());
    source->open();
    EXPECT_TRUE(source->isOnline());
    const auto run = readAll(*source);

    // The clip holds 100 frames of 320x240; with 100 distinct guids in the set, no two frames
    // share one.
    ASSERT_EQ(run.frames.size(), 100u);
    std::set<std::string> guids;
    for (const auto& f : run.frames) {
        EXPECT_EQ(f->frame->image.cols, 320);
        EXPECT_EQ(f->frame->image.rows, 240);
        EXPECT_EQ(f->frame->image.type(), CV_8UC3);
        EXPECT_EQ(f->frame->cameraName, "cam1");
        EXPECT_EQ(f->frame->sourceId, 7);
        guids.insert(f->frame->guid);
    }
    EXPECT_EQ(guids.size(), 100u);
    expectStrictlyIncreasing(timestamps(run));
    // The end of the stream: an empty image, not poison, with a wall-clock time.
    EXPECT_FALSE(run.last->poison);
    // The end-of-stream frame carries a wall-clock time, so it is no earlier than the first
    // frame's.
    EXPECT_GE(run.last->frame->timestamp, run.frames.front()->frame->timestamp);
    EXPECT_FALSE(source->isOnline());
    // A further read after the end still gives an empty image rather than blocking or throwing.
    EXPECT_EQ(source->getFrame()->frame->image.cols, 0);
}

TEST(FFmpegVideoSource, FramesHeldByTheCallerAreNeverOverwritten) {
    // Image buffers are reused once released; frames still held must keep their pixels.
    auto source = make(fileSettings(testclips::h264Mp4()));
    source->open();
    const auto run = readAll(*source);
    auto fresh = make(fileSettings(testclips::h264Mp4()));
    fresh->open();
    for (size_t i = 0; i < 3; ++i) {
        // A second source decodes the same clip, so its first frames are the pixels the held
        // frames must still have; NORM_INF of 0 means no pixel differs at all.
        auto again = fresh->getFrame();
        EXPECT_EQ(cv::norm(run.frames[i]->frame->image, again->frame->image, cv::NORM_INF), 0.0)
            << "frame " << i;
    }
    // Distinct data pointers show that two held frames do not share one buffer.
    EXPECT_NE(run.frames[0]->frame->image.data, run.frames[1]->frame->image.data);
}

TEST(FFmpegVideoSource, FirstFrameShowsTheTestPattern) {
    // testsrc draws coloured bars; a wrong plane order or conversion gives grey or swapped colours.
    auto source = make(fileSettings(testclips::h264Mp4()));
    source->open();
    auto f = source->getFrame();
    ASSERT_EQ(f->frame->image.cols, 320);
    cv::Scalar mean = cv::mean(f->frame->image);
    // The sum of the three channel means must be above 100, which a mostly dark or empty image
    // fails.
    EXPECT_GT(mean[0] + mean[1] + mean[2], 100.0);
}

TEST(FFmpegVideoSource, EndOfStreamThenStopThenOpenReadsTheFileAgain) {
    auto source = make(fileSettings(testclips::h264Mp4()));
    source->open();
    const auto first = readAll(*source);
    source->stop();
    EXPECT_TRUE(source->getFrame()->poison);
    source->open();
    const auto second = readAll(*source);

    ASSERT_EQ(first.frames.size(), 100u);
    ASSERT_EQ(second.frames.size(), 100u);
    auto ts = timestamps(first);
    auto more = timestamps(second);
    ts.insert(ts.end(), more.begin(), more.end());
    // Joining both passes and checking strict order shows the reopened reading never stamps a
    // frame earlier than the first pass did.
    expectStrictlyIncreasing(ts);
    // The counters survive stop and open: one reconnect, and 200 frames decoded over both passes.
    EXPECT_EQ(source->getStatistics().at("reconnects"), 1);
    EXPECT_EQ(source->getStatistics().at("framesDecoded"), 200);
}

TEST(FFmpegVideoSource, StopIsIdempotentAndGivesPoisonUntilTheNextOpen) {
    auto source = make(fileSettings(testclips::h264Mp4()));
    source->open();
    ASSERT_EQ(source->getFrame()->frame->image.cols, 320);
    source->stop();
    source->stop();
    for (int i = 0; i < 3; ++i) {
        auto f = source->getFrame();
        EXPECT_TRUE(f->poison);
        ASSERT_TRUE(f->frame);
        // Poison still carries a frame with a positive timestamp, so callers may read its time.
        EXPECT_GT(f->frame->timestamp, 0);
    }
    EXPECT_FALSE(source->isOnline());
    source->open();
    EXPECT_EQ(source->getFrame()->frame->image.cols, 320);
}

TEST(FFmpegVideoSource, StopBeforeAnyOpenGivesPoison) {
    auto source = make(fileSettings(testclips::h264Mp4()));
    source->stop();
    EXPECT_TRUE(source->getFrame()->poison);
}

TEST(FFmpegVideoSource, MissingFileOpensToAnEndOfStream) {
    auto source = make(fileSettings("/nonexistent/clip.mp4"));
    // Opening a missing file does not throw; the failure shows up as an end of stream and a count
    // of one in failedOpens.
    source->open();
    auto f = source->getFrame();
    EXPECT_FALSE(f->poison);
    EXPECT_EQ(f->frame->image.cols, 0);
    EXPECT_FALSE(source->isOnline());
    EXPECT_EQ(source->getStatistics().at("failedOpens"), 1);
}

TEST(FFmpegVideoSource, PacedFileFollowsItsFrameRate) {
    auto s = fileSettings(testclips::h264Mp4Short());
    s.pacing = true;
    auto source = make(s);
    source->open();
    const auto ts = timestamps(readAll(*source));
    ASSERT_EQ(ts.size(), 25u);
    // Due times are anchored at the first frame; no frame is handed out before it is due.
    for (size_t i = 1; i < ts.size(); ++i) {
        // 25 frames 40 ms apart are due at 40*i ms after the first; the one millisecond allows for
        // rounding. For frame 10 the gap must be at least 399 ms.
        EXPECT_GE(ts[i] - ts[0], static_cast<int64_t>(40 * i) - 1) << "frame " << i;
    }
}

TEST(FFmpegVideoSource, StatisticsDescribeTheStream) {
    auto source = make(fileSettings(testclips::h264Mp4()));
    source->open();
    readAll(*source);
    const auto stats = source->getStatistics();
    // Every one of these eight keys must be present even after the stream has ended.
    for (const char* key :
         {"framesDecoded", "fps", "drops", "reconnects", "width", "height", "codec", "online"}) {
        EXPECT_TRUE(stats.contains(key)) << key;
    }
    EXPECT_EQ(stats.at("width"), 320);
    EXPECT_EQ(stats.at("height"), 240);
    EXPECT_EQ(stats.at("codec"), "h264");
    EXPECT_EQ(stats.at("drops"), 0);
    EXPECT_EQ(stats.at("online"), false);
    EXPECT_NE(source->getInfo().find("320x240"), std::string::npos);
}

TEST(FFmpegVideoSource, HardwareRequestFallsBackToTheCpu) {
    // With or without a usable device here, decoding must deliver every frame.
    auto s = fileSettings(testclips::h264Mp4());
    // Whatever decoder cpuDecode = 0 selects, all 100 frames must still arrive.
    s.cpuDecode = 0;
    auto source = make(s);
    source->open();
    EXPECT_EQ(readAll(*source).frames.size(), 100u);
}

// --- network streams ---

TEST(FFmpegVideoSource, StopInterruptsAnOpenBlockedOnASilentServer) {
    SilentServer server;
    ek::VideoSourceSettings s;
    s.name = "net";
    s.uri = server.url();
    s.type = "network";
    s.timeoutMs = 600000;  // only stop can end this open in time
    auto source = make(s);
    EXPECT_FALSE(source->isFile());
    // Open blocks on a server that never answers, so it runs on its own thread to leave this
    // thread free to call stop.
    std::thread opener([&] { source->open(); });
    // Waiting for the server's client makes sure stop comes while the open is blocked, not before
    // it starts.
    server.waitForClients(1);
    source->stop();
    opener.join();
    EXPECT_TRUE(source->getFrame()->poison);
    EXPECT_FALSE(source->isOnline());
}

TEST(FFmpegVideoSource, StopInterruptsAReadBlockedOnAStreamThatFellSilent) {
    // The server sends the first half of a transport stream and then nothing.
    const auto ts = readFile(testclips::h264Ts());
    // Half of the transport stream is sent, then the connection stays open and silent.
    SilentServer server(ts.substr(0, ts.size() / 2));
    ek::VideoSourceSettings s;
    s.name = "net";
    s.uri = server.url();
    s.type = "network";
    s.timeoutMs = 600000;
    auto source = make(s);
    source->open();
    ASSERT_TRUE(source->isOnline());

    // The reader thread counts frames under this mutex and wakes the main thread after each one.
    std::mutex mutex;
    std::condition_variable progressed;
    size_t frames = 0;
    FrameWithInfoPtr last;
    std::thread reader([&] {
        while (true) {
            auto f = source->getFrame();
            std::lock_guard<std::mutex> lock(mutex);
            if (f->poison || f->frame->image.cols == 0) {
                last = f;
                return;
            }
            ++frames;
            progressed.notify_all();
        }
    });
    // Half of the stream holds about 50 frames: once 20 are out and every byte sent is read, the
    // reader waits on a socket that stays silent (600 s of time-out); only stop can end that wait.
    {
        std::unique_lock<std::mutex> lock(mutex);
        progressed.wait(lock, [&] { return frames >= 20; });
    }
    // Once the server's bytes are all read, the reader can only be waiting on the silent socket
    // when stop comes.
    server.waitUntilClientsReadAll();
    source->stop();
    reader.join();
    ASSERT_TRUE(last);
    // Poison, not an empty image: the stop ended the read, not the 600 s time-out.
    EXPECT_TRUE(last->poison);
}

TEST(FFmpegVideoSource, SilentServerTimesOutToAnEndOfStream) {
    SilentServer server;
    ek::VideoSourceSettings s;
    s.name = "net";
    s.uri = server.url();
    s.type = "network";
    // With 100 ms the silent server makes the open time out, so the first frame is an end of
    // stream.
    s.timeoutMs = 100;
    auto source = make(s);
    source->open();
    auto f = source->getFrame();
    EXPECT_FALSE(f->poison);
    EXPECT_EQ(f->frame->image.cols, 0);
    EXPECT_FALSE(source->isOnline());
    // And it can be opened again (the producer's reconnect).
    source->stop();
    source->open();
    EXPECT_EQ(source->getFrame()->frame->image.cols, 0);
    // Both opens failed, and each failure is counted.
    EXPECT_EQ(source->getStatistics().at("failedOpens"), 2);
}

TEST(FFmpegVideoSource, StatisticsAndLogLinesNeverCarryTheUriCredentials) {
    auto capture = CapturingLog::install();
    SilentServer server;
    ek::VideoSourceSettings s;
    s.name = "net";
    s.uri = server.url();
    ASSERT_EQ(s.uri.rfind("tcp://", 0), 0u);
    const std::string masked = "tcp://***@" + s.uri.substr(6);
    s.uri.insert(6, "admin:s3cret@");
    s.type = "network";
    s.timeoutMs = 100;
    auto source = make(s);
    source->open();  // times out: the open fails and its error is kept
    const auto statistics = source->getStatistics();
    EXPECT_EQ(statistics.at("uri"), masked);
    EXPECT_NE(statistics.at("lastError").get<std::string>().find("cannot open " + masked), std::string::npos)
        << statistics.at("lastError");
    EXPECT_EQ(source->getInfo(), "stream " + masked);
    // The password must appear nowhere in the dumped statistics or in any captured log line.
    EXPECT_EQ(statistics.dump().find("s3cret"), std::string::npos);
    EXPECT_TRUE(capture.log->contains("cannot open " + masked));
    EXPECT_FALSE(capture.log->contains("s3cret"));
}

TEST(FFmpegVideoSource, NetworkStreamDeliversFramesUntilItsServerFallsSilent) {
    const auto ts = readFile(testclips::h264Ts());
    SilentServer server(ts);
    ek::VideoSourceSettings s;
    s.name = "net";
    s.uri = server.url();
    s.type = "network";
    // The server sends the whole stream and then falls silent; 300 ms of silence ends the reading
    // as an end of stream, not as poison.
    s.timeoutMs = 300;
    auto source = make(s);
    source->open();
    const auto run = readAll(*source);
    EXPECT_FALSE(run.last->poison);
    EXPECT_EQ(run.frames.size(), 100u);
    expectStrictlyIncreasing(timestamps(run));
}

// --- encoded packets ---

TEST(FFmpegVideoSource, EncodedFramesStartAtAKeyframeAndCarryTheFrameTimestamps) {
    auto source = make(recordingSettings(testclips::h264Mp4(), 2000, 2000));
    source->open();
    const auto ts = timestamps(readAll(*source));
    ASSERT_EQ(ts.size(), 100u);

    // Keyframes are frames 0, 25, 50, 75: a request from frame 30 starts at frame 25.
    const auto packets = source->getEncodedFrames(ts[30], ts[60]);
    ASSERT_EQ(packets.size(), 36u);
    EXPECT_TRUE(packets.front()->packet->flags & AV_PKT_FLAG_KEY);
    for (size_t k = 0; k < packets.size(); ++k) {
        // Packet timestamps differ from frame timestamps by correctionTs; subtracting it must give
        // the frame of the same position.
        EXPECT_EQ(packets[k]->timestamp - source->correctionTs, ts[25 + k]) << "packet " << k;
        ASSERT_NE(packets[k]->stream, nullptr);
        EXPECT_EQ(packets[k]->stream->codecpar->codec_id, AV_CODEC_ID_H264);
    }
    EXPECT_GT(packets.front()->stream->time_base.den, 0);
    // A rate of 25 matches keyframes every 25 frames, one per second.
    EXPECT_EQ(packets.front()->stream->r_frame_rate.num, 25);
}

TEST(FFmpegVideoSource, EncodedFramesAreFreshReferences) {
    auto source = make(recordingSettings(testclips::h264Mp4(), 2000, 2000));
    source->open();
    const auto ts = timestamps(readAll(*source));
    auto first = source->getEncodedFrames(ts[0], ts[10]);
    ASSERT_FALSE(first.empty());
    // A caller rewrites timing fields when it writes a clip; the ring must not see that.
    first.front()->packet->pts = 12345;
    first.front()->packet->stream_index = 3;
    auto second = source->getEncodedFrames(ts[0], ts[10]);
    EXPECT_NE(second.front()->packet->pts, 12345);
    EXPECT_EQ(second.front()->packet->stream_index, 0);
    // The packet payload is shared between copies; only the packet fields are per copy.
    EXPECT_EQ(second.front()->packet->data, first.front()->packet->data);  // shared data, own fields
}

// With B-frames, packets arrive in decode order and frames in display order, so the stamps are
// compared as sets, not in sequence.
TEST(FFmpegVideoSource, EveryFrameStampsItsOwnPacketAlsoWithBFrames) {
    auto source = make(recordingSettings(testclips::h264Mp4BFrames(), 2000, 2000));
    source->open();
    const auto ts = timestamps(readAll(*source));
    ASSERT_EQ(ts.size(), 100u);
    const auto packets = source->getEncodedFrames(ts.front(), ts.back());
    ASSERT_EQ(packets.size(), 100u);
    std::set<int64_t> packetTimes;
    for (const auto& p : packets) {
        packetTimes.insert(p->timestamp - source->correctionTs);
    }
    EXPECT_EQ(packetTimes, std::set<int64_t>(ts.begin(), ts.end()));
}

TEST(FFmpegVideoSource, RingDropsOldGroupsButKeepsItsSpanFromAKeyframe) {
    // No clip times: the ring keeps its 3 s margin. Of 6 s (keyframes every second) it must still
    // hold 3 s after its first keyframe, so it starts at the keyframe at 2 s.
    auto source = make(recordingSettings(testclips::h264Mp4Long(), 0, 0));
    // 75 frames is the 3 s margin at 25 frames a second.
    EXPECT_EQ(source->getSizeBufferFrames(), 75u);
    source->open();
    const auto ts = timestamps(readAll(*source));
    ASSERT_EQ(ts.size(), 150u);
    const auto packets = source->getEncodedFrames(ts.front(), ts.back());
    // 150 frames are 6 s; from the keyframe at 2 s (frame 50) to the end are 100 packets.
    ASSERT_EQ(packets.size(), 100u);
    EXPECT_EQ(packets.front()->timestamp - source->correctionTs, ts[50]);
    EXPECT_TRUE(packets.front()->packet->flags & AV_PKT_FLAG_KEY);
}

TEST(FFmpegVideoSource, NoRecordingKeepsNoPackets) {
    auto source = make(fileSettings(testclips::h264Mp4()));
    // Without recording the ring has no size, and no packets are kept.
    EXPECT_EQ(source->getSizeBufferFrames(), 0u);
    source->open();
    const auto ts = timestamps(readAll(*source));
    EXPECT_TRUE(source->getEncodedFrames(ts.front(), ts.back()).empty());
}

TEST(FFmpegVideoSource, IntervalOutsideTheRingGivesNothing) {
    auto source = make(recordingSettings(testclips::h264Mp4(), 2000, 2000));
    source->open();
    const auto ts = timestamps(readAll(*source));
    // The interval ends before the first frame, so nothing in the ring falls inside it.
    EXPECT_TRUE(source->getEncodedFrames(ts.front() - 5000, ts.front() - 1).empty());
}

namespace {

// Writes packets to an MP4 by stream copy, the way event clips are written, and returns the
// number of frames libavformat and libavcodec read back from it.
void writeClip(const std::vector<std::shared_ptr<Packet>>& packets, const std::string& path) {
    AVFormatContext* oc = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, nullptr, path.c_str()), 0);
    // Codec parameters and timing are taken from the first packet's stream and applied to every
    // packet.
    AVStream* src = packets.front()->stream;
    AVStream* st = avformat_new_stream(oc, nullptr);
    ASSERT_NE(st, nullptr);
    ASSERT_GE(avcodec_parameters_copy(st->codecpar, src->codecpar), 0);
    st->time_base = src->time_base;
    st->r_frame_rate = src->r_frame_rate;
    ASSERT_GE(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(oc, nullptr), 0);
    int n = 0;
    for (const auto& p : packets) {
        p->packet->stream_index = st->index;
        // Packet n is stamped n frame durations in the stream's time base. With a time base of
        // 1/12800 and a rate of 25/1, packet 1 gets 12800/25 = 512.
        p->packet->pts = p->packet->dts = static_cast<int64_t>(
            (n * st->time_base.den * st->r_frame_rate.den) / (st->r_frame_rate.num * st->time_base.num));
        // The position from the source file means nothing in the new file, so it is cleared.
        p->packet->pos = AV_NOPTS_VALUE;
        ++n;
        ASSERT_GE(av_write_frame(oc, p->packet), 0);
    }
    ASSERT_GE(av_write_trailer(oc), 0);
    avio_closep(&oc->pb);
    avformat_free_context(oc);
}

int decodedFrames(const std::string& path) {
    AVFormatContext* ic = nullptr;
    // A file that cannot be opened gives -1, which no frame count can equal.
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) {
        return -1;
    }
    avformat_find_stream_info(ic, nullptr);
    const int index = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder(ic->streams[index]->codecpar->codec_id);
    AVCodecContext* cc = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(cc, ic->streams[index]->codecpar);
    avcodec_open2(cc, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int frames = 0;
    auto drain = [&] {
        while (avcodec_receive_frame(cc, frame) == 0) {
            ++frames;
        }
    };
    while (av_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index == index) {
            avcodec_send_packet(cc, pkt);
            drain();
        }
        av_packet_unref(pkt);
    }
    // A null packet flushes the decoder so frames it still holds back are counted too.
    avcodec_send_packet(cc, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&cc);
    avformat_close_input(&ic);
    return frames;
}

}  // namespace

TEST(FFmpegVideoSource, ClipWrittenByStreamCopyReadsBackWithEveryFrame) {
    std::vector<std::shared_ptr<Packet>> packets;
    {
        auto source = make(recordingSettings(testclips::h264Mp4(), 2000, 2000));
        source->open();
        const auto ts = timestamps(readAll(*source));
        // The source is stopped, reopened and then destroyed at the end of this block; the
        // packets' stream pointer must still be usable afterwards.
        packets = source->getEncodedFrames(ts[30], ts[60]);
        // Reopening and then destroying the source must leave the packets' stream valid.
        source->stop();
        source->open();
    }
    ASSERT_EQ(packets.size(), 36u);
    // The process id in the name keeps parallel test runs from writing the same file.
    const auto path = (testclips::dataDir() / ("clip_" + std::to_string(::getpid()) + ".mp4")).string();
    writeClip(packets, path);
    // All 36 copied packets decode back to 36 frames.
    EXPECT_EQ(decodedFrames(path), 36);
    std::filesystem::remove(path);
}

TEST(FFmpegVideoSource, EncodedFramesWaitForFramesStillToComeUntilTheStreamEnds) {
    auto source = make(recordingSettings(testclips::h264Mp4(), 2000, 2000));
    source->open();
    std::vector<int64_t> ts;
    for (int i = 0; i < 10; ++i) {
        ts.push_back(source->getFrame()->frame->timestamp);
    }
    std::vector<std::shared_ptr<Packet>> packets;
    // The reporter asks for an interval that ends far beyond any frame, so it waits while the main
    // thread reads on.
    std::thread reporter(
        [&] { packets = source->getEncodedFrames(ts[0], std::numeric_limits<int64_t>::max() / 2); });
    // The request reaches past the newest frame; the end of the stream releases it with all 100.
    const auto rest = readAll(*source);
    reporter.join();
    // Ten frames were read before, so readAll gets the other 90, and the end of the stream
    // releases the reporter with all 100 packets.
    EXPECT_EQ(rest.frames.size(), 90u);
    EXPECT_EQ(packets.size(), 100u);
}

TEST(FFmpegVideoSource, EncodedFramesAfterAReopenAreOfTheConnectionOfTheEventsFirstReading) {
    // Unpaced, the frames carry the wall clock. Windows of ten minutes on each side of a reading
    // reach into both passes however slowly the frames came; a clip's window is laid around its
    // event's first reading, so the reading is where its connection is chosen.
    constexpr int64_t kWindow = 600'000;
    auto source = make(recordingSettings(testclips::h264Mp4(), kWindow, kWindow));
    source->open();
    const auto first = timestamps(readAll(*source));
    source->stop();
    source->open();
    const auto second = timestamps(readAll(*source));
    ASSERT_EQ(first.size(), 100u);
    ASSERT_EQ(second.size(), 100u);
    // If both passes fit within one window, each window covers both passes by time, so only the
    // reading's connection can decide which pass is returned.
    ASSERT_LT(second.back() - first.front(), kWindow) << "the two passes took longer than the windows";

    struct Case {
        int64_t reading;
        const std::vector<int64_t>& pass;
    };
    // The ring spans twenty minutes of stream time: it holds both passes whole.
    for (const Case& c : {Case{first[60], first}, Case{second[10], second}}) {
        const auto packets = source->getEncodedFrames(c.reading - kWindow, c.reading + kWindow);
        std::set<int64_t> times;
        for (const auto& p : packets) {
            times.insert(p->timestamp - source->correctionTs);
        }
        EXPECT_EQ(times, std::set<int64_t>(c.pass.begin(), c.pass.end()))
            << "the whole pass of the reading at " << c.reading << ", nothing of the other";
    }
}

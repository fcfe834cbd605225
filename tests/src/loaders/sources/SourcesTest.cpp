#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/PipelineContext.h"
#include "src/loaders/Sources.h"
#include "tests/platform/video/TestClips.h"
#include "tests/support/CapturingLog.h"

namespace {

using nlohmann::json;

json fileSource(const std::string& name, int id, int lane) {
    return {{"name", name},
            {"id", id},
            {"laneId", lane},
            {"type", "file"},
            {"pacing", false},
            {"uri", testclips::h264Mp4()},
            {"destinations", {"yolo", "out"}},
            // Pairing here must depend on the lanes only, however slowly the frames decode.
            {"desyncThresholdMs", 3600000}};
}

ek::PipelineContext makeContext() {
    return ek::PipelineContext(json{{"webserver", {{"port", 0}}}});
}

std::vector<std::string> names(ek::PipelineContext& ctx) {
    std::vector<std::string> out;
    ctx.foreachVideoSources(
        [&](std::shared_ptr<ek::IVideoSource> s, size_t) { out.push_back(s->settings.name); });
    return out;
}

}  // namespace

TEST(SourcesTest, MakesSourcesInOrderAndSkipsOnesWithoutAnImplementation) {
    CapturingLog::Installed capture;
    auto ctx = makeContext();
    json usb = fileSource("b", 2, 1);
    usb["type"] = "usb";
    usb["uri"] = "/dev/video0";
    ek::loadSources(ctx, json::array({fileSource("a", 1, 1), usb, fileSource("c", 3, 1)}));
    EXPECT_EQ(names(ctx), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(ctx.getVideoSource(1).settings.dests, (std::vector<std::string>{"yolo", "out"}));
    EXPECT_TRUE(capture.log->contains(
        "Can not initialize camera /dev/video0: video source implementation not found", ILog::LevelError));
    EXPECT_TRUE(capture.log->contains("adding cap a", ILog::LevelInfo));
}

TEST(SourcesTest, SourceUrisAreLoggedWithoutTheirCredentials) {
    CapturingLog::Installed capture;
    auto ctx = makeContext();
    json camera = fileSource("cam", 1, 1);
    camera["type"] = "network";
    camera["uri"] = "rtsp://admin:s3cret@cam.local/live";
    json usb = fileSource("usb", 2, 1);
    usb["type"] = "usb";
    usb["uri"] = "http://admin:s3cret@usb.local/video";
    ek::loadSources(ctx, json::array({camera, usb}));
    EXPECT_EQ(names(ctx), (std::vector<std::string>{"cam"}));
    EXPECT_TRUE(capture.log->contains(R"("uri":"rtsp://***@cam.local/live")", ILog::LevelDebug));
    EXPECT_TRUE(
        capture.log->contains("Can not initialize camera http://***@usb.local/video", ILog::LevelError));
    EXPECT_FALSE(capture.log->contains("s3cret"));
}

TEST(SourcesTest, NullAndEmptyObjectGiveNoSources) {
    CapturingLog::Installed capture;
    for (const json& sources : {json(nullptr), json::object(), json::array()}) {
        auto ctx = makeContext();
        ek::loadSources(ctx, sources);
        EXPECT_TRUE(names(ctx).empty()) << sources.dump();
    }
}

TEST(SourcesTest, MalformedEntriesFailTheLoadingWithTheJsonError) {
    CapturingLog::Installed capture;
    json noArray = fileSource("a", 1, 1);
    noArray["destinations"] = "yolo";
    json badName = fileSource("a", 1, 1);
    badName["name"] = 5;
    const std::vector<std::pair<json, int>> cases = {
        {json{{"x", fileSource("a", 1, 1)}}, 304},  // an object with entries
        {json("text"), 304},
        {json::array({"a string"}), 305},
        {json::array({noArray}), 302},
        {json::array({badName}), 302},
    };
    for (const auto& [sources, id] : cases) {
        auto ctx = makeContext();
        try {
            ek::loadSources(ctx, sources);
            ADD_FAILURE() << "accepted " << sources.dump();
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, id) << sources.dump() << ": " << e.what();
        }
    }
}

TEST(SourcesTest, SourcesOfALanePairTheirFrames) {
    // Lane 7 holds ids 1 and 2, lane 8 holds id 3: 1 pairs with 2, 2 with 1, 3 with nobody.
    CapturingLog::Installed capture;
    auto ctx = makeContext();
    ek::loadSources(
        ctx, json::array({fileSource("one", 1, 7), fileSource("two", 2, 7), fileSource("three", 3, 8)}));
    auto& one = ctx.getVideoSource(0);
    auto& two = ctx.getVideoSource(1);
    auto& three = ctx.getVideoSource(2);
    for (auto* source : {&one, &two, &three}) {
        source->open();
    }
    two.getFrame();
    auto fromOne = one.getFrame();
    auto fromTwo = two.getFrame();
    auto fromThree = three.getFrame();
    EXPECT_TRUE(fromOne->pairs.find(2));
    EXPECT_FALSE(fromOne->pairs.find(3));
    EXPECT_TRUE(fromTwo->pairs.find(1));
    EXPECT_TRUE(fromThree->pairs.snapshot().empty());
}

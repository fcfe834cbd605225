#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/PipelineContext.h"
#include "src/loaders/Sources.h"
#include "tests/platform/video/TestClips.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/TempDir.h"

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

TEST(SourcesTest, NullAndEmptyArrayGiveNoSources) {
    CapturingLog::Installed capture;
    for (const json& sources : {json(nullptr), json::array()}) {
        auto ctx = makeContext();
        ek::loadSources(ctx, sources);
        EXPECT_TRUE(names(ctx).empty()) << sources.dump();
    }
}

std::string loadingError(const json& sources) {
    auto ctx = makeContext();
    try {
        ek::loadSources(ctx, sources);
    } catch (const std::exception& e) {
        EXPECT_TRUE(names(ctx).empty()) << "a source was added before the failure";
        return e.what();
    }
    return "";
}

TEST(SourcesTest, MalformedEntriesFailTheLoadingNamingTheirPath) {
    CapturingLog::Installed capture;
    json noArray = fileSource("a", 1, 1);
    noArray["destinations"] = "yolo";
    json badName = fileSource("a", 1, 1);
    badName["name"] = 5;
    json emptyName = fileSource("", 1, 1);
    json noDestinations = fileSource("a", 1, 1);
    noDestinations.erase("destinations");
    json badId = fileSource("a", 1, 1);
    badId["id"] = "1";
    json bigPre = fileSource("a", 1, 1);
    bigPre["pre"] = 4294967299;
    const std::vector<std::pair<json, std::string>> cases = {
        {json{{"x", 1}}, R"(sources: expected an array, got object {"x":1})"},
        {json::object(), "sources: expected an array, got object {}"},
        {json("text"), R"(sources: expected an array, got string "text")"},
        {json::array({"a string"}), R"(sources[0]: expected an object, got string "a string")"},
        {json::array({noArray}),
         R"(sources[0].destinations: expected an array of strings, got string "yolo")"},
        {json::array({badName}), "sources[0].name: expected a non-empty string, got number 5"},
        {json::array({emptyName}), R"(sources[0].name: expected a non-empty string, got string "")"},
        {json::array({noDestinations}), "sources[0].destinations: missing, expected an array of strings"},
        {json::array({fileSource("a", 1, 1), badId}),
         R"(sources[1].id: expected an integer from -2147483648 to 2147483647, got string "1")"},
        {json::array({bigPre}),
         "sources[0].pre: expected an integer from 0 to 2147483647, got number 4294967299"},
    };
    for (const auto& [sources, error] : cases) {
        EXPECT_EQ(loadingError(sources), error);
    }
}

TEST(SourcesTest, AFileSourceThatCannotBeReadFailsTheLoading) {
    CapturingLog::Installed capture;
    TempDir dir;
    std::ofstream(dir.file("notes.txt")) << "not a video at all\n";
    auto withUri = [](const std::string& uri) {
        json source = fileSource("cam", 1, 1);
        source["uri"] = uri;
        return json::array({source});
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir.file("missing.mp4"),
         "sources[0] (\"cam\"): file " + dir.file("missing.mp4") + " does not exist"},
        {dir.path().string(),
         "sources[0] (\"cam\"): " + dir.path().string() + " is a directory, not a video file"},
        {dir.file("notes.txt"),
         "sources[0] (\"cam\"): file " + dir.file("notes.txt") + " cannot be read as video: "},
        {"/dev/null", "sources[0] (\"cam\"): /dev/null is not a regular file"},
        // file:// is a local file, probed as one.
        {"file://" + dir.file("missing.mp4"),
         "sources[0] (\"cam\"): file file://" + dir.file("missing.mp4") + " cannot be read as video: "},
    };
    for (const auto& [uri, error] : cases) {
        const std::string message = loadingError(withUri(uri));
        EXPECT_EQ(message.substr(0, error.size()), error) << message;
    }
    // Network sources are not probed: a camera may be offline at boot.
    json camera = fileSource("net", 2, 1);
    camera["type"] = "rtsp";
    camera["uri"] = "rtsp://127.0.0.1:1/none";
    EXPECT_EQ(loadingError(json::array({camera})), "");
}

TEST(SourcesTest, AFileSourceWithANetworkUriIsNotOpenedAtLoad) {
    CapturingLog::Installed capture;
    // Nothing listens there: an open at load would fail the loading.
    for (const std::string uri :
         {"rtsp://127.0.0.1:1/live", "http://127.0.0.1:1/clip.mp4", "HTTP://127.0.0.1:1/x"}) {
        json source = fileSource("cam", 1, 1);
        source["uri"] = uri;
        EXPECT_EQ(loadingError(json::array({source})), "") << uri;
    }
}

TEST(SourcesTest, SourcesWhoseBalancerQueuesWouldShareANameAreRefused) {
    CapturingLog::Installed capture;
    struct Case {
        int firstMode;
        std::string secondName;
        int secondMode;
        bool refused;
    };
    const std::vector<Case> cases = {
        {2, "cam_triggered", 0, true},  {3, "cam_triggered", 1, true},  {3, "cam_triggered", 3, true},
        {2, "cam_triggered", 2, false},  // "cam_triggered_triggered": no clash
        {0, "cam_triggered", 0, false}, {1, "cam_triggered", 3, false}, {4, "cam_triggered", 0, false},
    };
    for (const auto& c : cases) {
        json first = fileSource("cam", 1, 1);
        first["processingMode"] = c.firstMode;
        json second = fileSource(c.secondName, 2, 1);
        second["processingMode"] = c.secondMode;
        const std::string error = loadingError(json::array({first, second}));
        if (c.refused) {
            EXPECT_EQ(error,
                      "sources[1].name: balancer queue \"cam_triggered\" of this source is also made by "
                      "sources[0] (\"cam\"); rename one of them");
        } else {
            EXPECT_EQ(error, "") << c.firstMode << " " << c.secondMode;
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

// A save folder that is the working directory or the configuration's folder is swept beside files
// of others: the key is named at loading, resolved however the path is written.
TEST(SourcesTest, ASaveFolderThatIsTheWorkingDirectoryOrTheConfigurationsFolderIsWarnedAbout) {
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path conf = dir.path() / "conf";
    fs::create_directories(conf / "clips");
    std::ofstream(conf / "config.json") << "{}";
    fs::create_directory_symlink(conf, dir.path() / "link");
    const std::string working = "the working directory";
    const std::string configs = "the configuration file's folder";
    struct Case {
        std::string savePath;
        std::string warned;  // which folder, or empty for no warning
    };
    const std::vector<Case> cases = {
        {"./", working},
        {"./cam1_", working},
        {"cam1_", working},
        {fs::current_path().string() + "/", working},
        {conf.string() + "/", configs},
        {conf.string(), ""},  // the prefix "conf" of files in the folder above
        {(conf / "cam1_").string(), configs},
        {(conf / ".." / "conf" / "").string(), configs},
        {(dir.path() / "link" / "").string(), configs},
        {(conf / "clips" / "").string(), ""},
        {(conf / "missing" / "").string(), ""},
        {"./clips/", ""},
        {"", ""},
    };
    json sources = json::array();
    for (const auto& c : cases) {
        sources.push_back({{"name", "cam"}, {"pathToSaveVideo", c.savePath}});
    }
    sources.push_back({{"name", "no path"}});

    CapturingLog::Installed capture;
    ek::warnAboutSharedSaveFolders(sources, (conf / "config.json").string());
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string key = "sources[" + std::to_string(i) + "].pathToSaveVideo: ";
        SCOPED_TRACE(key + cases[i].savePath);
        const auto warnings = capture.log->messages(ILog::LevelWarning);
        const auto warning = std::find_if(warnings.begin(), warnings.end(),
                                          [&](const std::string& m) { return m.starts_with(key); });
        if (cases[i].warned.empty()) {
            EXPECT_EQ(warning, warnings.end()) << *warning;
            continue;
        }
        ASSERT_NE(warning, warnings.end());
        EXPECT_NE(warning->find("saves into " + cases[i].warned + " ("), std::string::npos) << *warning;
        EXPECT_NE(
            warning->find("the old-file sweep removes only the service's own clips, metadata and snapshots"),
            std::string::npos)
            << *warning;
    }
    EXPECT_EQ(capture.log->messages(ILog::LevelWarning).size(), 8u);
}

// A save path or folder holding a line break must not forge a log line of its own.
TEST(SourcesTest, TheSaveFolderWarningMasksControlCharactersInWhatItQuotes) {
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path conf = dir.path() / "conf\n[Error] forged";
    fs::create_directories(conf);
    CapturingLog::Installed capture;
    ek::warnAboutSharedSaveFolders(
        json::array({{{"name", "cam"}, {"pathToSaveVideo", (conf / "cam\r\n1_").string()}}}),
        (conf / "config.json").string());
    const auto warnings = capture.log->messages(ILog::LevelWarning);
    ASSERT_EQ(warnings.size(), 1u);
    const std::string shown = (dir.path() / "conf?[Error] forged").string();
    EXPECT_NE(warnings[0].find("\"" + shown + "/cam??1_\" saves into the configuration file's folder (" +
                               shown + ")"),
              std::string::npos)
        << warnings[0];
    EXPECT_EQ(warnings[0].find_first_of("\r\n"), std::string::npos) << warnings[0];
}

TEST(SourcesTest, AConfigurationInTheWorkingDirectoryNamesBothFolders) {
    CapturingLog::Installed capture;
    ek::warnAboutSharedSaveFolders(json::array({{{"name", "cam"}, {"pathToSaveVideo", "./"}}}),
                                   "config.json");
    EXPECT_TRUE(
        capture.log->contains("sources[0].pathToSaveVideo: \"./\" saves into the working directory and "
                              "the configuration file's folder (" +
                                  std::filesystem::current_path().string() + ")",
                              ILog::LevelWarning));
}

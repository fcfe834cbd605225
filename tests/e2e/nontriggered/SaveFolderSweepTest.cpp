#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ChildProcess.h"
#include "tests/platform/video/TestClips.h"
#include "tests/support/FreePort.h"
#include "tests/support/Polling.h"
#include "tests/support/TempDir.h"

// The real qo_core saving into its own working directory ("pathToSaveVideo": "./"), where the
// configuration, an operator's notes and numbered picture lie, all older than the sweep's five
// minutes: the first sweep, at the builder's start, takes only the old clip and snapshot of the
// service's naming.
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kOldClip = "3f2a9c1e-7b4d-4e8f-a1c2-0d9e8f7a6b5c.mp4";
constexpr const char* kOldSnapshot = "1700000000123.jpg";
constexpr const char* kPicture = "20240501.jpg";

// A non-triggered builder with one looping file camera on its lane, saving into "./"; no networks,
// so no event is ever made. The poster's address has nothing listening and is never reached.
json configuration(int port) {
    return {{"log", {{"file", false}, {"level", 3}, {"sender", "sweep-e2e"}}},
            {"webserver", {{"port", port}}},
            {"eventposters", json::array({{{"name", "p"}, {"url", "http://127.0.0.1:1/events"}}})},
            {"eventbuilders", json::array({{{"name", "nt"},
                                            {"type", "LP"},
                                            {"triggeredMode", 0},
                                            {"destinations", {"p"}},
                                            {"laneId", 1},
                                            {"plateCatalogPath", "catalog.json"}}})},
            {"sources", json::array({{{"name", "cam"},
                                      {"id", 1},
                                      {"type", "file"},
                                      {"uri", testclips::h264Mp4()},
                                      {"restart", 1},
                                      {"laneId", 1},
                                      {"destinations", json::array()},
                                      {"recordEnable", true},
                                      {"pathToSaveVideo", "./"}}})}};
}

// `path` with its last write ten minutes back.
void writeOld(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(10));
}

TEST(SaveFolderSweepTest, SavingIntoTheWorkingDirectorySweepsOnlyTheServicesOwnFiles) {
    TempDir dir;
    const int port = freePort();
    std::ofstream(dir.path() / "catalog.json") << R"({"list": []})";
    writeOld(dir.path() / "config.json", configuration(port).dump(2));
    writeOld(dir.path() / "notes.txt", "camera 1 mounted on the north gantry\n");
    writeOld(dir.path() / kPicture, "an operator's picture");
    writeOld(dir.path() / kOldClip, "an old clip");
    writeOld(dir.path() / kOldSnapshot, "an old snapshot");

    ChildProcess process(QO_CORE_BINARY, {"config.json"}, dir.path().string());
    const std::string sweptLine = "The file was deleted because it is older than 5 minutes: ./";
    const bool swept = waitUntil(
        [&] {
            const std::string log = process.standardError();
            return !fs::exists(dir.path() / kOldClip) && !fs::exists(dir.path() / kOldSnapshot) &&
                   log.find(sweptLine + kOldClip) != std::string::npos &&
                   log.find(sweptLine + kOldSnapshot) != std::string::npos;
        },
        std::chrono::seconds(60));
    httplib::Client("127.0.0.1", port).Get("/exit");
    // The sweep thread is joined at the stop: its first sweep is over once the process has ended.
    EXPECT_EQ(process.wait(), 0);
    const std::string log = process.standardError();
    ASSERT_TRUE(swept) << log.substr(0, 6000);

    EXPECT_TRUE(fs::exists(dir.path() / "config.json")) << log.substr(0, 6000);
    EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir.path() / kPicture));
    EXPECT_FALSE(fs::exists(dir.path() / kOldClip));
    EXPECT_EQ(log.find("older than 5 minutes: ./config.json"), std::string::npos);
    EXPECT_EQ(log.find("older than 5 minutes: ./notes.txt"), std::string::npos);
    EXPECT_EQ(log.find(sweptLine + kPicture), std::string::npos);
    EXPECT_NE(log.find("[Warning] sweep-e2e: sources[0].pathToSaveVideo: \"./\" saves into the working "
                       "directory and the configuration file's folder"),
              std::string::npos)
        << log.substr(0, 6000);
}

}  // namespace

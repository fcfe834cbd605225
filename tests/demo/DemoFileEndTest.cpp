#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/demo/DemoFiles.h"
#include "tests/e2e/ChildProcess.h"
#include "tests/support/FreePort.h"
#include "tests/support/TempDir.h"
#include "tools/event_sink/EventSink.h"

// The demo video read once, as a recorded file is: "restart" 0. The service ends by itself at the
// end of the file, and before it does, every vehicle of the video, the last ones included, has
// exactly one event with its plate at the event sink.
namespace {

using nlohmann::json;

constexpr long kVideoFrames = 1500;  // 60 s at 25 fps

// What the balancer of the camera did with the video's frames, read from the service's log at
// the debug level: it has a line for each frame of the camera it passes on, in the order the file
// gives them, ending ", skip: 1" when the frame went on uninferred.
struct Balanced {
    long frames = 0;
    std::set<long> skipped;  // frame numbers, from 0
};

Balanced balancedFrames(const std::string& log) {
    const std::string begin = "LoadBalancer pop: queue: road, camera: road, guid: ";
    Balanced balanced;
    for (size_t at = log.find(begin); at != std::string::npos; at = log.find(begin, at + 1)) {
        const size_t lineEnd = log.find('\n', at);
        const std::string line =
            log.substr(at, lineEnd == std::string::npos ? std::string::npos : lineEnd - at);
        if (line.find(", skip: 1") != std::string::npos) {
            balanced.skipped.insert(balanced.frames);
        }
        ++balanced.frames;
    }
    return balanced;
}

bool anySkipped(const demo_files::Vehicle& vehicle, const std::set<long>& skipped) {
    for (long frame : vehicle.frames) {
        if (skipped.count(frame) > 0) {
            return true;
        }
    }
    return false;
}

class DemoFileEndTest : public ::testing::TestWithParam<bool> {};

TEST_P(DemoFileEndTest, EveryVehicleOfAFileThatEndsGetsExactlyOneEventBeforeTheServiceStops) {
    const bool paced = GetParam();
    TempDir dir;
    demo_files::linkDemoFolders(dir.path());
    EventSink::Options sinkOptions;
    sinkOptions.port = 0;
    sinkOptions.folder = dir.path() / "events";
    sinkOptions.summaryOut = nullptr;
    EventSink sink(sinkOptions);
    sink.start();
    const json config = demo_files::readOnce(freePort(), sink.url(), paced);
    const std::string clipPrefix = config["sources"][0]["pathToSaveVideo"].get<std::string>();
    std::filesystem::create_directories(dir.path() / std::filesystem::path(clipPrefix).parent_path());
    std::ofstream(dir.file("config.json")) << config.dump();

    ChildProcess process(QO_CORE_BINARY, {"config.json"}, dir.path().string());
    // The video lasts 60 s; the guard only keeps a broken run from hanging the suite.
    const int status = process.wait(std::chrono::seconds(600));
    sink.stop();
    const std::string log = process.standardError();
    ASSERT_EQ(status, 0) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_NE(log.find("File source road has ended: draining the pipeline, then stopping"),
              std::string::npos);
    EXPECT_NE(log.find("drain: done after"), std::string::npos);
    EXPECT_EQ(sink.refused(), 0u);

    std::map<std::string, int> eventsByPlate;
    const auto stored = sinkOptions.folder / "events.jsonl";
    ASSERT_TRUE(std::filesystem::exists(stored));
    for (const json& event : demo_files::readJsonLines(stored.string())) {
        ASSERT_FALSE(event["evts"].empty()) << event.dump().substr(0, 2000);
        const std::string plate = event["evts"][0]["num"].get<std::string>();
        ++eventsByPlate[plate];
        ASSERT_EQ(event["videos"].size(), 1u) << plate;
        const auto clip = dir.path() / (clipPrefix + event["videos"][0]["id"].get<std::string>() + ".mp4");
        EXPECT_TRUE(std::filesystem::exists(clip)) << plate;
    }
    const auto tracks = demo_files::vehicles();
    ASSERT_EQ(tracks.size(), 40u);
    // A machine too busy to infer every frame of the paced video has the balancer pass frames on
    // uninferred, by design; a vehicle seen in those may lose the readings it needs, so it has at
    // most one event. Every other vehicle, the last ones of the file too, has exactly one.
    const Balanced balanced = balancedFrames(log);
    EXPECT_EQ(balanced.frames, kVideoFrames) << "frames the balancer passed on";
    if (!paced) {
        // A file read unpaced waits for the networks: nothing is skipped, so every vehicle counts.
        EXPECT_TRUE(balanced.skipped.empty()) << balanced.skipped.size() << " frames skipped";
    }
    size_t heldToOne = 0;
    size_t reported = 0;
    for (const auto& [track, vehicle] : tracks) {
        reported += eventsByPlate[vehicle.plate] > 0 ? 1 : 0;
        if (anySkipped(vehicle, balanced.skipped)) {
            EXPECT_LE(eventsByPlate[vehicle.plate], 1) << "vehicle " << track << " (" << vehicle.plate << ")";
        } else {
            ++heldToOne;
            EXPECT_EQ(eventsByPlate[vehicle.plate], 1)
                << "vehicle " << track << " (" << vehicle.plate << "), none of whose frames was skipped";
        }
    }
    if (!balanced.skipped.empty()) {
        std::printf(
            "the machine kept up with the video only by skipping %zu frames: %zu of the %zu vehicles "
            "reported; %zu had no frame skipped, each held to exactly one event\n",
            balanced.skipped.size(), reported, tracks.size(), heldToOne);
    }
}

INSTANTIATE_TEST_SUITE_P(Pacing, DemoFileEndTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Paced" : "Unpaced");
                         });

}  // namespace

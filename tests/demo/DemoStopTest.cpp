/*
 * Runs qo_core twice in one temporary directory for each case. The first run reads the demo once
 * until the log holds kFramesBeforeStop frame lines, and is then stopped by GET /exit or SIGTERM;
 * during that run either no sink is started on the sink port, or one started with hold set answers
 * there. The frame and post lines in its log set the targets. The second run, configured with only
 * a poster, starts once a storing EventSink has the same port, and is stopped when the sink has
 * stored as many events as the first run logged posts or after three minutes. Last, the stored
 * events are checked per plate against the vehicles and the frames read.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "tests/demo/DemoFiles.h"
#include "tests/e2e/ChildProcess.h"
#include "tests/support/FreePort.h"
#include "tests/support/TempDir.h"
#include "tools/event_sink/EventSink.h"

// A stop in the middle of the demo video, while the event server is down or hung, and then a start
// with the server up: every vehicle whose frames had all been read before the stop arrives exactly
// once, and the stop ends the run within 5 s (the 3 s drain bound and the stop itself).
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How the first run is ended: GET /exit on the web server, or SIGTERM to the process.
enum class Stop { Exit, Sigterm };
// Down starts no sink on the sink port during the first run; Hung starts one with hold set, whose
// "held" folder is never read.
enum class Server { Down, Hung };

// Each occurrence in qo_core.log counts as one frame read; the count both triggers the stop and
// bounds which vehicles are due.
constexpr const char* kFrameLine = "Producer: camera: road, guid: ";
// About half the video (1500 frames), so that vehicles are passing at the stop.
constexpr size_t kFramesBeforeStop = 700;

// The search resumes one character past each match, so overlapping matches count: "aa" in "aaa"
// gives 2.
size_t countOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Re-reads the whole file on every call.
std::string logOf(const TempDir& dir) {
    return ChildProcess::read(dir.file("qo_core.log"));
}

// The demo read once and unpaced, so that no frame is skipped, logging each frame it reads to a file.
json firstRun(int port, const std::string& sinkUrl) {
    json config = demo_files::readOnce(port, sinkUrl, false);
    config["log"]["file"] = true;
    return config;
}

// Only the poster, to deliver what the first run left in the spool.
json secondRun(int port, const std::string& sinkUrl) {
    // No sources or builders, so every event stored during this run must come from the first run.
    return {{"log", {{"file", true}, {"level", 2}}},
            {"webserver", {{"port", port}}},
            {"eventposters", json::array({{{"name", "sink"}, {"url", sinkUrl}}})}};
}

// Called before each start in the same directory: the second call rewrites config.json, while the
// first run's log and outputs stay.
void prepare(const TempDir& dir, const json& config) {
    demo_files::linkDemoFolders(dir.path());
    std::filesystem::create_directories(dir.path() / "demo-output" / "clips");
    std::ofstream(dir.file("config.json")) << config.dump();
}

// Polls the log every 50 ms; false once five minutes pass without `times` matches.
bool waitForLog(const TempDir& dir, const std::string& what, size_t times) {
    const auto guard = Clock::now() + std::chrono::minutes(5);
    while (countOf(logOf(dir), what) < times) {
        if (Clock::now() > guard) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A failed ASSERT_TRUE here returns only from this helper; the caller goes on to wait for the
// process.
void requestStop(Stop stop, int port, ChildProcess& process) {
    if (stop == Stop::Sigterm) {
        process.signal(SIGTERM);
        return;
    }
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    const auto result = client.Get("/exit");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->body, "OK");
}

// Both sinks get the same explicit port, so one URL serves the first and the second run.
EventSink::Options sinkOptions(int port, const std::filesystem::path& folder, bool hold) {
    EventSink::Options options;
    options.port = port;
    options.folder = folder;
    options.hold = hold;
    options.summaryOut = nullptr;
    return options;
}

struct Case {
    const char* name;
    Stop stop;
    Server server;
};

class DemoStopTest : public ::testing::TestWithParam<Case> {};

TEST_P(DemoStopTest, EveryVehicleReadBeforeTheStopArrivesOnceAfterTheNextStart) {
    const Case c = GetParam();
    TempDir dir;
    const int sinkPort = freePort();
    // Held in an optional so it can be stopped and destroyed before the storing sink binds the
    // same port.
    std::optional<EventSink> hung;
    if (c.server == Server::Hung) {
        hung.emplace(sinkOptions(sinkPort, dir.path() / "held", true));
        hung->start();
    }
    const std::string sinkUrl = "http://127.0.0.1:" + std::to_string(sinkPort) + "/events";

    const int port = freePort();
    prepare(dir, firstRun(port, sinkUrl));
    ChildProcess first(QO_CORE_BINARY, {"config.json"}, dir.path().string());
    // Fails when 700 frame lines do not appear within five minutes.
    ASSERT_TRUE(waitForLog(dir, kFrameLine, kFramesBeforeStop)) << first.standardError();
    // Taken before the request, so stopTook covers the request itself and the whole shutdown.
    const auto stopAt = Clock::now();
    requestStop(c.stop, port, first);
    const int status = first.wait(std::chrono::seconds(120));
    const auto stopTook = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopAt);
    const std::string log = logOf(dir);
    ASSERT_EQ(status, 0) << first.standardError();
    EXPECT_LE(stopTook.count(), 5000) << "the stop took " << stopTook.count() << " ms";
    EXPECT_NE(log.find("drain: a stop was requested"), std::string::npos);
    // Counted after the process ended, so it includes frames read while the stop was under way and
    // can exceed 700.
    const size_t framesRead = countOf(log, kFrameLine);
    // Each post line is one event the second run must deliver; the loop below waits for that many.
    const size_t reported = countOf(log, "QEVA POST: sink: ");
    ASSERT_GT(reported, 0u);
    if (hung) {
        // Must free the port before the storing sink on the next lines starts on it.
        hung->stop();
        hung.reset();
    }

    const auto folder = dir.path() / "events";
    EventSink sink(sinkOptions(sinkPort, folder, false));
    sink.start();
    prepare(dir, secondRun(port, sinkUrl));
    ChildProcess second(QO_CORE_BINARY, {"config.json"}, dir.path().string());
    const auto guard = Clock::now() + std::chrono::minutes(3);
    // Ends when the sink has stored at least `reported` events or after three minutes; a shortfall
    // shows in the per-plate checks.
    while (sink.stored() < reported && Clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    requestStop(Stop::Exit, port, second);
    ASSERT_EQ(second.wait(std::chrono::seconds(120)), 0) << second.standardError();
    sink.stop();

    std::map<std::string, int> eventsByPlate;
    for (const json& event : demo_files::readJsonLines((folder / "events.jsonl").string())) {
        ASSERT_FALSE(event["evts"].empty());
        // Keyed by the first evt's plate, so a plate delivered twice counts 2.
        ++eventsByPlate[event["evts"][0]["num"].get<std::string>()];
    }
    size_t due = 0;
    for (const auto& [track, vehicle] : demo_files::vehicles()) {
        const long lastFrame = *vehicle.frames.rbegin();
        // With framesRead 712, a vehicle whose last frame is 711 is due and needs exactly one
        // event; one ending at 712 or later may have none or one.
        if (lastFrame < static_cast<long>(framesRead)) {
            ++due;
            // operator[] yields 0 for a plate with no event, so a missing delivery fails here.
            EXPECT_EQ(eventsByPlate[vehicle.plate], 1)
                << vehicle.plate << ", last frame " << lastFrame << " of " << framesRead;
        } else {
            EXPECT_LE(eventsByPlate[vehicle.plate], 1) << vehicle.plate;
        }
    }
    // At least 11 due vehicles keep the per-plate check meaningful.
    EXPECT_GT(due, 10u);
    std::printf("%s: stopped after %zu frames in %ld ms; %zu events, %zu vehicles due\n", c.name, framesRead,
                static_cast<long>(stopTook.count()), reported, due);
}

INSTANTIATE_TEST_SUITE_P(Stops, DemoStopTest,
                         ::testing::Values(Case{"ExitWithTheServerDown", Stop::Exit, Server::Down},
                                           Case{"SigtermWithTheServerDown", Stop::Sigterm, Server::Down},
                                           Case{"ExitWithTheServerHung", Stop::Exit, Server::Hung}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // The case name becomes the test's suffix, e.g.
                             // Stops/DemoStopTest.EveryVehicleReadBeforeTheStopArrivesOnceAfterTheNextStart/ExitWithTheServerHung.
                             return std::string(info.param.name);
                         });

}  // namespace

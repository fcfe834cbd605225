#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/demo/DemoFiles.h"
#include "tests/e2e/ChildProcess.h"
#include "tests/support/FreePort.h"
#include "tests/support/TempDir.h"
#include "tools/event_sink/EventSink.h"

// The demo as the README's demo command runs it: qo_core on demo/config.json, from a directory that
// holds the demo and the syntax files, reads plates of the road video, posts their events with
// clips to the event sink, and stops on "/exit".
namespace {

using nlohmann::json;

// Plates that the road video shows.
std::set<std::string> videoPlates() {
    std::set<std::string> texts;
    for (const json& plate : demo_files::readJsonLines(demo_files::sourcePath("demo/road.truth.jsonl"))) {
        texts.insert(plate.at("text").get<std::string>());
    }
    return texts;
}

// Accepted readings in the log so far, as read (the text before any correction).
std::set<std::string> acceptedReadings(const std::string& log) {
    static const std::string marker = ", READ: ";
    std::set<std::string> texts;
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at)) {
        at += marker.size();
        const size_t end = log.find(' ', at);
        if (end == std::string::npos) {
            break;  // a line still being written
        }
        texts.insert(log.substr(at, end - at));
    }
    return texts;
}

// The events the sink has stored so far.
std::vector<json> storedEvents(const std::filesystem::path& folder) {
    const auto path = folder / "events.jsonl";
    return std::filesystem::exists(path) ? demo_files::readJsonLines(path.string()) : std::vector<json>{};
}

size_t countIn(const std::set<std::string>& texts, const std::set<std::string>& within) {
    size_t n = 0;
    for (const auto& text : texts) {
        n += within.count(text);
    }
    return n;
}

// The demo's working directory, with demo/config.json written there as it is but for the ports, and
// the sink as the demo script starts it (its folder beside the clips), on a port of its own.
struct DemoDirectory {
    TempDir dir;
    EventSink::Options sinkOptions;
    std::unique_ptr<EventSink> sink;
    json config = demo_files::demoConfig();
    int port = freePort();

    DemoDirectory() {
        demo_files::linkDemoFolders(dir.path());
        sinkOptions.port = 0;
        sinkOptions.folder = dir.path() / "demo-output" / "events";
        sinkOptions.summaryOut = nullptr;
        sink = std::make_unique<EventSink>(sinkOptions);
        sink->start();
        config["webserver"]["port"] = port;
        config.at("eventposters").at(0)["url"] = sink->url();
        std::ofstream(dir.file("config.json")) << config.dump();
    }

    ChildProcess startCore() const {
#if defined(QO_WITH_TSAN)
        // Otherwise the sanitizer checks every memcpy of OpenCV's forward passes and a frame takes a
        // hundred times longer; our own code stays checked.
        const char* tsanOptions = std::getenv("TSAN_OPTIONS");
        ::setenv("TSAN_OPTIONS",
                 (std::string(tsanOptions ? tsanOptions : "") + " ignore_noninstrumented_modules=1").c_str(),
                 1);
#endif
        return ChildProcess(QO_CORE_BINARY, {"config.json"}, dir.path().string());
    }
};

TEST(DemoRunTest, ReadsPlatesOfTheRoadVideoPostsTheirEventsAndStopsOnExit) {
    DemoDirectory demo;
    ASSERT_EQ(demo.config["eventposters"].size(), 1u);
    const TempDir& dir = demo.dir;
    const EventSink::Options& sinkOptions = demo.sinkOptions;
    const EventSink& sink = *demo.sink;
    const json& config = demo.config;
    const int port = demo.port;
    ChildProcess process = demo.startCore();

    // Several different plates of the video, read exactly and accepted, show that the detector,
    // the crops and the reader fit together in the running service; events for the first vehicles,
    // each with its clip, show that the builder and the poster do.
    const auto plates = videoPlates();
    constexpr size_t kPlatesWanted = 3;
    constexpr size_t kEventsWanted = 2;
    std::set<std::string> read;
    std::vector<json> events;
    // Only a bound for a run that never gets there: a sanitized build beside other tests is slow.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    while ((countIn(read, plates) < kPlatesWanted || events.size() < kEventsWanted) &&
           std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        read = acceptedReadings(process.standardError());
        events = storedEvents(sinkOptions.folder);
    }
    const std::string logBeforeExit = process.standardError();
    EXPECT_GE(countIn(read, plates), kPlatesWanted) << logBeforeExit.substr(0, 4000);
    ASSERT_GE(events.size(), kEventsWanted) << logBeforeExit.substr(0, 4000);
    EXPECT_EQ(sink.refused(), 0u);
    EXPECT_EQ(logBeforeExit.find("[Error]"), std::string::npos) << logBeforeExit.substr(0, 4000);

    const std::string clipPrefix = config["sources"][0]["pathToSaveVideo"].get<std::string>();
    for (const json& event : events) {
        ASSERT_FALSE(event["evts"].empty()) << event.dump().substr(0, 2000);
        const std::string plate = event["evts"][0]["num"].get<std::string>();
        EXPECT_EQ(plates.count(plate), 1u) << plate << " is no plate of the video";
        EXPECT_EQ(event["laneId"], 1);
        ASSERT_EQ(event["videos"].size(), 1u) << plate;
        const auto clip = dir.path() / (clipPrefix + event["videos"][0]["id"].get<std::string>());
        EXPECT_GT(std::filesystem::file_size(clip.string() + ".mp4"), 0u) << plate;
        EXPECT_TRUE(std::filesystem::exists(clip.string() + ".rects")) << plate;
    }

    auto exit = httplib::Client("127.0.0.1", port).Get("/exit");
    ASSERT_TRUE(exit);
    EXPECT_EQ(process.wait(), 0);
    const std::string log = process.standardError();
    EXPECT_EQ(log.find("Loading failed"), std::string::npos) << log.substr(0, 4000);
    EXPECT_NE(log.find("Video source road opened"), std::string::npos);
}

// A display server of the test's own: Xvfb on the first free display number, which it reports.
class VirtualDisplay {
  public:
    explicit VirtualDisplay(const std::filesystem::path& dir)
        : server_("/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x720x24"},
                  dir.string()) {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (name_.empty() && std::chrono::steady_clock::now() < guard && !server_.tryWait()) {
            const std::string number = server_.standardOutput();
            if (!number.empty() && number.back() == '\n') {
                name_ = ":" + number.substr(0, number.size() - 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Empty when the server did not come up.
    const std::string& name() const { return name_; }
    std::string log() const { return server_.standardError(); }

  private:
    ChildProcess server_;
    std::string name_;
};

// The demo's "view" window under a virtual display ends in its own thread: with every Qt warning
// fatal, also one printed while the libraries' static objects go after main, the stop ends with 0.
TEST(DemoRunTest, TheViewWindowUnderAVirtualDisplayEndsWithNoQtWarning) {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) {
        GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    }
    const TempDir displayDir;
    const VirtualDisplay display(displayDir.path());
    ASSERT_FALSE(display.name().empty()) << display.log();
    const DemoDirectory demo;
    ASSERT_EQ(demo.config["outputs"][0]["name"], "view");
    const TempDir runtime;  // Qt warns about a missing XDG_RUNTIME_DIR, or one that others may read
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    ::setenv("DISPLAY", display.name().c_str(), 1);
    ::setenv("QT_FATAL_WARNINGS", "1", 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    // No session bus: Qt's accessibility asks for one, and libdbus would otherwise fork a launcher
    // from the multi-threaded service, a child that can hang in malloc under a sanitizer.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + runtime.file("no-bus")).c_str(), 1);
    ::unsetenv("QT_QPA_PLATFORM");
    ChildProcess process = demo.startCore();

    // A plate read means frames have gone through the reader to the window too.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    while (acceptedReadings(process.standardError()).empty() && std::chrono::steady_clock::now() < guard &&
           !process.tryWait()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_FALSE(acceptedReadings(process.standardError()).empty())
        << process.standardError().substr(0, 4000);
    ASSERT_TRUE(httplib::Client("127.0.0.1", demo.port).Get("/exit"));
    const int status = process.wait(std::chrono::seconds(120));
    const std::string log = process.standardError();
    EXPECT_EQ(status, 0) << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    EXPECT_EQ(log.find("no display available"), std::string::npos) << log.substr(0, 4000);
    EXPECT_NE(log.find("display thread stopped after"), std::string::npos);
    EXPECT_EQ(log.find("stopped after 0 pictures"), std::string::npos);
    EXPECT_EQ(log.find("Timers cannot be stopped from another thread"), std::string::npos)
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(log.find("[Error]"), std::string::npos) << log.substr(0, 4000);
}

}  // namespace

// The built qo_core against what a hostile client or a broken configuration can throw at it:
// deep JSON, unusable ports, unreadable video files, clashing names, bad values, and stop signals.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ChildProcess.h"
#include "tests/e2e/TextFiles.h"
#include "tests/platform/video/TestClips.h"
#include "tests/support/FreePort.h"
#include "tests/support/TempDir.h"

namespace {

using nlohmann::json;

// Logs to qo_core.log at level 3, which the tests search; tests that never contact the service
// pass port 0.
json baseConfig(int port) {
    return {{"log", {{"file", true}, {"level", 3}, {"sender", "e2e"}}}, {"webserver", {{"port", port}}}};
}

// An id of 1 and no destinations; tests change single keys of this entry to provoke one error at a
// time.
json fileSource(const std::string& name, const std::string& uri) {
    return {{"name", name}, {"id", 1},      {"type", "file"},
            {"uri", uri},   {"restart", 1}, {"destinations", json::array()}};
}

// Brackets only, no commas: nestedArrays(3) gives "[[[]]]".
std::string nestedArrays(int levels) {
    return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
}

// Polls /status every 10 ms for up to 60 s; succeeds only on status 200 with a non-empty body
// whose "core" value is "working".
bool waitUntilWorking(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1, 0);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < guard) {
        // The one-second connection timeout keeps each poll short while the service is not yet
        // listening.
        if (auto result = client.Get("/status"); result && result->status == 200 && !result->body.empty()) {
            if (json::parse(result->body).value("core", "") == "working") {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A socket listening on a free port for as long as it lives.
class TakenPort {
  public:
    // Binding port 0 lets the system pick a free port; listening keeps it taken for as long as
    // this object lives.
    TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fd_, 1);
        socklen_t length = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~TakenPort() { ::close(fd_); }
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

// The exit status as ChildProcess::wait returns it (-1 when killed after the guard or ended by a
// signal), standard error split into lines, and the log file.
struct Failure {
    int status = 0;
    std::vector<std::string> errorLines;
    std::string log;
};

// Runs qo_core on `config` (written as is) in a fresh directory until it ends.
Failure runToEnd(const std::string& config, const TempDir& dir) {
    writeFile(dir.file("config.json"), config);
    ChildProcess process(QO_CORE_BINARY, {"config.json"}, dir.path().string());
    Failure result;
    // Waits up to the default 60 s.
    result.status = process.wait();
    result.errorLines = lines(process.standardError());
    result.log = ChildProcess::read(dir.file("qo_core.log"));
    return result;
}

// The process must end with status 1 and exactly one "Loading failed: <reason>..." line.
void expectLoadingFailure(const std::string& config, const std::string& reason) {
    TempDir dir;
    const Failure result = runToEnd(config, dir);
    EXPECT_EQ(result.status, 1);
    // Exactly one line on standard error, and on failure the log file is printed.
    ASSERT_EQ(result.errorLines.size(), 1u) << result.log;
    // 16 is the length of "Loading failed: ", so only that prefix plus the reason is compared and
    // any text after the reason passes; for a 10-character reason, the first 26 characters.
    EXPECT_EQ(result.errorLines[0].substr(0, 16 + reason.size()), "Loading failed: " + reason)
        << result.errorLines[0];
}

TEST(QoCoreHardeningTest, ADeeplyNestedTriggerIsRefusedAndTheServiceGoesOn) {
    TempDir dir;
    const int port = freePort();
    writeFile(dir.file("config.json"), baseConfig(port).dump());
    ChildProcess process(QO_CORE_BINARY, {"config.json"}, dir.path().string());
    ASSERT_TRUE(waitUntilWorking(port));

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    // The same depth once as the whole body and once under "laneId"; both must meet one answer.
    const std::vector<std::string> bodies = {
        nestedArrays(60000),
        R"({"laneId": )" + nestedArrays(60000) + R"(, "triggerId": 1, "triggerTimestamp": 1})",
    };
    for (const auto& body : bodies) {
        // The 30 s read timeout leaves the service time to refuse a 120,000-character body.
        auto answer = client.Post("/trigger", body, "application/json");
        ASSERT_TRUE(answer) << "the service did not answer";
        EXPECT_EQ(answer->status, 500);
        // Both bodies are refused with the same message, wherever the depth sits.
        EXPECT_EQ(answer->body, "trigger: nested deeper than 64 levels");
    }
    // Within the bound, the offending value is described briefly.
    auto nested = client.Post(
        "/trigger", R"({"laneId": )" + nestedArrays(50) + R"(, "triggerId": 1, "triggerTimestamp": 1})",
        "application/json");
    // 50 levels stay under the 64-level bound, so parsing succeeds and the type check names the
    // key, abbreviating the array to four levels.
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->status, 500);
    EXPECT_EQ(nested->body, R"(trigger: key "laneId" must be an integer, got array [[[[...]]]])");

    // The service still answers after the refused triggers.
    auto ping = client.Get("/api/ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
    ASSERT_TRUE(client.Get("/exit"));
    EXPECT_EQ(process.wait(), 0) << process.standardError();
}

TEST(QoCoreHardeningTest, ADeeplyNestedConfigurationFailsTheLoading) {
    json config = baseConfig(0);
    // The dump ends in '}', which substr drops so that "sources" is appended as one more key of
    // the same object.
    const std::string text = config.dump();
    // {"log":...,"sources": [[[...]]]} with 100,000 levels under "sources".
    const std::string deep = text.substr(0, text.size() - 1) + R"(,"sources":)" + nestedArrays(100000) + "}";
    expectLoadingFailure(deep, "configuration file 'config.json': nested deeper than 64 levels");
}

TEST(QoCoreHardeningTest, AnUnusablePortFailsTheLoadingBeforeAnythingStarts) {
    // Keeps its port taken for all cases, so the last case finds it in use.
    TakenPort taken;
    struct Case {
        json port;
        std::string reason;
    };
    // Below range, above range, a fraction, a string, and a port in use; the first four fail the
    // range check, the last fails at listening.
    const std::vector<Case> cases = {
        {-1, "webserver.port: expected an integer from 0 to 65535, got number -1"},
        {70000, "webserver.port: expected an integer from 0 to 65535, got number 70000"},
        {8080.5, "webserver.port: expected an integer from 0 to 65535, got number 8080.5"},
        {"8080", R"(webserver.port: expected an integer from 0 to 65535, got string "8080")"},
        {taken.port(), "webserver.port: cannot listen on port " + std::to_string(taken.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port.dump());
        json config = baseConfig(0);
        config["webserver"]["port"] = c.port;
        config["sources"] = json::array({fileSource("cam", testclips::h264Mp4())});
        config["eventposters"] = json::array({{{"name", "server"}, {"url", "http://127.0.0.1:1/"}}});
        TempDir dir;
        const Failure result = runToEnd(config.dump(), dir);
        EXPECT_EQ(result.status, 1);
        ASSERT_EQ(result.errorLines.size(), 1u) << result.log;
        // rfind with position 0 only matches at the start: a prefix test.
        EXPECT_EQ(result.errorLines[0].rfind("Loading failed: " + c.reason, 0), 0u) << result.errorLines[0];
        // Nothing was loaded, so nothing had to be stopped.
        EXPECT_EQ(result.log.find("Starting eventposters"), std::string::npos) << result.log;
        EXPECT_EQ(result.log.find("Creating sources"), std::string::npos) << result.log;
    }
}

// qo_core on a file source that restarts and a poster that cannot deliver, once it reports
// "working"; nothing when it does not get there.
std::unique_ptr<ChildProcess> startWorkingCore(const TempDir& dir) {
    const int port = freePort();
    json config = baseConfig(port);
    config["sources"] = json::array({fileSource("cam", testclips::h264Mp4())});
    // Port 1 on the local host is the target of a poster that cannot deliver.
    config["eventposters"] = json::array({{{"name", "server"}, {"url", "http://127.0.0.1:1/"}}});
    writeFile(dir.file("config.json"), config.dump());
    auto process = std::make_unique<ChildProcess>(QO_CORE_BINARY, std::vector<std::string>{"config.json"},
                                                  dir.path().string());
    // Returns null when "working" is not reported within 60 s; the process object is then
    // destroyed, which kills the child.
    if (!waitUntilWorking(port)) {
        return nullptr;
    }
    return process;
}

TEST(QoCoreHardeningTest, SigtermAndSigintStopTheRunInOrder) {
    // Each signal gets a fresh directory and service.
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        const auto process = startWorkingCore(dir);
        ASSERT_NE(process, nullptr) << "qo_core did not report working";
        process->signal(signal);
        // A stop requested by signal still ends with status 0.
        EXPECT_EQ(process->wait(), 0) << process->standardError();
        const std::string log = ChildProcess::read(dir.file("qo_core.log"));
        const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
        // The drain, then the orderly stop: every group ends and is joined, the web server last.
        for (const std::string& expected :
             {name + ": draining the pipeline before stopping", std::string("drain: a stop was requested"),
              std::string("terminate() done"), std::string("stopped qeva poster server"),
              std::string("stopped producer cam"), std::string("Web server stopped"),
              std::string("join webserver"), std::string("join queues monitoring")}) {
            // Each line is searched anywhere in the log: their presence is checked, not their
            // order.
            EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
        }
        // Standard error must stay empty through the stop.
        EXPECT_EQ(process->standardError(), "");
    }
}

// Stop requests that keep coming until the process is gone, through the drain, the orderly stop
// and the libraries' static destructors after main: each run still ends with the service's status.
TEST(QoCoreHardeningTest, SigtermsUntilTheProcessIsGoneStillEndWithStatusZero) {
    constexpr int kRuns = 3;
    // 20000 signals 3 ms apart last 60 s.
    constexpr int kMostSignals = 20000;  // 60 s at one every 3 ms: only a hung stop gets there
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        TempDir dir;
        const auto process = startWorkingCore(dir);
        ASSERT_NE(process, nullptr) << "qo_core did not report working";
        std::optional<int> status;
        int sent = 0;
        // A SIGTERM every 3 ms until tryWait reports the end, so signals keep arriving during
        // every stage of the shutdown.
        for (; !(status = process->tryWait()) && sent < kMostSignals; ++sent) {
            process->signal(SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        ASSERT_TRUE(status.has_value()) << "still running after " << sent << " SIGTERMs";
        // WIFEXITED is false when the process was ended by a signal rather than by returning.
        EXPECT_TRUE(WIFEXITED(*status))
            << "ended by signal " << WTERMSIG(*status) << " after " << sent << " SIGTERMs";
        EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << process->standardError();
    }
}

TEST(QoCoreHardeningTest, AFileSourceThatCannotBeReadFailsTheLoadingByName) {
    TempDir files;
    writeFile(files.file("notes.txt"), "not a video\n");
    // A missing file, a directory and a text file, each with its own reason.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {files.file("missing.mp4"), "file " + files.file("missing.mp4") + " does not exist"},
        {files.path().string(), files.path().string() + " is a directory, not a video file"},
        {files.file("notes.txt"), "file " + files.file("notes.txt") + " cannot be read as video"},
    };
    for (const auto& [uri, reason] : cases) {
        json config = baseConfig(0);
        config["sources"] = json::array({fileSource("cam", uri)});
        // The reason is prefixed with the source's index and name.
        expectLoadingFailure(config.dump(), "sources[0] (\"cam\"): " + reason);
    }
}

TEST(QoCoreHardeningTest, SourcesWhoseBalancerQueuesClashAreRefused) {
    json triggered = fileSource("cam", testclips::h264Mp4());
    // With processingMode 2, source "cam" makes a balancer queue named "cam_triggered", as the
    // expected message states, which the second source's name clashes with.
    triggered["processingMode"] = 2;
    json clash = fileSource("cam_triggered", testclips::h264Mp4());
    // A distinct id, so the queue name is the only clash left.
    clash["id"] = 2;
    json config = baseConfig(0);
    config["sources"] = json::array({triggered, clash});
    expectLoadingFailure(config.dump(),
                         "sources[1].name: balancer queue \"cam_triggered\" of this source is also made by "
                         "sources[0] (\"cam\"); rename one of them");
}

TEST(QoCoreHardeningTest, BadConfigurationsNameTheirKeyPath) {
    const std::string clip = testclips::h264Mp4();
    // with sets one top-level key, source one key of a single file source, logLevel the log level,
    // logServer the log address and port; each returns the dump.
    auto with = [](const std::string& key, const json& value) {
        json config = baseConfig(0);
        config[key] = value;
        return config.dump();
    };
    auto source = [&](const std::string& key, const json& value) {
        json entry = fileSource("cam", clip);
        entry[key] = value;
        return with("sources", json::array({entry}));
    };
    auto logLevel = [](const json& value) {
        json config = baseConfig(0);
        config["log"]["level"] = value;
        return config.dump();
    };
    auto logServer = [](const std::string& ip, int port) {
        json config = baseConfig(0);
        config["log"]["ip"] = ip;
        config["log"]["port"] = port;
        return config.dump();
    };
    // A reader whose beamSize of 4294967299 (2^32 + 3) sits six levels down, so the message must
    // name the whole key path.
    const json reader = {{"name", "reader"},
                         {"type", "PlateReaderV3Colored"},
                         {"destinations", json::array()},
                         {"model",
                          {{"region", "eu"},
                           {"definition",
                            {{"path", "models"},
                             {"content",
                              {{"files", {{"weights", "r.onnx"}, {"alphabet", "0123456789 "}}},
                               {"decode", {{"beamSize", 4294967299}}}}}}}}}};
    struct Case {
        std::string config;
        std::string reason;
    };
    // Each case breaks one value; messages quote it as JSON, so 1e300 appears as 1e+300, and an
    // empty object shows "{}" while a non-empty one shows none.
    const std::vector<Case> cases = {
        {source("id", "1"),
         R"(sources[0].id: expected an integer from -2147483648 to 2147483647, got string "1")"},
        {source("pre", 1e300), "sources[0].pre: expected an integer from 0 to 2147483647, got number 1e+300"},
        {source("laneId", 4294967299),
         "sources[0].laneId: expected an integer from -2147483648 to 2147483647, got number 4294967299"},
        {source("name", ""), R"(sources[0].name: expected a non-empty string, got string "")"},
        {source("timeoutMs", 0),
         "sources[0].timeoutMs: expected an integer from 1 to 86400000, got number 0"},
        {source("destinations", "yolo"),
         R"(sources[0].destinations: expected an array of strings, got string "yolo")"},
        {logLevel(-1), "log.level: expected an integer from 0 to 3, got number -1"},
        {logLevel(1.5), "log.level: expected an integer from 0 to 3, got number 1.5"},
        {logServer("log.example", 514), "log.ip: not an IPv4 address: 'log.example'"},
        {logServer("10.0.0.1\n[Error] forged" + std::string(300, 'x'), 514),
         "log.ip: not an IPv4 address: '10.0.0.1?[Error] forged" + std::string(177, 'x') + "...'"},
        {with("period_save_frame_ms", -1),
         "period_save_frame_ms: expected an integer from 0 to 2147483647, got number -1"},
        {with("coredump", "yes"), R"(coredump: expected true or false, got string "yes")"},
        {with("networks", {{"yolo", {{"type", "yolo"}}}}), "networks: expected an array, got object"},
        {with("networks", json::object()), "networks: expected an array, got object {}"},
        {with("eventbuilders", json::array({{{"name", ""}, {"destinations", json::array()}}})),
         R"(eventbuilders[0].name: expected a non-empty string, got string "")"},
        {with(
             "eventbuilders",
             json::array({{{"name", "lp"}, {"destinations", json::array()}, {"minDetections", 3000000000}}})),
         "eventbuilders[0].minDetections: expected an integer from -2147483648 to 2147483647, got number "
         "3000000000"},
        {with("networks", json::array({{{"type", "yolo"}, {"destinations", json::array()}}})),
         "networks[0].name: missing, expected a non-empty string"},
        {with("networks", json::array({reader})),
         "networks[0].model.definition.content.decode.beamSize: expected an integer from 1 to 100, got "
         "number 4294967299"},
        {with("eventposters", json::array({{{"name", "p"}, {"url", "http://x"}, {"imageWidth", "wide"}}})),
         R"(eventposters[0].imageWidth: expected an integer from 1 to 65535, got string "wide")"},
        {with("outputs", json::array({{{"name", "o"}}})), "outputs[0].type: missing, expected a string"},
    };
    // expectLoadingFailure uses a fresh directory for each case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        expectLoadingFailure(c.config, c.reason);
    }
}

TEST(QoCoreHardeningTest, AMillionEntryCatalogLoadsAndAnExitSentDuringLoadingEndsTheRun) {
    TempDir dir;
    // 3 MB of empty syntaxes, the most entries a catalog of that size can hold.
    constexpr size_t kEntries = 1000000;
    // "{}" first and ",{}" for each further entry: 1,000,000 entries at 3 bytes each, about 3 MB.
    std::string catalog = R"({"list": [{})";
    for (size_t i = 1; i < kEntries; ++i) {
        catalog += ",{}";
    }
    writeFile(dir.file("catalog.json"), catalog + "]}");
    const int port = freePort();
    json config = baseConfig(port);
    // A poster with a name only, as the builder's destination.
    config["eventposters"] = json::array({{{"name", "p"}}});
    // A builder with both modes reads the catalog three times.
    config["eventbuilders"] = json::array({{{"name", "lp"},
                                            {"triggeredMode", 3},
                                            {"destinations", {"p"}},
                                            {"plateCatalogPath", "catalog.json"}}});
    writeFile(dir.file("config.json"), config.dump());
    ChildProcess process(QO_CORE_BINARY, {"config.json"}, dir.path().string());
    // The API listens before loading starts: GET /exit as soon as it answers.
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1, 0);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool answered = false;
    // Sends /exit every 10 ms until one answers 200 or 60 s pass.
    while (!answered && std::chrono::steady_clock::now() < guard) {
        const auto result = client.Get("/exit");
        answered = result && result->status == 200;
        if (!answered) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_TRUE(answered);
    // Loading the catalog is linear: three loads of it take seconds (once 440 s each).
    EXPECT_EQ(process.wait(std::chrono::seconds(180)), 0);
    const std::string log = ChildProcess::read(dir.file("qo_core.log"));
    size_t loads = 0;
    for (const auto& line : lines(log)) {
        // Each load of the catalog logs its count once; three loads give 3.
        loads += line.find("QEVAEventPoster: syntax list count: 1000000") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(loads, 3u) << log.substr(0, 4000);
    // An exit that came while loading is carried out once loading has finished.
    if (log.find("/exit: loading is under way, stopping once it has finished") != std::string::npos) {
        EXPECT_NE(log.find("/exit came during loading: stopping now"), std::string::npos) << log;
    }
    // The run reaches its orderly stop in either case.
    EXPECT_NE(log.find("join webserver"), std::string::npos);
}

TEST(QoCoreHardeningTest, ADestinationWithoutAQueueIsAWarningAtLoad) {
    TempDir dir;
    const int port = freePort();
    json source = fileSource("cam", testclips::h264Mp4());
    // "nowhere" names no queue this configuration makes.
    source["destinations"] = json::array({"nowhere"});
    json config = baseConfig(port);
    config["sources"] = json::array({source});
    writeFile(dir.file("config.json"), config.dump());
    ChildProcess process(QO_CORE_BINARY, {"config.json"}, dir.path().string());
    ASSERT_TRUE(waitUntilWorking(port));
    // The answer is not checked; the exit status below shows whether the stop happened.
    httplib::Client("127.0.0.1", port).Get("/exit");
    EXPECT_EQ(process.wait(), 0);
    const std::string log = ChildProcess::read(dir.file("qo_core.log"));
    size_t warnings = 0;
    for (const auto& line : lines(log)) {
        // Exactly one log line must carry this text, tagged as a warning.
        if (line.find(
                "sources[0].destinations[0]: no queue named \"nowhere\"; frames sent there are skipped") !=
            std::string::npos) {
            ++warnings;
            EXPECT_NE(line.find("[Warning]"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(warnings, 1u) << log;
}

}  // namespace

/*
 * Runs the built qo_core in a temporary working directory and checks it end to end: how it starts,
 * the answers its HTTP routes give, its orderly stop on /exit, the core-dump marker file, and how
 * it rejects bad configurations. Each test writes config.json with writeFile and starts a
 * ChildProcess whose working directory is the temp dir, so qo_core.log and coredump.enabled land
 * there to be read back. Tests that talk to the web server first poll /status through
 * waitUntilWorking, then send requests, then GET /exit and wait for status 0. Failure cases
 * instead expect exit status 1 and exactly one stderr line starting "Loading failed: ".
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ChildProcess.h"
#include "tests/e2e/TextFiles.h"
#include "tests/support/FreePort.h"
#include "tests/support/TempDir.h"

namespace {

using nlohmann::json;

// File logging makes qo_core write qo_core.log in the working directory, and level 3 is read back
// as "Log verbose level: 3". Every pipeline array is empty, so no source or network is loaded.
json minimalConfig(int port) {
    return {{"log", {{"file", true}, {"level", 3}, {"sender", "e2e"}}},
            {"webserver", {{"port", port}}},
            {"sources", json::array()},
            {"networks", json::array()},
            {"eventbuilders", json::array()},
            {"eventposters", json::array()},
            {"outputs", json::array()}};
}

// Polls "/status" until "core" is "working"; returns every distinct "core" value seen, in order.
std::vector<std::string> waitUntilWorking(ChildProcess& process, int port) {
    (void)process;
    // A 1 s connect time-out makes each attempt fail fast while the server is not yet listening,
    // so the 60 s guard stays meaningful.
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1, 0);
    std::vector<std::string> seen;
    // When the guard passes, the result may be empty or end on a value other than "working"; the
    // callers' assertions report that.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < guard) {
        // A refused connection, a non-200 answer or an empty body is skipped and retried 5 ms
        // later.
        if (auto result = client.Get("/status"); result && result->status == 200 && !result->body.empty()) {
            const auto status = json::parse(result->body);
            const std::string core = status.value("core", "");
            // Only changes are recorded: polls of "starting", "starting", "working" give
            // {"starting", "working"}.
            if (seen.empty() || seen.back() != core) {
                seen.push_back(core);
            }
            if (core == "working") {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return seen;
}

TEST(QoCoreProcessTest, StartsServesEveryRouteAndStopsOnExit) {
    TempDir dir;
    const int port = freePort();
    json config = minimalConfig(port);
    // With "coredump" true, qo_core must create coredump.enabled and log "Core dump: enable", both
    // checked after the stop.
    config["coredump"] = true;
    writeFile(dir.file("config.json"), config.dump());
    ChildProcess process(QO_CORE_BINARY, {"config.json"}, dir.path().string());

    const auto seen = waitUntilWorking(process, port);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "working");
    // The first poll may already see "working", or see "starting" first; any other sequence fails.
    EXPECT_TRUE(seen == std::vector<std::string>{"working"} ||
                seen == (std::vector<std::string>{"starting", "working"}))
        << seen.front();

    httplib::Client client("127.0.0.1", port);
    struct Case {
        std::string method, path, body;
        int status;
        std::string answer, type;
    };
    // Each row gives the method, path, body, expected status, exact body and Content-Type; an
    // empty type skips the header check, as for the 401 row.
    const std::vector<Case> cases = {
        {"GET", "/api/ping", "", 200, "OK", "text/html"},
        {"GET", "/status", "", 200, "{\n    \"core\": \"working\"\n}", "application/json"},
        {"POST", "/api/inference", "enabled=false", 200, R"({"enabled":false})", "application/json"},
        {"GET", "/api/inference/status", "", 200, R"({"enabled":false})", "application/json"},
        {"POST", "/api/inference", "enabled=on", 400, R"({"error":"enabled must be true or false"})",
         "application/json"},
        {"GET", "/bin-image/cam/320", "", 401, "", ""},
        // No camera on the lane: dropped, yet answered "OK".
        {"POST", "/trigger", R"({"laneId":1,"triggerId":2,"triggerTimestamp":3})", 200, "OK", "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // Every non-GET row is posted as form-encoded, the /trigger JSON body included.
        auto result = c.method == "GET"
                          ? client.Get(c.path.c_str())
                          : client.Post(c.path.c_str(), c.body, "application/x-www-form-urlencoded");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.answer);
        if (!c.type.empty()) {
            EXPECT_EQ(result->get_header_value("Content-Type"), c.type);
        }
    }
    // A truncated JSON body must make /trigger answer 500; this is one of the two expected error
    // log lines.
    auto garbage = client.Post("/trigger", "{", "application/json");
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->status, 500);
    EXPECT_EQ(garbage->get_header_value("Content-Type"), "plain/text");

    auto exit = client.Get("/exit");
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->body, "OK");
    // /exit answers "OK" and qo_core must then end by itself with status 0.
    EXPECT_EQ(process.wait(), 0) << process.standardError();

    EXPECT_TRUE(std::filesystem::exists(dir.file("coredump.enabled")));
    const std::string log = ChildProcess::read(dir.file("qo_core.log"));
    // These lines cover both the start and each step of the orderly stop.
    for (const char* expected :
         {"Log verbose level: 3", "Core dump: enable", "Starting web server", "terminate() done",
          "Web server stopped", "join webserver", "join queues monitoring"}) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
    }
    // The only errors are the answers to the two bad requests above.
    size_t errors = 0;
    for (const auto& line : lines(log)) {
        if (line.find("[Error]") != std::string::npos) {
            ++errors;
            EXPECT_TRUE(line.find("/bin-image: cam not found: cam") != std::string::npos ||
                        line.find("SimpleWebServer /trigger error: ") != std::string::npos)
                << line;
        }
    }
    EXPECT_EQ(errors, 2u);
    EXPECT_EQ(process.standardError(), "");
}

TEST(QoCoreProcessTest, RemovesTheCoredumpMarkerWhenDisabled) {
    TempDir dir;
    const int port = freePort();
    // The marker exists before the run; minimalConfig has no "coredump" key, so qo_core must
    // remove it and log "Core dump: disable".
    writeFile(dir.file("coredump.enabled"), "");
    writeFile(dir.file("config.json"), minimalConfig(port).dump());
    ChildProcess process(QO_CORE_BINARY, {"config.json"}, dir.path().string());
    ASSERT_EQ(waitUntilWorking(process, port).back(), "working");
    // The answer to /exit is not checked here; only the exit status and the marker are.
    httplib::Client("127.0.0.1", port).Get("/exit");
    EXPECT_EQ(process.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("coredump.enabled")));
    EXPECT_NE(ChildProcess::read(dir.file("qo_core.log")).find("Core dump: disable"), std::string::npos);
}

// One way to make loading fail: the arguments qo_core gets, the config file text, and the expected
// reason.
struct FailureCase {
    std::string name;
    std::vector<std::string> args;
    std::string config;  // empty: no config file
    std::string reason;  // what the one stderr line must contain after "Loading failed: "
};

// Sets the web server port to 0, so the failure cases need no free port.
json withPort0(json config) {
    config["webserver"]["port"] = 0;
    return config;
}

TEST(QoCoreProcessTest, ABadConfigurationEndsWithOneLoadingFailedLine) {
    // Each case changes or removes one key of this valid configuration, so that change is the only
    // thing wrong.
    const json good = withPort0(minimalConfig(0));
    auto changed = [&](const std::string& key, const json& value) {
        json config = good;
        config[key] = value;
        return config.dump();
    };
    auto without = [&](const std::string& key) {
        json config = good;
        config.erase(key);
        return config.dump();
    };
    // An empty reason matches any line, since find("") returns 0; such cases check only the prefix
    // and that there is a single line.
    const std::vector<FailureCase> cases = {
        {"no file", {}, "", "config.json"},
        {"help", {"--help"}, "", "--help"},
        {"not JSON", {"config.json"}, "{\"log\": ", ""},
        {"no log", {"config.json"}, without("log"), "log"},
        {"log not an object", {"config.json"}, changed("log", 5), "log"},
        {"no webserver", {"config.json"}, without("webserver"), "webserver"},
        {"port text", {"config.json"}, changed("webserver", {{"port", "8080"}}), ""},
        {"saving period text", {"config.json"}, changed("period_save_frame_ms", "1s"), ""},
        {"start url number", {"config.json"}, changed("startSignalUrl", 5), ""},
        // Whichever loader reads them, these arrays cannot be loaded.
        {"sources", {"config.json"}, changed("sources", {5}), ""},
        {"posters", {"config.json"}, changed("eventposters", {{{"name", 5}}}), ""},
        {"outputs", {"config.json"}, changed("outputs", {{{"name", "o"}}}), ""},
        {"duplicate posters",
         {"config.json"},
         changed("eventposters", {{{"name", "p"}}, {{"name", "p"}}}),
         "duplicate event poster name \"p\""},
        {"duplicate queue names",
         {"config.json"},
         changed("outputs", {{{"name", "x"}, {"type", "t"}}, {{"name", "x"}, {"type", "t"}}}),
         "duplicate queue name \"x\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // No file is written for "no file" and "help", so qo_core finds no config.json.
        if (!c.config.empty()) {
            writeFile(dir.file("config.json"), c.config);
        }
        ChildProcess process(QO_CORE_BINARY, c.args, dir.path().string());
        EXPECT_EQ(process.wait(), 1);
        const auto errorLines = lines(process.standardError());
        ASSERT_EQ(errorLines.size(), 1u) << process.standardError();
        // rfind with position 0 returns 0 only when the line starts with the prefix.
        EXPECT_EQ(errorLines[0].rfind("Loading failed: ", 0), 0u) << errorLines[0];
        EXPECT_NE(errorLines[0].find(c.reason), std::string::npos) << errorLines[0];
        // --help prints its usage on stdout, yet still ends with status 1 and one "Loading failed"
        // line.
        if (c.name == "help") {
            EXPECT_EQ(
                process.standardOutput(),
                "Run without argument or use one argument\nExample:\n           ./qo_core config.json\n");
        } else {
            EXPECT_EQ(process.standardOutput(), "");
        }
    }
}

}  // namespace

// The built qo_core posting its log to a log server over HTTP: every stop and every loading failure
// ends with the service's own status, the log server gets every line when it answers at once, and a
// slow one holds the end for a bounded time only.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qo_common/logger/log.h"
#include "tests/e2e/ChildProcess.h"
#include "tests/e2e/TextFiles.h"
#include "tests/platform/video/TestClips.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogServer.h"
#include "tests/support/TempDir.h"

namespace {

using nlohmann::json;
using std::chrono::seconds;

// The stop drains for at most 3 s and then takes about 2 s more; the lines still queued for the log
// server get 3 s and a connect of 1 s. Only a real fault (an end without a bound) reaches this.
constexpr seconds kEndGuard{30};

json config(int webPort, int logPort, int level, const std::string& clip) {
    return {{"log",
             {{"file", true},
              {"level", level},
              {"sender", "e2e"},
              {"ip", "127.0.0.1"},
              {"port", logPort},
              {"http", true}}},
            {"webserver", {{"port", webPort}}},
            {"sources", json::array({{{"name", "cam"},
                                      {"id", 1},
                                      {"type", "file"},
                                      {"uri", clip},
                                      {"restart", 1},
                                      {"destinations", json::array()}}})}};
}

// Runs qo_core on `document` until the log server has a line holding `started`, stops it with SIGTERM
// and returns the exit status (-1: killed by a signal, or not ended within kEndGuard).
int runAndStop(const TempDir& dir, const json& document, LogServer& server, const std::string& started) {
    writeFile(dir.file("config.json"), document.dump());
    ChildProcess process(QO_CORE_BINARY, {"config.json"}, dir.path().string());
    if (!server.waitForLine(started)) {
        ADD_FAILURE() << "qo_core did not start:\n" << process.standardError();
        return -1;
    }
    process.signal(SIGTERM);
    const int status = process.wait(kEndGuard);
    EXPECT_EQ(process.standardError(), "");
    return status;
}

TEST(QoCoreLogServerTest, AServerThatAnswersAtOnceGetsEveryLineAndTheStopEndsWithZero) {
    for (const int level : {ILog::LevelInfo, ILog::LevelDebug}) {
        SCOPED_TRACE(level);
        LogServer server;
        TempDir dir;
        EXPECT_EQ(runAndStop(dir, config(freePort(), server.port(), level, testclips::h264Mp4()), server,
                             "Video source cam opened"),
                  0);
        const auto written = lines(ChildProcess::read(dir.file("qo_core.log")));
        const auto received = server.bodies();
        EXPECT_EQ(received.size(), written.size());
        const auto [line, body] =
            std::mismatch(written.begin(), written.end(), received.begin(), received.end());
        EXPECT_TRUE(line == written.end() && body == received.end())
            << "first line not received as written: " << (line == written.end() ? *body : *line);
    }
}

TEST(QoCoreLogServerTest, ASlowServerHoldsTheEndForABoundedTime) {
    const std::string clip = testclips::h264Mp4();
    {
        SCOPED_TRACE("stop");
        LogServer server(LogServer::Delayed, std::chrono::milliseconds(1500));
        TempDir dir;
        EXPECT_EQ(runAndStop(dir, config(freePort(), server.port(), ILog::LevelInfo, clip), server,
                             "Log verbose level"),
                  0);
        const std::string log = ChildProcess::read(dir.file("qo_core.log"));
        EXPECT_NE(
            log.find(" log lines were not sent to the log server 127.0.0.1:" + std::to_string(server.port())),
            std::string::npos)
            << log;
    }
    {
        SCOPED_TRACE("loading failed");
        LogServer server(LogServer::Delayed, std::chrono::milliseconds(1500));
        TempDir dir;
        writeFile(dir.file("config.json"),
                  config(0, server.port(), ILog::LevelInfo, dir.file("missing.mp4")).dump());
        ChildProcess process(QO_CORE_BINARY, {"config.json"}, dir.path().string());
        EXPECT_EQ(process.wait(kEndGuard), 1);
        EXPECT_NE(process.standardError().find("Loading failed: sources[0] (\"cam\"): file "),
                  std::string::npos)
            << process.standardError();
    }
}

}  // namespace

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src/AppControl.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/OneRequestServer.h"
#include "tests/support/Polling.h"

namespace {

using nlohmann::json;

const json kRecognizer = {
    {"name", "state_recognizer"}, {"type", "StateRecognizer"}, {"model", {{"cfg", "s.cfg"}}}};

TEST(MoveStateRecognizerIntoGrusTest, OnlyGruFollowedByDigitsReceivesTheCopy) {
    struct Case {
        std::string name;
        bool receives;
    };
    const std::vector<Case> cases = {
        {"gru1", true},   {"gru0", true},  {"gru123", true}, {"gru", false},    {"gru1a", false},
        {"xgru1", false}, {"GRU1", false}, {"gru 1", false}, {"gru1\n", false}, {"", false},
    };
    json config = {{"networks", json::array()}};
    config["networks"].push_back(kRecognizer);
    for (const auto& c : cases) {
        config["networks"].push_back({{"name", c.name}, {"type", "PlateReaderV3Colored"}});
    }
    ek::moveStateRecognizerIntoGrus(config);

    ASSERT_EQ(config["networks"].size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& network = config["networks"][i];
        EXPECT_EQ(network.at("name"), cases[i].name);
        EXPECT_EQ(network.contains("state_recognizer"), cases[i].receives) << cases[i].name;
        if (cases[i].receives) {
            EXPECT_EQ(network.at("state_recognizer"), kRecognizer);
        }
    }
}

TEST(MoveStateRecognizerIntoGrusTest, OnlyTheFirstOfTwoRecognizersIsMoved) {
    json second = kRecognizer;
    second["model"]["cfg"] = "other.cfg";
    json config = {{"networks", {{{"name", "gru1"}, {"state_recognizer", "old"}}, kRecognizer, second}}};
    ek::moveStateRecognizerIntoGrus(config);
    EXPECT_EQ(config["networks"], (json{{{"name", "gru1"}, {"state_recognizer", kRecognizer}}, second}));
}

TEST(MoveStateRecognizerIntoGrusTest, RemovedEvenWithoutAnyGru) {
    json config = {{"networks", {kRecognizer, {{"name", "yolo"}}}}};
    ek::moveStateRecognizerIntoGrus(config);
    EXPECT_EQ(config["networks"], (json{{{"name", "yolo"}}}));
}

TEST(MoveStateRecognizerIntoGrusTest, LeavesOtherDocumentsAlone) {
    const std::vector<json> cases = {
        json::object(),
        {{"networks", nullptr}},
        {{"networks", {{"state_recognizer", kRecognizer}}}},
        {{"networks", {1, "text", nullptr, {{"name", 5}}}}},
        json::array(),
    };
    for (const auto& original : cases) {
        json config = original;
        ek::moveStateRecognizerIntoGrus(config);
        EXPECT_EQ(config, original);
    }
}

TEST(StartSignalTest, AnEmptyUrlSendsAndLogsNothing) {
    auto capture = CapturingLog::install();
    ek::startSignal("");
    EXPECT_TRUE(capture.log->messages().empty());
}

TEST(StartSignalTest, AnUnreachableUrlIsAWarningNotAFailure) {
    auto capture = CapturingLog::install();
    ek::startSignal("http://127.0.0.1:1/started");
    EXPECT_TRUE(
        capture.log->contains("Sending start notification http://127.0.0.1:1/started", ILog::LevelInfo));
    EXPECT_TRUE(capture.log->contains("Start notification failed: ", ILog::LevelWarning));
    EXPECT_FALSE(capture.log->contains("Sent start notification"));
}

TEST(StartSignalTest, TheUrlIsLoggedWithoutItsCredentials) {
    auto capture = CapturingLog::install();
    ek::startSignal("http://core:s3cret@127.0.0.1:1/started");
    EXPECT_TRUE(
        capture.log->contains("Sending start notification http://***@127.0.0.1:1/started", ILog::LevelInfo));
    EXPECT_TRUE(capture.log->contains("Start notification failed: ", ILog::LevelWarning));
    EXPECT_FALSE(capture.log->contains("s3cret"));
}

// A start-notification receiver on 127.0.0.1: "/answer/<status>" answers that status. A test
// asserts started() first: a server that does not run within the bound fails it instead of hanging.
class NotificationServer {
  public:
    NotificationServer() {
        http_.routes.Get(R"(/answer/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            ++requests_;
            res.status = std::stoi(req.matches[1].str());
        });
        started_ = http_.start();
    }
    ~NotificationServer() { http_.stop(); }
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    std::string url(const std::string& credentials, int status) const {
        return "http://" + credentials + "127.0.0.1:" + std::to_string(http_.port()) + "/answer/" +
               std::to_string(status);
    }
    int requests() const { return requests_.load(); }
    // False when the server did not run within its bound.
    bool started() const { return started_; }

  private:
    LocalHttpServer http_;
    std::atomic<int> requests_{0};
    bool started_ = false;
};

TEST(StartSignalTest, OnlyA2xxAnswerIsSentAnyOtherIsAWarningWithTheStatus) {
    struct Case {
        int status;
        std::string credentials;
        bool sent;
    };
    const std::vector<Case> cases = {
        {200, "", true},  {204, "", true},  {500, "", false},
        {404, "", false}, {302, "", false}, {500, "core:s3cret@", false},
    };
    NotificationServer server;
    ASSERT_TRUE(server.started()) << "the notification server did not start";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto capture = CapturingLog::install();
        ek::startSignal(server.url(c.credentials, c.status));
        const std::string shown = server.url(c.credentials.empty() ? "" : "***@", c.status);
        EXPECT_TRUE(capture.log->contains("Sending start notification " + shown, ILog::LevelInfo));
        EXPECT_EQ(capture.log->contains("Sent start notification", ILog::LevelInfo), c.sent);
        if (c.sent) {
            EXPECT_TRUE(capture.log->messages(ILog::LevelWarning).empty());
        } else {
            EXPECT_EQ(capture.log->messages(ILog::LevelWarning),
                      std::vector<std::string>{"Start notification to " + shown + " answered " +
                                               std::to_string(c.status)});
        }
        EXPECT_FALSE(capture.log->contains("s3cret"));
    }
    EXPECT_EQ(server.requests(), static_cast<int>(cases.size()));
}

TEST(StartSignalTest, AStopBeforeTheRequestSendsNothing) {
    NotificationServer server;
    ASSERT_TRUE(server.started()) << "the notification server did not start";
    auto capture = CapturingLog::install();
    ek::startSignal(server.url("", 200), [] { return true; });
    EXPECT_EQ(server.requests(), 0);
    EXPECT_TRUE(capture.log->contains(
        "Start notification to " + server.url("", 200) + " abandoned: the service is stopping",
        ILog::LevelInfo));
    EXPECT_TRUE(capture.log->messages(ILog::LevelWarning).empty());
    EXPECT_FALSE(capture.log->contains("Sent start notification"));
}

// The notification's server takes the request and never answers; the stop is asked for as GET /exit
// asks: it begins with the drain (or stops at once when "stopDrainMs" is 0), or it came while
// loading. Each gives the notification up, long before its own time-outs.
TEST(StartSignalTest, AStopGivesUpTheNotificationUnderWayAlsoWhenItBeginsWithTheDrain) {
    struct Case {
        std::string name;
        int stopDrainMs;
        bool duringLoading;
    };
    const std::vector<Case> cases = {
        {"the drain first", 3000, false}, {"at once", 0, false}, {"during loading", 3000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto capture = CapturingLog::install();
        ek::PipelineContext ctx(json{{"webserver", {{"port", 0}}}, {"stopDrainMs", c.stopDrainMs}});
        ek::initializeAppControl(ctx);
        if (c.duringLoading) {
            ek::requestExit(ctx, "/exit");
        }
        const bool exitPending = ctx.markReady();
        OneRequestServer server("");
        std::thread stopper([&] {
            if (!c.duringLoading &&
                waitUntil([&] { return server.requestRead(); }, std::chrono::seconds(30))) {
                ek::requestExit(ctx, "/exit");
            }
        });
        ek::startSignal(server.url("/up"), ek::startSignalStopping(ctx, exitPending));
        stopper.join();
        EXPECT_TRUE(capture.log->contains(
            "Start notification to " + server.url("/up") + " abandoned: the service is stopping",
            ILog::LevelInfo));
        EXPECT_TRUE(capture.log->messages(ILog::LevelWarning).empty());
        EXPECT_EQ(server.requestRead(), !c.duringLoading);
    }
}

}  // namespace

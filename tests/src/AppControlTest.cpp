#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/AppControl.h"
#include "tests/support/CapturingLog.h"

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

}  // namespace

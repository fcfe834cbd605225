#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "src/TriggerStatistics.h"

namespace {

TEST(TriggerStatisticsTest, NoTriggerYetGivesEmptyTimesAndZeroCounts) {
    ek::TriggerStatistics stats;
    const auto json = stats.json();
    EXPECT_EQ(json.at("firstTrigger"), "");
    EXPECT_EQ(json.at("lastTrigger"), "");
    EXPECT_FALSE(json.at("currentTime").get<std::string>().empty());
    EXPECT_EQ(json.at("received"), 0);
    EXPECT_EQ(json.at("accepted"), 0);
    EXPECT_EQ(json.at("dropped"), 0);
    EXPECT_EQ(json.at("droppedByReason"), (nlohmann::json{{"noOnlineCameras", 0},
                                                          {"duplicate", 0},
                                                          {"queueOverflow", 0},
                                                          {"threadLimit", 0},
                                                          {"builderNotFound", 0},
                                                          {"atStop", 0}}));
}

TEST(TriggerStatisticsTest, DroppedIsTheSumOfEveryReason) {
    ek::TriggerStatistics stats;
    stats.droppedNoCameras = 1;
    stats.droppedDuplicate = 2;
    stats.droppedQueueOverflow = 3;
    stats.droppedThreadLimit = 4;
    stats.droppedNoBuilder = 5;
    stats.droppedAtStop = 6;
    stats.accepted =
        14;  // handed to trigger threads, the duplicates and those dropped at the stop among them
    const auto json = stats.json();
    EXPECT_EQ(json.at("dropped"), 21);
    EXPECT_EQ(json.at("accepted"), 6);
    EXPECT_EQ(json.at("droppedByReason").at("duplicate"), 2);
    EXPECT_EQ(json.at("droppedByReason").at("builderNotFound"), 5);
}

TEST(TriggerStatisticsTest, ADuplicateCountsAsDroppedAndNotAsAccepted) {
    ek::TriggerStatistics stats;
    // Two triggers of one id: both pass intake to a trigger thread, where the second is found out.
    stats.onReceived();
    stats.onReceived();
    stats.accepted = 2;
    stats.droppedDuplicate = 1;
    const auto json = stats.json();
    EXPECT_EQ(json.at("accepted"), 1);
    EXPECT_EQ(json.at("dropped"), 1);
    EXPECT_EQ(json.at("accepted").get<int64_t>() + json.at("dropped").get<int64_t>(), json.at("received"));
}

// One trigger dropped for each reason: counted once among the dropped, under its own key, and as
// accepted only when it was not dropped after intake handed it to a trigger thread.
TEST(TriggerStatisticsTest, EachReasonCountsTheTriggerAsDroppedAndNotAsAccepted) {
    struct Case {
        const char* key;
        std::atomic<int64_t> ek::TriggerStatistics::*counter;
        bool launched;  // found out in the trigger thread, after intake counted it as accepted
    };
    const std::vector<Case> cases = {
        {"noOnlineCameras", &ek::TriggerStatistics::droppedNoCameras, false},
        {"duplicate", &ek::TriggerStatistics::droppedDuplicate, true},
        {"queueOverflow", &ek::TriggerStatistics::droppedQueueOverflow, false},
        {"threadLimit", &ek::TriggerStatistics::droppedThreadLimit, false},
        {"builderNotFound", &ek::TriggerStatistics::droppedNoBuilder, false},
        {"atStop", &ek::TriggerStatistics::droppedAtStop, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ek::TriggerStatistics stats;
        stats.onReceived();
        stats.accepted = c.launched ? 1 : 0;
        ++(stats.*c.counter);
        const auto json = stats.json();
        EXPECT_EQ(json.at("dropped"), 1);
        EXPECT_EQ(json.at("accepted"), 0);
        EXPECT_EQ(json.at("droppedByReason").at(c.key), 1);
        EXPECT_EQ(json.at("droppedByReason").size(), cases.size());
    }
}

TEST(TriggerStatisticsTest, FirstTriggerStaysWhileLastMoves) {
    ek::TriggerStatistics stats;
    stats.onReceived();
    const int64_t first = stats.firstTriggerTs;
    stats.firstTriggerTs = first - 5000;  // as if the first came earlier
    stats.onReceived();
    EXPECT_EQ(stats.received, 2);
    EXPECT_EQ(stats.firstTriggerTs, first - 5000);
    EXPECT_GE(stats.lastTriggerTs, first);
    const auto json = stats.json();
    EXPECT_NE(json.at("firstTrigger"), json.at("lastTrigger"));
    // Date, time with milliseconds and a zone offset, e.g. 2026-12-10T09:47:08.146+0000.
    EXPECT_EQ(json.at("lastTrigger").get<std::string>().size(), 28u);
}

}  // namespace

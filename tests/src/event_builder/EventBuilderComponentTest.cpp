/*
 * Tests the event builder base class: reading and refusing its configuration, validating the
 * event-model keys, grouping a frame's plate readings by object, matching readings to past events
 * by edit distance, and posting finished events to destination queues. TestBuilder opens the
 * base's protected services to the tests and replaces the builder hooks with inert overrides, so
 * only shared behaviour runs. The fixture builds such builders over one pipeline context that
 * holds three event queues named p1 to p3. Events get readings with rising frame timestamps from a
 * shared clock. A capturing log lets tests assert on the exact lines the base writes and on their
 * levels.
 */
#include "src/event_builder/EventBuilderComponent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qo_common/event_poster/QEVAEventPoster.h"
#include "src/PipelineContext.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/TempDir.h"

namespace {

using nlohmann::json;
using History = EventBuilderComponent::History;

// The base with its services opened to the test, as a builder sees them.
class TestBuilder : public EventBuilderComponent {
  public:
    using EventBuilderComponent::destinations;
    using EventBuilderComponent::EventBuilderComponent;
    using EventBuilderComponent::findEvent;
    using EventBuilderComponent::lprGroupByRect;
    using EventBuilderComponent::maxLevDist;
    using EventBuilderComponent::minLprStringSize;
    using EventBuilderComponent::minSubstringDist;
    using EventBuilderComponent::post;

    // Inert overrides, so that constructing a TestBuilder runs only the base constructor's
    // configuration reading and nothing else.
    void start() override {}
    void consume(std::shared_ptr<FrameWithInfo>) override {}
    void trigger(const QEVATriggerEvent&, const std::vector<int>&) override {}
    std::string getStatString() const override { return name; }
    json getStatistics() const override { return json::object(); }
    EventBuilderMode mode() const override { return EventBuilderMode::NonTriggered; }
};

// Every test here shares one context, which holds the queues that post() writes to and the stop
// flag it reads.
class EventBuilderComponentTest : public ::testing::Test {
  protected:
    EventBuilderComponentTest() {
        // Each queue takes 5 entries; the overflow test below fills exactly five to make the next
        // post wait.
        for (const char* poster : {"p1", "p2", "p3"}) {
            ctx.addEventQueue(poster, 5);
        }
        // Gives the events made by event() the same builder name that builder() uses.
        settings.eventBuilderName = "eb";
    }

    // Takes the smallest config the base accepts and lets extra override any key, because update
    // replaces same-named entries; for example, builder({{"destinations", {"p3"}}}) posts only to
    // p3.
    TestBuilder builder(json extra = json::object()) {
        json config = {{"name", "eb"}, {"destinations", {"p1"}}};
        config.update(extra);
        return TestBuilder(ctx, config);
    }

    // The error text of a configuration, or "" when it is accepted.
    std::string refusal(const json& config) {
        // Construction is the whole check: the base reads and validates its config there, and the
        // builder is then thrown away.
        try {
            TestBuilder b(ctx, config);
        } catch (const BuilderConfig::Error& e) {
            // Returns the full message, with its key path, so tests can compare the text exactly.
            return e.what();
        }
        return "";
    }

    // Each plate becomes one LPR reading on a fresh frame. Its timestamp is ++clock, so readings
    // stay in strict time order across all events in a test.
    std::shared_ptr<EventBase> event(const std::vector<std::string>& plates,
                                     EventBase::ProcessingState state = EventBase::Create) {
        auto e = std::make_shared<EventBase>(&settings);
        for (const auto& plate : plates) {
            auto lpr = std::make_shared<LPREvent>();
            lpr->fwi = std::make_shared<FrameWithInfo>();
            lpr->fwi->frame->timestamp = ++clock;
            lpr->value.value = plate;
            lpr->value.confidence = 0.9f;
            e->appendLPR(lpr);
        }
        // Set after the plates are appended, so the state a case asks for wins over anything
        // appendLPR may have set.
        e->processingState = state;
        return e;
    }

    // Installed for the fixture's whole life, so log lines from construction onward can be
    // checked.
    CapturingLog::Installed capture;
    ek::PipelineContext ctx{json{{"webserver", {{"port", 0}}}}};
    EventBaseSettings settings;
    int64_t clock = 0;
};

// The object id defaults to 0, so readings that name no object all fall into one group.
LPRDetection reading(const std::string& text, uint64_t objectId = 0) {
    LPRDetection d;
    d.value = text;
    d.confidence = 0.9f;
    d.idYoloInfo = objectId;
    return d;
}

TEST_F(EventBuilderComponentTest, SharedKeysAndTheirDefaults) {
    auto defaults = builder();
    EXPECT_EQ(defaults.name, "eb");
    EXPECT_EQ(defaults.laneId(), 1);
    EXPECT_EQ(defaults.laneName(), "lane1");
    // 0 means only exact matches and substring hits join an event, as the findEvent table shows.
    EXPECT_EQ(defaults.maxLevDist, 0u);
    EXPECT_EQ(defaults.minSubstringDist, 3u);
    EXPECT_EQ(defaults.minLprStringSize, 3u);
    EXPECT_EQ(defaults.destinations, std::vector<std::string>{"p1"});

    auto lane7 = builder({{"laneId", 7}});
    // When laneName is absent it is built from the lane id: 7 gives "lane7".
    EXPECT_EQ(lane7.laneName(), "lane7");  // the default follows the lane id

    auto set = builder({{"laneId", 3},
                        {"laneName", "north"},
                        {"maxLevDist", 2},
                        {"minSubstringDist", 5},
                        {"minLprStringSize", 0},
                        {"destinations", {"p3", "p1"}}});
    EXPECT_EQ(set.laneId(), 3);
    EXPECT_EQ(set.laneName(), "north");
    EXPECT_EQ(set.maxLevDist, 2u);
    EXPECT_EQ(set.minSubstringDist, 5u);
    EXPECT_EQ(set.minLprStringSize, 0u);
    EXPECT_EQ(set.destinations, (std::vector<std::string>{"p3", "p1"}));

    // A negative value is kept as the largest uint64, so every distance passes; the findEvent
    // table relies on this with -1.
    EXPECT_EQ(builder({{"maxLevDist", -1}}).maxLevDist, std::numeric_limits<uint64_t>::max());
    // A single string is taken as a one-item list.
    EXPECT_EQ(builder({{"destinations", "p2"}}).destinations, std::vector<std::string>{"p2"});
    // An empty list is allowed; post() then sends nothing.
    EXPECT_TRUE(builder({{"destinations", json::array()}}).destinations.empty());
}

// Every refusal names the key path, what was expected and the value found. Range errors also name
// the builder.
TEST_F(EventBuilderComponentTest, KeysThatCannotBeUsedAreRefusedByName) {
    const json base = {{"name", "eb"}, {"destinations", {"p1"}}};
    struct Case {
        json extra;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"name", 5}}, "name: expected a non-empty string, got number 5"},
        {{{"name", ""}}, R"(name: expected a non-empty string, got string "")"},
        {{{"name", nullptr}}, "name: expected a non-empty string, got null"},
        {{{"destinations", nullptr}}, "destinations: expected an array of strings, got null"},
        {{{"destinations", {"p1", 3}}}, "destinations[1]: expected a string, got number 3"},
        {{{"destinations", {"p1", "p4"}}}, "destinations[1]: no event poster named \"p4\""},
        {{{"destinations", "nope"}}, "destinations[0]: no event poster named \"nope\""},
        {{{"laneId", "2"}}, "laneId: expected an integer from -2147483648 to 2147483647, got string \"2\""},
        {{{"laneId", 2.5}}, "laneId: expected an integer from -2147483648 to 2147483647, got number 2.5"},
        {{{"laneId", 1LL << 40}},
         "laneId: expected an integer from -2147483648 to 2147483647, got number 1099511627776"},
        {{{"laneName", {1}}}, "laneName: expected a string, got array [1]"},
        {{{"maxLevDist", true}}, "maxLevDist: expected an integer, got boolean true"},
        {{{"minSubstringDist", -1}}, "minSubstringDist: must be at least 0, got -1 (builder \"eb\")"},
        {{{"minLprStringSize", -3}}, "minLprStringSize: must be at least 0, got -3 (builder \"eb\")"},
        // An unsigned read would have taken this as 2^64-1 without a word.
        {{{"minLprStringSize", std::numeric_limits<uint64_t>::max()}},
         "minLprStringSize: expected an integer, got number 18446744073709551615"},
        // The event-model keys of every builder kind are checked here too.
        {{{"maxNumberLpVariance", 0}}, "maxNumberLpVariance: must be at least 1, got 0 (builder \"eb\")"},
        {{{"minDetections", -1}}, "minDetections: must be at least 0, got -1 (builder \"eb\")"},
        {{{"lpConfidenceVariance", 0}},
         "lpConfidenceVariance: must be a finite number greater than 0, got 0.0 (builder \"eb\")"},
        {{{"lpConfidenceVariance", 1e-50}},
         "lpConfidenceVariance: must be a finite number greater than 0, got 1e-50 (builder \"eb\")"},
        {{{"lpConfidenceVariance", "0.05"}}, "lpConfidenceVariance: expected a number, got string \"0.05\""},
        // Long texts are cut in the message.
        {{{"laneId", std::string(100, 'x')}},
         "laneId: expected an integer from -2147483648 to 2147483647, got string \"" + std::string(59, 'x') +
             "..."},
    };
    // Each case changes one key of a valid base, so its message is the only error raised.
    for (const auto& c : cases) {
        json config = base;
        config.update(c.extra);
        SCOPED_TRACE(c.extra.dump());
        EXPECT_EQ(refusal(config), c.error);
    }
    // A missing required key is reported with what it should have been.
    EXPECT_EQ(refusal({{"destinations", {"p1"}}}), "name: missing, expected a non-empty string");
    EXPECT_EQ(refusal({{"name", "eb"}}), "destinations: missing, expected an array of strings");
    // A root that is not an object is refused with no key path.
    EXPECT_EQ(refusal(json::array()), "expected an object, got array []");
}

// validate() checks only the model keys. read() starts from the caller's defaults and overrides
// only the keys the config sets.
TEST(ModelKeysTest, ValidateRefusesWhatBreaksTheEventModelAndReadKeepsTheCallersDefaults) {
    using ModelKeys = EventBuilderComponent::ModelKeys;
    struct Case {
        ModelKeys keys;
        std::string error;
    };
    auto with = [](auto change) {
        ModelKeys k;
        change(k);
        return k;
    };
    const std::vector<Case> cases = {
        {ModelKeys{}, ""},
        {with([](ModelKeys& k) { k.maxNumberLpVariance = 1; }), ""},
        {with([](ModelKeys& k) { k.minDetections = 0; }), ""},
        {with([](ModelKeys& k) { k.minLprStringSize = 0; }), ""},
        {with([](ModelKeys& k) { k.minSubstringDist = 0; }), ""},
        {with([](ModelKeys& k) { k.maxNumberLpVariance = 0; }),
         "maxNumberLpVariance: must be at least 1, got 0 (builder \"t\")"},
        {with([](ModelKeys& k) { k.maxNumberLpVariance = -5; }),
         "maxNumberLpVariance: must be at least 1, got -5 (builder \"t\")"},
        {with([](ModelKeys& k) { k.lpConfidenceVariance = -0.5; }),
         "lpConfidenceVariance: must be a finite number greater than 0, got -0.5 (builder \"t\")"},
        {with([](ModelKeys& k) { k.lpConfidenceVariance = 1e300; }),
         "lpConfidenceVariance: must be a finite number greater than 0, got 1e+300 (builder \"t\")"},
        {with([](ModelKeys& k) { k.minDetections = -1; }),
         "minDetections: must be at least 0, got -1 (builder \"t\")"},
    };
    // A valid case must not throw and must expect "". An invalid one must throw
    // BuilderConfig::Error with exactly the expected text.
    for (const auto& c : cases) {
        try {
            c.keys.validate("t");
            EXPECT_EQ(c.error, "");
        } catch (const BuilderConfig::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }

    // Defaults as a builder kind might pass them. Only minDetections and maxNumberLpVariance
    // differ from a plain ModelKeys.
    ModelKeys trainDefaults;
    trainDefaults.minDetections = 1;
    trainDefaults.maxNumberLpVariance = 4;
    const json config = {{"maxNumberLpVariance", 2}, {"minSubstringDist", 6}};
    // Trace: maxNumberLpVariance 4 becomes 2 and minSubstringDist becomes 6 from the config.
    // minDetections keeps the caller's 1, and the rest keep the ModelKeys values 3 and 0.05.
    const ModelKeys read = ModelKeys::read(BuilderConfig(config), "t", trainDefaults);
    EXPECT_EQ(read.minDetections, 1);
    EXPECT_EQ(read.maxNumberLpVariance, 2);
    EXPECT_EQ(read.minSubstringDist, 6);
    EXPECT_EQ(read.minLprStringSize, 3);
    EXPECT_DOUBLE_EQ(read.lpConfidenceVariance, 0.05);
    // read() validates what it reads, so -2 is refused even though the default was fine.
    EXPECT_THROW(ModelKeys::read(BuilderConfig(json{{"minDetections", -2}}), "t", trainDefaults),
                 BuilderConfig::Error);
}

// under() puts the loader's element path in front, joined by a dot. When the key is empty, the
// path alone replaces it.
TEST(BuilderConfigErrorTest, TheLoaderPutsTheElementInFront) {
    BuilderConfig::Error key("laneId", "expected an integer, got string \"2\"");
    EXPECT_EQ(std::string(key.under("eventbuilders[1]").what()),
              "eventbuilders[1].laneId: expected an integer, got string \"2\"");
    BuilderConfig::Error item("destinations[0]", "no event poster named \"x\"");
    EXPECT_EQ(std::string(item.under("eventbuilders[0]").what()),
              "eventbuilders[0].destinations[0]: no event poster named \"x\"");
    BuilderConfig::Error whole("", "expected an object, got number 7");
    EXPECT_EQ(std::string(whole.under("eventbuilders[2]").what()),
              "eventbuilders[2]: expected an object, got number 7");
}

// Grouping keeps readings strictly longer than minLprStringSize, counted in bytes. Groups come out
// ordered by object id, and readings keep their frame order within each group.
TEST_F(EventBuilderComponentTest, GroupingKeepsReadingsLongerThanTheMinimumByObjectInFrameOrder) {
    auto eb = builder();
    auto frame = std::make_shared<FrameWithInfo>();
    // A frame with no readings gives no groups.
    EXPECT_TRUE(eb.lprGroupByRect(frame).empty());

    // Lengths are counted in bytes: "ÄBC" is 4 bytes long.
    frame->lprDetections = {reading("ABCD", 5),
                            reading("ABC", 5),
                            reading("XYZW", 2),
                            reading("LMNO", 5),
                            reading("\xC3\x84"
                                    "BC",
                                    9),
                            reading("", 2)};
    // With the default minimum 3, "ABC" (3 bytes) and "" are dropped, while "ÄBC" (4 bytes) stays.
    // That leaves object 5 with ABCD and LMNO, object 2 with XYZW, and object 9 with one reading.
    const auto groups = eb.lprGroupByRect(frame);
    ASSERT_EQ(groups.size(), 3u);
    std::vector<uint64_t> ids;
    for (const auto& [id, readings] : groups) {
        ids.push_back(id);
    }
    EXPECT_EQ(ids, (std::vector<uint64_t>{2, 5, 9}));
    ASSERT_EQ(groups.at(5).size(), 2u);
    // Groups hold pointers into frame->lprDetections, so the frame must outlive them and must not
    // be resized while they are used.
    EXPECT_EQ(groups.at(5)[0], &frame->lprDetections[0]);  // pointers into the frame
    EXPECT_EQ(groups.at(5)[1], &frame->lprDetections[3]);
    EXPECT_EQ(groups.at(2).size(), 1u);
    EXPECT_EQ(groups.at(9).size(), 1u);
    EXPECT_TRUE(capture.log->contains("eb: drop LPR by size: ABC", ILog::LevelDebug));
    EXPECT_TRUE(capture.log->contains("eb: LPR income: LMNO, id rect: 5", ILog::LevelDebug));

    // At 4, every reading is at most 4 bytes, so none is strictly longer and nothing is kept.
    auto none = builder({{"minLprStringSize", 4}});
    EXPECT_TRUE(none.lprGroupByRect(frame).empty());
    // At 0, "ABC" joins object 5, giving three readings.
    auto all = builder({{"minLprStringSize", 0}});
    EXPECT_EQ(all.lprGroupByRect(frame).at(5).size(), 3u);
}

// Each case lists the past events, the readings of one group and the limits, and gives which event
// findEvent returns or whether it creates a new one.
TEST_F(EventBuilderComponentTest, FindEventTable) {
    using S = EventBase::ProcessingState;
    struct Past {
        std::vector<std::string> plates;
        S state = EventBase::Create;
    };
    struct Case {
        const char* what;
        std::vector<Past> history;
        std::vector<std::string> readings;
        int64_t maxLevDist;
        // Trace for "two edits at maxLevDist 2": ABC123 to ABD124 needs two substitutions, so it
        // is within the limit and index 0 is returned. AXD124 needs three, so a new event is made.
        int expected;  // index into the history; -1: a new event at the back
        int64_t minSubstringDist = 3;
    };
    const std::vector<Case> cases = {
        {"empty history", {}, {"ABC123"}, 0, -1},
        {"Combined events never match", {{{"ABC123"}, EventBase::Combined}}, {"ABC123"}, -1, -1},
        {"a finished event still matches", {{{"ABC123"}, EventBase::Finish}}, {"ABC123"}, 0, 0},
        {"an ignored one too", {{{"ABC123"}, EventBase::Ignored}}, {"ABC123"}, 0, 0},
        {"two holders: the older wins", {{{"ABC123"}}, {{"ABC123"}}}, {"ABC123"}, 0, 0},
        {"past a Combined holder", {{{"ABC123"}, EventBase::Combined}, {{"ABC123"}}}, {"ABC123"}, 0, 1},
        {"one edit at maxLevDist 0", {{{"ABC123"}}}, {"ABC124"}, 0, -1},
        {"two edits at maxLevDist 2", {{{"ABC123"}}}, {"ABD124"}, 2, 0},
        {"three edits at maxLevDist 2", {{{"ABC123"}}}, {"AXD124"}, 2, -1},
        {"the nearer event beats the older", {{{"ABC123"}}, {{"ABC124"}}}, {"ABD124"}, 2, 1},
        {"negative maxLevDist admits any distance", {{{"ZZZ999"}}}, {"ABC123"}, -1, 0},
        {"negative maxLevDist skips Combined",
         {{{"ZZZ999"}, EventBase::Combined}, {{"Q"}}},
         {"ABC123"},
         -1,
         1},
        {"a substring counts 0", {{{"ABC1234"}}}, {"C1234"}, 0, 0},
        {"a substring below minSubstringDist", {{{"ABC1234"}}}, {"C1234"}, 0, -1, 6},
        {"substring and exact tie: the older wins", {{{"ABC1234"}}, {{"ABC12345"}}}, {"ABC12345"}, 0, 0},
        {"exact and substring tie: the older wins", {{{"ABC12345"}}, {{"ABC1234"}}}, {"ABC12345"}, 0, 0},
        {"any reading of the group may match", {{{"XYZ789"}}, {{"ABC123"}}}, {"QQQ000", "ABC123"}, 0, 1},
        {"any plate of the event may match", {{{"AAA111", "ABC123", "ZZZ999"}}}, {"ABC123"}, 0, 0},
        {"an event without plates takes no part", {{{}}}, {"ABC123"}, -1, -1},
    };
    // Each case gets a fresh builder and history, so one case cannot affect the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto eb = builder({{"maxLevDist", c.maxLevDist}, {"minSubstringDist", c.minSubstringDist}});
        History history;
        std::vector<std::shared_ptr<EventBase>> past;
        for (const auto& p : c.history) {
            past.push_back(event(p.plates, p.state));
            history.push_back(past.back());
        }
        std::vector<LPRDetection> readings;
        for (const auto& text : c.readings) {
            readings.push_back(reading(text));
        }
        std::vector<const LPRDetection*> group;
        // findEvent takes pointers, so readings must not grow after this loop.
        for (const auto& r : readings) {
            group.push_back(&r);
        }
        std::shared_ptr<EventBase> created;
        // The callback records what it made. A match must never call it, and a miss must call it
        // once.
        auto found = eb.findEvent(&history, group, [&] { return created = event({}); });
        // On a miss, the new event is appended at the back of the history and returned.
        if (c.expected < 0) {
            ASSERT_TRUE(created);
            EXPECT_EQ(found, created);
            EXPECT_EQ(history.size(), past.size() + 1);
            EXPECT_EQ(history.back(), created);
        } else {
            EXPECT_FALSE(created);
            // On a match, the past event itself is returned and the history keeps its length.
            EXPECT_EQ(found, past[static_cast<size_t>(c.expected)]);
            EXPECT_EQ(history.size(), past.size());
        }
    }
}

// findEvent logs one distance line for each reading and event pair, without changing the event it
// matches.
TEST_F(EventBuilderComponentTest, FindEventLogsEveryDistanceVerbatimAndChangesNothing) {
    auto eb = builder();
    // The second event's plate holds printf-style sequences, to show that plates reach the log as
    // plain text.
    History history{event({"ABC123", "ABC124", "ZABC123"}), event({"A%sB%n"})};
    const auto before = history.front()->histogram.size();
    const LPRDetection plain = reading("ABC123");
    const LPRDetection percent = reading("%s%n%d");
    // A match is certain here, so the callback that returns null is never called.
    auto found = eb.findEvent(&history, {&plain, &percent}, [] { return nullptr; });
    EXPECT_EQ(found, history.front());
    // The histogram and the frame count (3, one per plate) are the same after the call: finding
    // does not append the readings.
    EXPECT_EQ(history.front()->histogram.size(), before);
    EXPECT_EQ(history.front()->counterFrames, 3u);

    const auto debug = capture.log->messages(ILog::LevelDebug);
    auto has = [&](const std::string& line) {
        return std::find(debug.begin(), debug.end(), line) != debug.end();
    };
    // Plate order: equal, one edit, containing.
    EXPECT_TRUE(has("eb: distance for ABC123: 0 1 X "));
    // Distances for a reading with no match keep the percent signs as written.
    EXPECT_TRUE(has("eb: distance for %s%n%d: 6 6 7 "));
    EXPECT_TRUE(has("eb: distance for %s%n%d: 4 "));
    EXPECT_TRUE(has("eb: distance for ABC123: 5 "));
    EXPECT_TRUE(has("eb: Get levenstein distance for event ID: " + std::to_string(history.back()->id) +
                    ", LP: A%sB%n"));
}

// When the create callback throws, the exception passes out of findEvent and nothing is appended.
TEST_F(EventBuilderComponentTest, ACreateEventThatThrowsLeavesTheHistoryAlone) {
    auto eb = builder();
    History history{event({"XYZ789"})};
    const LPRDetection r = reading("ABC123");
    EXPECT_THROW(
        eb.findEvent(&history, {&r}, []() -> std::shared_ptr<EventBase> { throw std::runtime_error("no"); }),
        std::runtime_error);
    EXPECT_EQ(history.size(), 1u);

    // A callback that succeeds appends its event and logs the new event's id.
    auto created = eb.findEvent(&history, {&r}, [&] { return event({}); });
    EXPECT_EQ(history.size(), 2u);
    EXPECT_TRUE(
        capture.log->contains("eb: created new event ID " + std::to_string(created->id), ILog::LevelDebug));
}

// The event and its trigger carry the same guid, so either copy can be traced back.
QEVAPair pairWithGuid(const std::string& guid) {
    QEVAPair pair(std::make_unique<QEVAEvent>(), std::make_unique<QEVATriggerEvent>());
    pair.event->guid = guid;
    pair.triggerEvent->triggerGuid = guid;
    return pair;
}

// Destinations are listed out of queue order, and each one must still receive its own copy.
TEST_F(EventBuilderComponentTest, PostGivesEveryDestinationItsOwnCopyInOrder) {
    auto eb = builder({{"destinations", {"p3", "p1", "p2"}}});
    const QEVAPair pair = pairWithGuid("e1");
    eb.post(pair);
    std::vector<QEVAPair> got;
    for (const char* poster : {"p1", "p2", "p3"}) {
        ASSERT_EQ(ctx.eventQueues.at(poster)->size(), 1u) << poster;
        got.push_back(ctx.eventQueues.at(poster)->pop());
    }
    for (const auto& p : got) {
        ASSERT_TRUE(p.event && p.triggerEvent);
        EXPECT_EQ(p.event->guid, "e1");
        // Copies are separate objects from the original and from each other.
        EXPECT_NE(p.event.get(), pair.event.get());
        EXPECT_NE(p.triggerEvent.get(), pair.triggerEvent.get());
    }
    EXPECT_NE(got[0].event.get(), got[1].event.get());
    // Changing one copy's guid leaves the other untouched, so posters can safely modify what they
    // pop.
    got[0].event->guid = "changed";
    EXPECT_EQ(got[1].event->guid, "e1");

    // A poison pair is not posted, and a builder with no destinations posts nothing, so every
    // queue stays empty.
    eb.post(QEVAPair::makePoison());
    builder({{"destinations", json::array()}}).post(pair);
    for (const char* poster : {"p1", "p2", "p3"}) {
        EXPECT_EQ(ctx.eventQueues.at(poster)->size(), 0u) << poster;
    }
}

TEST_F(EventBuilderComponentTest, NothingIsPostedOnceTheServiceStops) {
    auto eb = builder({{"destinations", {"p1", "p2"}}});
    // Once the stop flag is set, post() delivers to no queue.
    ctx.stop = true;
    eb.post(pairWithGuid("late"));
    EXPECT_EQ(ctx.eventQueues.at("p1")->size(), 0u);
    EXPECT_EQ(ctx.eventQueues.at("p2")->size(), 0u);
}

// No event skipped at the stop goes without its line. For a poster with a thread it is lost: a
// Warning, counted in that poster's "dropped". A destination without a poster thread would have
// discarded it anyway: Info, nothing counted.
TEST_F(EventBuilderComponentTest, AnEventSkippedAtTheStopIsCountedByItsPosterThread) {
    // p1 gets a poster object whose spool is in a temporary directory. p2 keeps only its queue.
    TempDir dir;
    QEVAEventPoster::globalInit();
    ctx.eventPosters["p1"] = std::make_shared<QEVAEventPoster>(
        json{{"name", "p1"}, {"url", "http://127.0.0.1:1/"}, {"spoolPath", dir.file("spool")}});
    struct Case {
        const char* destination;
        int level;
    };
    // Each destination expects a different log level for the same skipped event.
    const std::vector<Case> cases = {{"p1", ILog::LevelWarning}, {"p2", ILog::LevelInfo}};
    auto eb = builder({{"destinations", {"p1", "p2"}}});
    ctx.stop = true;
    eb.post(pairWithGuid("late"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        EXPECT_EQ(ctx.eventQueues.at(c.destination)->size(), 0u);
        // The message names the event's guid, an empty lane and a placeholder when there is no
        // plate.
        EXPECT_EQ(capture.log->count(std::string("EventBuilderComponent: event late (lane , plate <no "
                                                 "recognition>) not delivered to ") +
                                         c.destination + ": the service is stopping",
                                     c.level),
                  1u);
    }
    // Only p1, which has a poster, counts the skipped event in its statistics.
    EXPECT_EQ(ctx.eventPosters.at("p1")->statistics()["dropped"], 1);
}

// With all five slots full, post() logs an overflow and waits. One pop frees a slot, and the
// waiting post then completes.
TEST_F(EventBuilderComponentTest, AFullQueueHoldsThePostUntilAPopAndItsPoisonReleasesIt) {
    auto eb = builder({{"destinations", {"p1"}}});
    auto& queue = *ctx.eventQueues.at("p1");
    for (int i = 0; i < 5; ++i) {
        queue.push(pairWithGuid("old" + std::to_string(i)));
    }
    // Runs on another thread because the call blocks until room appears.
    auto blocked = std::async(std::launch::async, [&] { eb.post(pairWithGuid("new")); });
    ASSERT_TRUE(capture.log->waitFor("EventBuilderComponent: event queue overflow: p1"));
    // Still waiting 50 ms after the overflow log, which shows that the post does not give up or
    // drop the event.
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(queue.pop().event->guid, "old0");
    blocked.get();
    // old0 left and "new" came in, so the count is back at 5.
    EXPECT_EQ(queue.size(), 5u);

    // The queue is full again, so this post also blocks. The loop waits for its second overflow
    // line before poisoning.
    auto dropped = std::async(std::launch::async, [&] { eb.post(pairWithGuid("dropped")); });
    while (capture.log->count("event queue overflow: p1") < 2) {
        std::this_thread::yield();
    }
    // Poisoning releases the waiting post without queuing its event. Afterwards the queue holds
    // just the poison.
    queue.poison(QEVAPair::makePoison());
    dropped.get();
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_TRUE(queue.pop().poison);
}

}  // namespace

/*
 * Tests the checks made while a pipeline is loaded: checkUniqueNames refuses names that would
 * share a queue or a status entry, and loadPipeline checks the arrays and names it is given and
 * rewrites the caller's copy of the document. The tests also cover
 * warnAboutDestinationsWithoutQueue and warnAboutLanes, which only warn. Most tests install a
 * CapturingLog so that warnings can be counted or compared exactly. loadingError runs a whole load
 * and reduces the outcome to an error text. loadFakes fills a context the way the loaders would,
 * so the lane checks can run without real sources or builders.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/AppControl.h"
#include "src/PipelineLoading.h"
#include "tests/src/FakeEventBuilder.h"
#include "tests/src/FakeVideoSource.h"
#include "tests/support/CapturingLog.h"

namespace {

using nlohmann::json;

// Returns the message of whatever loadPipeline throws, or the empty string when it returns
// normally. The config is taken by value, so the rewriting that loadPipeline does to it never
// reaches the caller's document.
std::string loadingError(json config) {
    ek::PipelineContext ctx(json{{"webserver", {{"port", 0}}}});
    try {
        ek::loadPipeline(ctx, config);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Only the name check runs here, with no context and no loaders, so each case's message must come
// from checkUniqueNames itself.
TEST(CheckUniqueNamesTest, RefusesNamesThatWouldShareAQueue) {
    struct Case {
        json config;
        std::string error;  // empty: accepted
    };
    // Queue clashes and status-entry clashes end differently; this suffix is the status-entry
    // ending.
    const std::string kOwnEntry = ": each needs an entry of its own in the status document";
    // The network case shows that a network named "yolo" also claims the queue "yolo_infer", so an
    // output with that name clashes even though no two names are equal.
    const std::vector<Case> cases = {
        {json::object(), ""},
        {{{"eventbuilders", {{{"name", "eb"}}}},
          {"networks", {{{"name", "yolo"}}}},
          {"outputs", {{{"name", "out"}}}}},
         ""},
        {{{"eventbuilders", {{{"name", "x"}}, {{"name", "x"}}}}},
         "duplicate queue name \"x\" (eventbuilders and eventbuilders): each needs a queue of its own"},
        {{{"eventbuilders", {{{"name", "x"}}}}, {"outputs", {{{"name", "x"}}}}},
         "duplicate queue name \"x\" (eventbuilders and outputs): each needs a queue of its own"},
        {{{"networks", {{{"name", "yolo"}}}}, {"outputs", {{{"name", "yolo_infer"}}}}},
         "duplicate queue name \"yolo_infer\" (networks and outputs): each needs a queue of its own"},
        {{{"networks", {{{"name", "a"}}, {{"name", "a"}}}}},
         "duplicate queue name \"a\" (networks and networks): each needs a queue of its own"},
        {{{"eventposters", {{{"name", "p"}}, {{"name", "p"}, {"url", "http://x"}}}}},
         "duplicate event poster name \"p\" (eventposters and eventposters): each needs a queue of its own"},
        {{{"sources", {{{"name", "cam"}}, {{"name", "cam"}}}}},
         "duplicate source name \"cam\" (sources and sources): each needs a queue of its own"},
        // A poster may share a name with a source or a builder: their queues live in different maps,
        // and posters write no status entry.
        {{{"eventposters", {{{"name", "n"}}}}, {"sources", {{{"name", "n"}}}}}, ""},
        {{{"eventposters", {{{"name", "n"}}}}, {"eventbuilders", {{{"name", "n"}}}}}, ""},
        // Sources and builders write status entries under their names, beside "core" and "triggers".
        {{{"sources", {{{"name", "n"}}}}, {"eventbuilders", {{{"name", "n"}}}}},
         "duplicate status name \"n\" (sources and eventbuilders)" + kOwnEntry},
        {{{"sources", {{{"name", "core"}}}}},
         "duplicate status name \"core\" (the service state and sources)" + kOwnEntry},
        {{{"eventbuilders", {{{"name", "triggers"}}}}},
         "duplicate status name \"triggers\" (the trigger statistics and eventbuilders)" + kOwnEntry},
        // Elements without a non-empty text name are the loaders' to refuse.
        {{{"networks", {{{"type", "yolo"}}, {{"type", "yolo"}}, {{"name", 1}}, {{"name", 1}}, 7}}}, ""},
        {{{"sources", {{{"name", ""}}, {{"name", ""}}}}}, ""},
        // An object's values count as its elements.
        {{{"outputs", {{"o1", {{"name", "o"}}}, {"o2", {{"name", "o"}}}}}},
         "duplicate queue name \"o\" (outputs and outputs): each needs a queue of its own"},
    };
    // The config dump in the trace identifies which table row failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.dump());
        if (c.error.empty()) {
            EXPECT_NO_THROW(ek::checkUniqueNames(c.config));
            continue;
        }
        // A refusal must be a std::runtime_error carrying exactly the expected text. Any other
        // exception type escapes the catch and fails the test, and returning normally is reported
        // as "accepted".
        try {
            ek::checkUniqueNames(c.config);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// Every entry of the status document that the service writes itself is refused as the name of a
// source or a builder, which would write the same entry.
TEST(LoadPipelineTest, StatusNamesOfTheServiceAreRefusedForSourcesAndBuilders) {
    // The install result must stay alive for the whole test, because messages are only captured
    // while it exists.
    auto capture = CapturingLog::install();
    struct Case {
        std::string name, writer;
    };
    // Each reserved entry is paired with the writer that the error message names as its owner.
    const Case cases[] = {
        {"core", "the service state"},
        {"triggers", "the trigger statistics"},
        {"posters", "the poster statistics"},
    };
    for (const auto& c : cases) {
        for (const char* array : {"sources", "eventbuilders"}) {
            SCOPED_TRACE(std::string(array) + " " + c.name);
            // The empty "destinations" array leaves the name as the only thing about the element
            // that could be refused.
            EXPECT_EQ(loadingError({{array, {{{"name", c.name}, {"destinations", json::array()}}}}}),
                      "duplicate status name \"" + c.name + "\" (" + c.writer + " and " + array +
                          "): each needs an entry of its own in the status document");
        }
    }
}

// An absent key, an empty array and a JSON null all count as "nothing to load".
TEST(LoadPipelineTest, EmptyOrAbsentArraysLoadNothing) {
    auto capture = CapturingLog::install();
    EXPECT_EQ(loadingError(json::object()), "");
    EXPECT_EQ(loadingError({{"sources", json::array()}, {"outputs", json::array()}, {"networks", nullptr}}),
              "");
}

// A networks array whose only element is the recognizer must load without error, even though that
// element has no type.
TEST(LoadPipelineTest, TheStateRecognizerIsFoldedBeforeTheNetworksAreLoaded) {
    auto capture = CapturingLog::install();
    // Once folded away, the only network left is the recognizer's: an empty array remains.
    EXPECT_EQ(loadingError({{"networks", {{{"name", "state_recognizer"}}}}}), "");
}

// The second poster has no url or other keys, so the name check's message reaching the caller
// shows that the check runs before any loader.
TEST(LoadPipelineTest, DuplicateNamesFailBeforeAnyLoader) {
    auto capture = CapturingLog::install();
    EXPECT_EQ(
        loadingError({{"eventposters", {{{"name", "p"}}, {{"name", "p"}}}}}),
        "duplicate event poster name \"p\" (eventposters and eventposters): each needs a queue of its own");
}

// loadPipeline writes a null under every array key that is missing from the caller's config, so
// later code can read all five keys. ctx.config is left as it was constructed.
TEST(LoadPipelineTest, AbsentArraysBecomeNullInMainsCopy) {
    auto capture = CapturingLog::install();
    ek::PipelineContext ctx(json{{"webserver", {{"port", 0}}}});
    json config = json::object();
    ek::loadPipeline(ctx, config);
    for (const char* array : {"eventposters", "eventbuilders", "networks", "sources", "outputs"}) {
        ASSERT_TRUE(config.contains(array)) << array;
        EXPECT_TRUE(config[array].is_null()) << array;
    }
    EXPECT_FALSE(ctx.config.contains("sources"));  // the context keeps the document as read
}

// Unlike checkUniqueNames, which takes an object's values as its elements, loadPipeline refuses
// anything that is not an array. The message names the key, the JSON type and the dumped value.
TEST(LoadPipelineTest, ArraysThatAreNotArraysFailNamingTheArray) {
    auto capture = CapturingLog::install();
    for (const char* array : {"eventposters", "eventbuilders", "networks", "sources", "outputs"}) {
        EXPECT_EQ(loadingError({{array, {{"a", {{"name", "x"}}}}}}),
                  std::string(array) + R"(: expected an array, got object {"a":{"name":"x"}})");
        EXPECT_EQ(loadingError({{array, 5}}), std::string(array) + ": expected an array, got number 5");
        EXPECT_EQ(loadingError({{array, json::object()}}),
                  std::string(array) + ": expected an array, got object {}");
    }
}

// checkUniqueNames lets empty names through (see the table above); the loader then refuses the
// first bad element, and its message carries the array index. In the second case the index is 1.
TEST(LoadPipelineTest, EmptyNamesAreRefusedByTheirLoaderWithThePath) {
    auto capture = CapturingLog::install();
    EXPECT_EQ(loadingError({{"sources", {{{"name", ""}}, {{"name", ""}}}}}),
              R"(sources[0].name: expected a non-empty string, got string "")");
    EXPECT_EQ(loadingError({{"outputs", {{{"name", "o"}, {"type", "t"}}, {{"name", ""}, {"type", "t"}}}}}),
              R"(outputs[1].name: expected a non-empty string, got string "")");
}

// Only the queue "yolo" exists. "nowhere" in sources[0] and "gone" in networks[0] each give one
// warning, networks[1] has no destinations and gives none, so the count is 2.
TEST(LoadPipelineTest, DestinationsWithoutAQueueAreOneWarningEach) {
    auto capture = CapturingLog::install();
    ek::PipelineContext ctx(json{{"webserver", {{"port", 0}}}});
    ctx.addFrameQueue("yolo", 3);
    const json config = {{"sources", {{{"destinations", {"yolo", "nowhere"}}}}},
                         {"networks", {{{"destinations", {"gone"}}}, {{"name", "n"}}}}};
    ek::warnAboutDestinationsWithoutQueue(ctx, config);
    EXPECT_EQ(capture.log->count("no queue named", ILog::LevelWarning), 2u);
    EXPECT_TRUE(capture.log->contains(
        R"(sources[0].destinations[1]: no queue named "nowhere"; frames sent there are skipped)",
        ILog::LevelWarning));
    EXPECT_TRUE(
        capture.log->contains(R"(networks[0].destinations[0]: no queue named "gone")", ILog::LevelWarning));
}

// Fills the context as the loaders would from `config`, with the loaders' defaults: a builder
// on lane 1, a source on lane 0 with id 0. A source marked "testNotMade" stands for one the video
// library had no implementation for.
void loadFakes(ek::PipelineContext& ctx, const json& config) {
    // Every builder is a NonTriggered FakeEventBuilder; its lane comes from "laneId" and defaults
    // to 1.
    for (const auto& builder : config.value("eventbuilders", json::array())) {
        const std::string name = builder.at("name");
        ctx.eventBuilders[name] = std::make_shared<FakeEventBuilder>(name, builder.value("laneId", 1),
                                                                     EventBuilderMode::NonTriggered);
    }
    for (const auto& source : config.value("sources", json::array())) {
        // A source marked "testNotMade" is never added, so warnAboutLanes sees its config element
        // but no source object for it.
        if (!source.contains("testNotMade")) {
            ctx.addVideoSource(std::make_unique<FakeVideoSource>(source.at("name"), source.value("id", 0),
                                                                 source.value("laneId", 0)));
        }
    }
}

// The expected warnings are the full ordered list: builder lane warnings come before source lane
// warnings. "(the default)" is added only when the key is missing from the config.
TEST(WarnAboutLanesTest, EachQuietLaneMistakeIsOneWarningNamingItsKeys) {
    struct Case {
        json config;
        std::vector<std::string> warnings;
    };
    // Worked example from the third case: eb1 is on lane 1 and eb2 on lane 2, source a is on lane
    // 2 and source b on lane 3. Only eb2 and a share a lane, so eb1 and b are each warned about
    // once.
    const Case cases[] = {
        {{{"eventbuilders", {{{"name", "eb"}, {"laneId", 1}}}},
          {"sources",
           {{{"name", "a"}, {"id", 1}, {"laneId", 1}}, {{"name", "b"}, {"id", 2}, {"laneId", 1}}}}},
         {}},
        // Nothing set: the builder's lane 1 and the source's lane 0 miss each other.
        {{{"eventbuilders", {{{"name", "eb"}}}}, {"sources", {{{"name", "cam"}}}}},
         {R"(eventbuilders[0].laneId: no source is on lane 1 (the default); builder "eb" has no camera)",
          R"(sources[0].laneId: no event builder is on lane 0 (the default); source "cam" is no builder's camera)"}},
        {{{"eventbuilders", {{{"name", "eb1"}, {"laneId", 1}}, {{"name", "eb2"}, {"laneId", 2}}}},
          {"sources",
           {{{"name", "a"}, {"id", 1}, {"laneId", 2}}, {{"name", "b"}, {"id", 2}, {"laneId", 3}}}}},
         {R"(eventbuilders[0].laneId: no source is on lane 1; builder "eb1" has no camera)",
          R"(sources[1].laneId: no event builder is on lane 3; source "b" is no builder's camera)"}},
        {{{"eventbuilders", {{{"name", "eb"}, {"laneId", 2}}}}},
         {R"(eventbuilders[0].laneId: no source is on lane 2; builder "eb" has no camera)"}},
        {{{"sources", {{{"name", "cam"}, {"id", 4}, {"laneId", 2}}}}},
         {R"(sources[0].laneId: no event builder is on lane 2; source "cam" is no builder's camera)"}},
        // Two sources of one lane with one id.
        {{{"eventbuilders", {{{"name", "eb"}, {"laneId", 1}}}},
          {"sources",
           {{{"name", "a"}, {"id", 3}, {"laneId", 1}}, {{"name", "b"}, {"id", 3}, {"laneId", 1}}}}},
         {R"(sources[1].id: id 3 is also the id of sources[0] ("a"); sources are looked up by id, so "b" hides "a" from the builders and lane partners)"}},
        // ... of two lanes: the builders of the first lane lose their camera just the same.
        {{{"eventbuilders", {{{"name", "eb1"}, {"laneId", 1}}, {{"name", "eb2"}, {"laneId", 2}}}},
          {"sources",
           {{{"name", "a"}, {"id", 3}, {"laneId", 1}}, {{"name", "b"}, {"id", 3}, {"laneId", 2}}}}},
         {R"(sources[1].id: id 3 is also the id of sources[0] ("a"); sources are looked up by id, so "b" hides "a" from the builders and lane partners)"}},
        // Ids left unset: every later source is named, each against the first.
        {{{"eventbuilders", {{{"name", "eb"}, {"laneId", 1}}}},
          {"sources",
           {{{"name", "a"}, {"laneId", 1}}, {{"name", "b"}, {"laneId", 1}}, {{"name", "c"}, {"laneId", 1}}}}},
         {R"(sources[1].id: id 0 (the default) is also the id of sources[0] ("a"); sources are looked up by id, so "b" hides "a" from the builders and lane partners)",
          R"(sources[2].id: id 0 (the default) is also the id of sources[0] ("a"); sources are looked up by id, so "c" hides "a" from the builders and lane partners)"}},
        // A source the video library did not make neither serves a lane nor takes an id.
        {{{"eventbuilders", {{{"name", "eb"}, {"laneId", 1}}}},
          {"sources",
           {{{"name", "gone"}, {"id", 1}, {"laneId", 1}, {"testNotMade", true}},
            {{"name", "a"}, {"id", 1}, {"laneId", 2}}}}},
         {R"(eventbuilders[0].laneId: no source is on lane 1; builder "eb" has no camera)",
          R"(sources[1].laneId: no event builder is on lane 2; source "a" is no builder's camera)"}},
        {json::object(), {}},
    };
    // Each case gets a fresh capture and a fresh context, so warnings from one case never mix into
    // another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.dump());
        auto capture = CapturingLog::install();
        ek::PipelineContext ctx(json{{"webserver", {{"port", 0}}}});
        loadFakes(ctx, c.config);
        ek::warnAboutLanes(ctx, c.config);
        EXPECT_EQ(capture.log->messages(ILog::LevelWarning), c.warnings);
    }
}

// The lane warnings come with the loading itself.
TEST(LoadPipelineTest, ABuilderWithoutASourceIsWarnedAboutAtLoading) {
    // Unlike the fake-based test above, this goes through the real loaders, with a poster and a
    // TrainSequence builder.
    auto capture = CapturingLog::install();
    ek::PipelineContext ctx(json{{"webserver", {{"port", 0}}}});
    ek::initializeAppControl(ctx);  // its terminate stops the poster thread with the context
    // The config is not const because loadPipeline rewrites it.
    json config = {
        {"eventposters", {{{"name", "p1"}}}},
        {"eventbuilders", {{{"name", "train"}, {"type", "TrainSequence"}, {"destinations", {"p1"}}}}}};
    ek::loadPipeline(ctx, config);
    // The lane warning is the only warning, which shows the poster destination "p1" resolved to a
    // queue.
    EXPECT_EQ(
        capture.log->messages(ILog::LevelWarning),
        std::vector<std::string>{
            R"(eventbuilders[0].laneId: no source is on lane 1 (the default); builder "train" has no camera)"});
}

}  // namespace

/*
 * Holds what every event builder shares: reading and checking configuration, grouping plate
 * readings, matching readings to open events, and posting finished events to the named queues.
 * createEventBuilder picks a kind by "type" (default "LP"), and for "LP" createLpEventBuilder
 * picks by "triggeredMode" (default 0); any other value throws BuilderConfig::Error listing the
 * accepted ones. The base constructor checks every key it owns and that each destination has a
 * queue, so a wrong configuration fails at construction and not while events flow.
 */
#include "src/event_builder/EventBuilderComponent.h"

#include <climits>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "qo_common/logger/log.h"
#include "qo_common/utils/EventBuilderUtils.h"
#include "qo_common/utils/JsonBrief.h"
#include "src/PipelineContext.h"
#include "src/event_builder/NonTriggeredBuilder.h"
#include "src/event_builder/NonTriggeredWTriggerBuilder.h"
#include "src/event_builder/TrainBuilder.h"
#include "src/event_builder/TriggeredBuilder.h"

using nlohmann::json;

namespace {

using Maker = std::function<std::shared_ptr<IEventBuilderComponent>(ek::PipelineContext&, const json&)>;

template <typename Builder>
std::shared_ptr<IEventBuilderComponent> make(ek::PipelineContext& ctx, const json& config) {
    return std::make_shared<Builder>(ctx, config);
}

const std::map<int64_t, Maker>& lpBuilders() {
    // Mode 1 has no entry and is refused like any other unlisted mode.
    static const std::map<int64_t, Maker> byTriggeredMode = {
        {0, make<NonTriggeredEventBuilder>},
        {2, make<TriggeredEventBuilder>},
        {3, make<NTwTriggerEventBuilder>},
    };
    return byTriggeredMode;
}

const std::map<std::string, Maker>& builderKinds() {
    static const std::map<std::string, Maker> byType = {
        {"LP", createLpEventBuilder},
        {"TrainSequence", make<TrainBuilder>},
    };
    return byType;
}

// A configured value as the refusal shows it: cut short, without the type word, since the key's own
// reading has checked the type already.
std::string shownValue(const json& value) {
    constexpr size_t kShownChars = 40;
    const std::string brief = ek::briefJson(value, kShownChars);
    const std::string typeWord = std::string(value.type_name()) + " ";
    // rfind with position 0 only tests whether the brief starts with the type word; if it does,
    // that prefix is dropped, otherwise the brief is shown unchanged.
    return brief.rfind(typeWord, 0) == 0 ? brief.substr(typeWord.size()) : brief;
}

// "Event builder not implemented: <got> (expected <a>, <b> or <c>)", for the key that chose the kind.
template <typename Key>
[[noreturn]] void refuseKind(const char* key, const Key& got, const std::map<Key, Maker>& kinds) {
    std::string expected;
    size_t left = kinds.size();
    for (const auto& [kind, maker] : kinds) {
        (void)maker;
        // The map iterates in key order, and the separator depends on how many kinds remain, so
        // the modes read "0, 2 or 3" and the types read "LP" or "TrainSequence", each JSON-quoted.
        expected += json(kind).dump();
        --left;
        expected += left > 1 ? ", " : left == 1 ? " or " : "";
    }
    throw BuilderConfig::Error(
        key, "Event builder not implemented: " + shownValue(json(got)) + " (expected " + expected + ")");
}

std::string numberText(double value) {
    return json(value).dump();
}

[[noreturn]] void refuseValue(const char* key, const std::string& builderName, const std::string& rule,
                              const std::string& got) {
    throw BuilderConfig::Error(key, rule + ", got " + got + " (builder \"" + builderName + "\")");
}

void requireAtLeast(const char* key, int64_t value, int64_t least, const std::string& builderName) {
    if (value < least) {
        refuseValue(key, builderName, "must be at least " + std::to_string(least), std::to_string(value));
    }
}

// isSubstring takes an int; validation has made the value non-negative.
int substringMinimum(uint64_t minSubstringDist) {
    // A value above INT_MAX, such as 5000000000, is clamped to INT_MAX instead of wrapping.
    return minSubstringDist > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(minSubstringDist);
}

// The distance of one reading to one plate, and its mark in the distance line.
std::pair<uint64_t, std::string> distanceOf(const std::string& plate, const std::string& reading,
                                            int minSubstring) {
    if (plate == reading) {
        // An exact match and a substring match both count as distance 0; the marks "0" and "X"
        // only tell them apart in the debug line.
        return {0, "0 "};
    }
    if (EventBuilderUtils::isSubstring(plate, reading, minSubstring)) {
        return {0, "X "};
    }
    const uint64_t d = EventBuilderUtils::levensteinDistance(plate, reading);
    return {d, std::to_string(d) + " "};
}

}  // namespace

EventBuilderComponent::ModelKeys EventBuilderComponent::ModelKeys::read(const BuilderConfig& config,
                                                                        const std::string& builderName,
                                                                        const ModelKeys& defaults) {
    ModelKeys keys;
    // Each key falls back to the caller's defaults, and the values are checked together only after
    // all are read.
    keys.minSubstringDist = config.integer("minSubstringDist", defaults.minSubstringDist);
    keys.minLprStringSize = config.integer("minLprStringSize", defaults.minLprStringSize);
    // The event model's counts are 32-bit settings; 3000000000 frames is a typing error, not a setting.
    keys.minDetections = config.int32("minDetections", static_cast<int32_t>(defaults.minDetections));
    keys.lpConfidenceVariance = config.number("lpConfidenceVariance", defaults.lpConfidenceVariance);
    keys.maxNumberLpVariance =
        config.int32("maxNumberLpVariance", static_cast<int32_t>(defaults.maxNumberLpVariance));
    keys.validate(builderName);
    return keys;
}

void EventBuilderComponent::ModelKeys::validate(const std::string& builderName) const {
    requireAtLeast("maxNumberLpVariance", maxNumberLpVariance, 1, builderName);
    // The events keep it as a float: a value that is 0 or beyond the range there is refused too.
    const bool fitsFloat =
        lpConfidenceVariance > 0 && lpConfidenceVariance <= std::numeric_limits<float>::max();
    // NaN fails the first test because its comparisons are false; a positive value too small for
    // float, such as 1e-50, passes the range test but becomes 0.f and fails the second.
    if (!fitsFloat || !(static_cast<float>(lpConfidenceVariance) > 0.f)) {
        refuseValue("lpConfidenceVariance", builderName, "must be a finite number greater than 0",
                    numberText(lpConfidenceVariance));
    }
    requireAtLeast("minDetections", minDetections, 0, builderName);
    requireAtLeast("minLprStringSize", minLprStringSize, 0, builderName);
    requireAtLeast("minSubstringDist", minSubstringDist, 0, builderName);
}

EventBuilderComponent::EventBuilderComponent(ek::PipelineContext& context, const json& config)
    : ctx(context) {
    const BuilderConfig keys(config);
    name = keys.requiredText("name", ek::ConfigReader::NonEmpty);
    destinations = keys.requiredTexts("destinations");
    laneID = keys.int32("laneId", 1);
    nameOfLane = keys.text("laneName", "lane" + std::to_string(laneID));
    // Held unsigned on purpose: a negative value admits every distance.
    maxLevDist = static_cast<uint64_t>(keys.integer("maxLevDist", 0));
    const ModelKeys model = ModelKeys::read(keys, name, ModelKeys{});
    minSubstringDist = static_cast<uint64_t>(model.minSubstringDist);
    minLprStringSize = static_cast<uint64_t>(model.minLprStringSize);
    // Runs last, after name and destinations are set, so the refusal can point at destinations[i].
    requirePosters();
}

void EventBuilderComponent::requirePosters() const {
    for (size_t i = 0; i < destinations.size(); ++i) {
        if (ctx.eventQueues.count(destinations[i]) == 0) {
            throw BuilderConfig::Error("destinations[" + std::to_string(i) + "]",
                                       "no event poster named \"" + destinations[i] + "\"");
        }
    }
}

int EventBuilderComponent::laneId() const {
    return laneID;
}

std::string EventBuilderComponent::laneName() const {
    return nameOfLane;
}

EventBuilderComponent::LprGroups EventBuilderComponent::lprGroupByRect(
    std::shared_ptr<FrameWithInfo> frame) const {
    LprGroups groups;
    for (const auto& reading : frame->lprDetections) {
        // Strictly longer than the minimum: with minLprStringSize 0, only empty readings are
        // dropped.
        if (reading.value.size() > minLprStringSize) {
            // Groups hold pointers into frame->lprDetections, so they are valid only while that
            // frame is alive.
            groups[reading.idYoloInfo].push_back(&reading);
            ILog::Debug("%s: LPR income: %s, id rect: %ld", name.c_str(), reading.value.c_str(),
                        static_cast<long>(reading.idYoloInfo));
        } else {
            ILog::Debug("%s: drop LPR by size: %s", name.c_str(), reading.value.c_str());
        }
    }
    return groups;
}

std::shared_ptr<EventBase> EventBuilderComponent::findEvent(
    History* history, const std::vector<const LPRDetection*>& lprDetection,
    const std::function<std::shared_ptr<EventBase>()>& createEvent) const {
    const int minSubstring = substringMinimum(minSubstringDist);
    // The first event offered at the smallest distance: the same choice as a map by distance that
    // keeps its first entry, without the map.
    std::optional<std::pair<uint64_t, std::shared_ptr<EventBase>>> best;
    for (const auto& event : *history) {
        // Events already combined are never offered as a match.
        if (event->processingState == EventBase::Combined) {
            continue;
        }
        const auto shown = event->maxConfidenceLPR();
        ILog::Debug("%s: Get levenstein distance for event ID: %ld, LP: %s", name.c_str(),
                    static_cast<long>(event->id), shown ? shown->lpr().c_str() : "");
        for (const LPRDetection* reading : lprDetection) {
            std::string marks;
            for (const auto& [plate, entry] : event->histogram) {
                (void)entry;
                auto [d, mark] = distanceOf(plate, reading->value, minSubstring);
                marks += mark;
                // Only a strictly smaller distance replaces the best, so ties keep the first: with
                // maxLevDist 2 and distances 3, 1, 1, the event that first gives 1 is chosen.
                if (maxLevDist >= d && (!best || d < best->first)) {
                    best.emplace(d, event);
                }
            }
            // Plate texts may hold '%': the line is an argument, never the format.
            ILog::Debug("%s", (name + ": distance for " + reading->value + ": " + marks).c_str());
        }
    }
    if (best) {
        return best->second;
    }
    // Reached only when no distance is within maxLevDist; the new event is appended to history, so
    // later readings can match it.
    auto created = createEvent();
    history->push_back(created);
    ILog::Debug("%s: created new event ID %ld", name.c_str(), static_cast<long>(created->id));
    return created;
}

bool EventBuilderComponent::reportsFrom(const ek::IVideoSource& camera) const {
    // While the context drains, readings from offline cameras are still reported.
    return camera.isOnline() || ctx.draining();
}

void EventBuilderComponent::post(const QEVAPair& pair) const {
    if (pair.poison) {
        return;
    }
    for (const auto& destination : destinations) {
        const auto found = ctx.eventQueues.find(destination);
        if (found == ctx.eventQueues.end()) {
            // requirePosters checked every destination at construction, so this is reached only if
            // a queue is removed later.
            throw std::runtime_error("EventBuilderComponent: missing destination object: " + destination);
        }
        auto& queue = *found->second;
        // A full queue is only logged here; the push below is still attempted.
        if (queue.size() >= queue.capacity()) {
            ILog::Error("EventBuilderComponent: event queue overflow: %s", destination.c_str());
        }
        // After a stop nothing is queued; an event is logged per destination instead, and one
        // counted as lost makes that poster's countDropped go up.
        if (!ctx.stop) {
            queue.push(pair);
        } else if (pair.event) {
            // No event vanishes without a line that names it. Lost for a poster with a thread, it is
            // a Warning and counted there; a destination without one would have discarded it anyway.
            const auto poster = ctx.eventPosters.find(destination);
            const bool lost = poster != ctx.eventPosters.end() && poster->second;
            const auto& evts = pair.event->evts;
            const std::string line = ILog::StringFormat(
                "EventBuilderComponent: event %s (lane %s, plate %s) not delivered to %s: the service is "
                "stopping",
                pair.event->guid.c_str(), pair.event->laneName.c_str(),
                evts.empty() || !evts.front() ? "<no recognition>" : evts.front()->num.c_str(),
                destination.c_str());
            if (lost) {
                ILog::Warning("%s", line.c_str());
                poster->second->countDropped();
            } else {
                ILog::Info("%s", line.c_str());
            }
        }
    }
}

std::shared_ptr<IEventBuilderComponent> createEventBuilder(ek::PipelineContext& ctx, const json& config) {
    const BuilderConfig keys(config);
    const auto& kinds = builderKinds();
    const std::string type = keys.text("type", "LP");
    const auto found = kinds.find(type);
    if (found == kinds.end()) {
        refuseKind("type", type, kinds);
    }
    // The kind's maker gets the whole configuration and reads its own keys again; for "LP" it goes
    // on to createLpEventBuilder.
    return found->second(ctx, config);
}

std::shared_ptr<IEventBuilderComponent> createLpEventBuilder(ek::PipelineContext& ctx, const json& config) {
    const BuilderConfig keys(config);
    const auto& modes = lpBuilders();
    const int64_t mode = keys.integer("triggeredMode", 0);
    const auto found = modes.find(mode);
    if (found == modes.end()) {
        refuseKind("triggeredMode", mode, modes);
    }
    return found->second(ctx, config);
}

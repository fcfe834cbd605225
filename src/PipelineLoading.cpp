#include "src/PipelineLoading.h"

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qo_common/logger/log.h"
#include "qo_common/utils/ConfigReader.h"
#include "qo_common/video/IVideoSource.h"
#include "src/AppControl.h"
#include "src/InferenceThreads.h"
#include "src/loaders/EventBuilders.h"
#include "src/loaders/EventPosters.h"
#include "src/loaders/Networks.h"
#include "src/loaders/Outputs.h"
#include "src/loaders/Producers.h"
#include "src/loaders/Sources.h"

namespace ek {
namespace {

constexpr const char* kArrays[] = {"eventposters", "eventbuilders", "networks", "sources", "outputs"};

std::optional<std::string> nameOf(const nlohmann::json& element) {
    if (!element.is_object()) {
        return std::nullopt;
    }
    const auto found = element.find("name");
    // An empty name is its loader's to refuse, by path.
    if (found == element.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// The elements of a top-level array (an object's values count as its elements).
template <typename Fn>
void forEachNamed(const nlohmann::json& configuration, const char* key, Fn fn) {
    const auto found = configuration.find(key);
    if (found == configuration.end() || !(found->is_array() || found->is_object())) {
        return;
    }
    for (const auto& element : *found) {
        if (const auto name = nameOf(element)) {
            fn(*name);
        }
    }
}

class NameSpace {
  public:
    explicit NameSpace(std::string what, std::string need = "a queue of its own")
        : what_(std::move(what)), need_(std::move(need)) {}
    void claim(const std::string& name, const std::string& owner) {
        const auto [found, inserted] = owners_.emplace(name, owner);
        if (!inserted) {
            throw std::runtime_error("duplicate " + what_ + " name \"" + name + "\" (" + found->second +
                                     " and " + owner + "): each needs " + need_);
        }
    }

  private:
    std::string what_;
    std::string need_;
    std::map<std::string, std::string> owners_;
};

// What the lane checks need of a loaded builder or source, with the entry it was loaded from.
struct LaneMember {
    ConfigReader entry;
    std::string name;
    int lane = 0;
    int id = 0;  // sources only
};

// "2", or "1 (the default)" when the key is not set.
std::string valueOf(const ConfigReader& entry, const char* key, int value) {
    return std::to_string(value) + (entry.has(key) ? "" : " (the default)");
}

// The configuration's entries under `array` that carry a non-empty text name, each with that name.
std::vector<std::pair<ConfigReader, std::string>> namedEntries(const nlohmann::json& configuration,
                                                               const char* array) {
    std::vector<std::pair<ConfigReader, std::string>> named;
    const auto found = configuration.find(array);
    if (found == configuration.end()) {
        return named;
    }
    for (const auto& entry : ConfigReader::elementsOf(*found, array)) {
        if (const auto name = nameOf(entry.value())) {
            named.emplace_back(entry, *name);
        }
    }
    return named;
}

std::vector<LaneMember> loadedBuilders(const PipelineContext& ctx, const nlohmann::json& configuration) {
    std::vector<LaneMember> builders;
    for (const auto& [entry, name] : namedEntries(configuration, "eventbuilders")) {
        const auto builder = ctx.eventBuilders.find(name);
        if (builder != ctx.eventBuilders.end() && builder->second) {
            builders.push_back({entry, name, builder->second->laneId()});
        }
    }
    return builders;
}

// Sources the video library made (one it has no implementation for never runs).
std::vector<LaneMember> loadedSources(PipelineContext& ctx, const nlohmann::json& configuration) {
    std::map<std::string, VideoSourceSettings> settingsByName;
    ctx.foreachVideoSources([&settingsByName](std::shared_ptr<IVideoSource> source, size_t) {
        settingsByName.emplace(source->settings.name, source->settings);
    });
    std::vector<LaneMember> sources;
    for (const auto& [entry, name] : namedEntries(configuration, "sources")) {
        const auto settings = settingsByName.find(name);
        if (settings != settingsByName.end()) {
            sources.push_back({entry, name, settings->second.laneId, settings->second.id});
        }
    }
    return sources;
}

std::set<int> lanesOf(const std::vector<LaneMember>& members) {
    std::set<int> lanes;
    for (const auto& member : members) {
        lanes.insert(member.lane);
    }
    return lanes;
}

// One Warning, naming the "laneId" key, per member whose lane is not among `lanes`.
void warnAboutMembersOffTheLanes(const std::vector<LaneMember>& members, const std::set<int>& lanes,
                                 const char* format) {
    for (const auto& member : members) {
        if (lanes.count(member.lane) == 0) {
            ILog::Warning(format, member.entry.pathOf("laneId").c_str(),
                          valueOf(member.entry, "laneId", member.lane).c_str(), member.name.c_str());
        }
    }
}

// Builders and lane partners find sources by id: of two with one id, whichever comes later hides the
// earlier, whatever their lanes.
void warnAboutRepeatedSourceIds(const std::vector<LaneMember>& sources) {
    std::map<int, const LaneMember*> firstWithId;
    for (const auto& source : sources) {
        const auto [first, isFirst] = firstWithId.emplace(source.id, &source);
        if (isFirst) {
            continue;
        }
        const LaneMember& earlier = *first->second;
        ILog::Warning(
            "%s: id %s is also the id of %s (\"%s\"); sources are looked up by id, so \"%s\" hides "
            "\"%s\" from the builders and lane partners",
            source.entry.pathOf("id").c_str(), valueOf(source.entry, "id", source.id).c_str(),
            earlier.entry.path().c_str(), earlier.name.c_str(), source.name.c_str(), earlier.name.c_str());
    }
}

}  // namespace

void checkUniqueNames(const nlohmann::json& configuration) {
    NameSpace frameQueues("queue");
    forEachNamed(configuration, "eventbuilders",
                 [&](const std::string& name) { frameQueues.claim(name, "eventbuilders"); });
    forEachNamed(configuration, "networks", [&](const std::string& name) {
        frameQueues.claim(name, "networks");
        frameQueues.claim(name + "_infer", "networks");
    });
    forEachNamed(configuration, "outputs",
                 [&](const std::string& name) { frameQueues.claim(name, "outputs"); });

    NameSpace posters("event poster");
    forEachNamed(configuration, "eventposters",
                 [&](const std::string& name) { posters.claim(name, "eventposters"); });
    NameSpace sources("source");
    forEachNamed(configuration, "sources", [&](const std::string& name) { sources.claim(name, "sources"); });

    // Sources and builders write their entries into the status document under their names, next to
    // "core", "triggers" and "posters": two writers of one entry would overwrite each other.
    NameSpace status("status", "an entry of its own in the status document");
    status.claim("core", "the service state");
    status.claim("triggers", "the trigger statistics");
    status.claim("posters", "the poster statistics");
    forEachNamed(configuration, "sources", [&](const std::string& name) { status.claim(name, "sources"); });
    forEachNamed(configuration, "eventbuilders",
                 [&](const std::string& name) { status.claim(name, "eventbuilders"); });
}

void checkArrays(const nlohmann::json& configuration) {
    for (const char* array : kArrays) {
        const auto found = configuration.find(array);
        if (found != configuration.end()) {
            (void)ConfigReader::elementsOf(*found, array);
        }
    }
}

void warnAboutDestinationsWithoutQueue(const PipelineContext& ctx, const nlohmann::json& configuration) {
    for (const char* array : {"sources", "networks"}) {
        const auto found = configuration.find(array);
        if (found == configuration.end()) {
            continue;
        }
        for (const auto& entry : ConfigReader::elementsOf(*found, array)) {
            if (!entry.value().is_object()) {
                continue;
            }
            const auto destinations = entry.texts("destinations");
            for (size_t i = 0; i < destinations.size(); ++i) {
                if (ctx.queues.count(destinations[i]) == 0) {
                    ILog::Warning("%s: no queue named \"%s\"; frames sent there are skipped",
                                  entry.pathOf("destinations[" + std::to_string(i) + "]").c_str(),
                                  destinations[i].c_str());
                }
            }
        }
    }
}

void warnAboutLanes(PipelineContext& ctx, const nlohmann::json& configuration) {
    const auto builders = loadedBuilders(ctx, configuration);
    const auto sources = loadedSources(ctx, configuration);
    warnAboutMembersOffTheLanes(builders, lanesOf(sources),
                                "%s: no source is on lane %s; builder \"%s\" has no camera");
    warnAboutMembersOffTheLanes(sources, lanesOf(builders),
                                "%s: no event builder is on lane %s; source \"%s\" is no builder's camera");
    warnAboutRepeatedSourceIds(sources);
}

void loadPipeline(PipelineContext& ctx, nlohmann::json& configuration) {
    moveStateRecognizerIntoGrus(configuration);
    checkArrays(configuration);
    checkUniqueNames(configuration);
    // Checked before any model is loaded, applied once the infer workers are known.
    const int inferenceThreads = readInferenceThreads(configuration);

    // ---- Loaders, in this order (builders check their destinations against the posters). A
    // loader makes its queues with ctx.addFrameQueue / ctx.addEventQueue and appends its threads
    // to the context's thread vectors.
    loadEventPosters(ctx, configuration["eventposters"]);
    loadEventBuilders(ctx, configuration["eventbuilders"]);
    loadNetworks(ctx, configuration["networks"]);
    applyInferenceThreads(inferenceThreads, ctx.networks.size());
    loadSources(ctx, configuration["sources"]);
    loadOutputs(ctx, configuration["outputs"]);
    warnAboutDestinationsWithoutQueue(ctx, configuration);
    warnAboutLanes(ctx, configuration);
}

void startPipeline(PipelineContext& ctx) {
    // ---- Start hook points, in this order:
    //   ek::startProducers(ctx);      producers, balancers, then the statistics thread
    //   ek::startNetworks(ctx);       prepare and infer worker of every network
    //   ek::startEventBuilders(ctx);  each builder's start(), then its worker, in name order
    startProducers(ctx);
    startNetworks(ctx);
    startEventBuilders(ctx);
}

}  // namespace ek

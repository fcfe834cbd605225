/*
 * Builds the pipeline's video sources from the configuration's "sources" array, and separately
 * warns about save folders shared with other files. loadSources reads and checks every entry in
 * order: its name, destinations, settings, balancer queue names and a probe of the source. It adds
 * the sources to the context only after all entries pass. It then gives each source the other
 * sources of its lane. BalancerQueueNames lives for one loadSources call and records which entry
 * first made each queue name.
 */
#include "src/loaders/Sources.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "qo_common/logger/log.h"
#include "qo_common/utils/ConfigReader.h"
#include "qo_common/utils/FileSystem.h"
#include "qo_common/utils/JsonBrief.h"
#include "qo_common/utils/UriMask.h"
#include "qo_common/video/IVideoSource.h"
#include "src/event_builder/OldFileSweeper.h"
#include "src/loaders/Producers.h"

using nlohmann::json;

namespace ek {
namespace {

// Runs after every source is in the context, so each source's partner map holds every other source
// with the same laneId, keyed by its id. A source alone in its lane gets an empty map.
void introduceLanePartners(PipelineContext& ctx) {
    const auto byId = ctx.getVideoSources();
    for (const auto& [id, source] : byId) {
        std::map<int, std::shared_ptr<IVideoSource>> partners;
        for (const auto& [otherId, other] : byId) {
            if (otherId != id && other->settings.laneId == source->settings.laneId) {
                partners.emplace(otherId, other);
            }
        }
        source->setVideoSourcer(partners);
    }
}

// Balancer queues are named after their source, "<name>" or "<name>_triggered": a source "cam"
// in a triggered mode and a source "cam_triggered" would share one queue, and two balancers
// reading one queue leave one of them without its poison frame at the stop.
class BalancerQueueNames {
  public:
    // The first entry to make a queue name owns it. For example, "cam" in Triggered mode claims
    // "cam_triggered", and a later source named "cam_triggered" in NonTriggered mode claims
    // "cam_triggered" too: that emplace fails and the later entry is refused with both owners
    // named.
    void claim(const ConfigReader& entry, const VideoSourceSettings& settings) {
        for (const auto& [queue, triggered] : balancerQueuesOf(settings)) {
            (void)triggered;
            const auto [found, inserted] =
                owners_.emplace(queue, entry.path() + " (\"" + settings.name + "\")");
            if (!inserted) {
                entry.fail("name", "balancer queue \"" + queue + "\" of this source is also made by " +
                                       found->second + "; rename one of them");
            }
        }
    }

  private:
    std::map<std::string, std::string> owners_;
};

VideoSourceSettings settingsOf(const ConfigReader& entry) {
    VideoSourceSettings settings;
    try {
        settings.configure(entry.value());
    } catch (const ConfigError& e) {
        // Prefixes the error with the entry's path, so a bad key reads as "sources[1]...." rather
        // than just the key.
        throw e.under(entry.path());
    }
    return settings;
}

void probe(IVideoSource& source, const ConfigReader& entry) {
    try {
        // Any failure of the probe is rethrown with the entry's path and the source's name in
        // front of its message.
        source.probe();
    } catch (const std::exception& e) {
        throw std::runtime_error(entry.path() + " (\"" + source.settings.name + "\"): " + e.what());
    }
}

}  // namespace

void warnAboutSharedSaveFolders(const json& sources, const std::string& configPath) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The error_code overload is used so that an unreadable working directory gives a warning
    // instead of an exception; workingDirectory then stays empty and no folder matches it.
    const fs::path current = fs::current_path(ec);
    const fs::path workingDirectory = ec ? fs::path() : FileSystem::resolvedFolder(current);
    if (ec) {
        ILog::Warning("Can`t tell the working directory (%s): save folders are not checked against it",
                      ec.message().c_str());
    }
    const fs::path configFolder = FileSystem::resolvedFolder(fs::path(configPath).parent_path());
    for (const auto& element : ConfigReader::elementsOf(sources, "sources")) {
        const json& value = element.value();
        if (!value.is_object()) {
            continue;
        }
        const auto found = value.find("pathToSaveVideo");
        if (found == value.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
            continue;
        }
        const std::string& savePath = found->get_ref<const std::string&>();
        // savePath is a prefix such as "./cam1_", so the directory part is taken before resolving
        // and comparing it.
        const fs::path folder = FileSystem::resolvedFolder(OldFileSweeper::targetOf(savePath).directory);
        const bool isWorking = !workingDirectory.empty() && folder == workingDirectory;
        const bool isConfigs = folder == configFolder;
        if (!isWorking && !isConfigs) {
            continue;
        }
        // Names both places when the working directory is also the configuration file's folder.
        const std::string which = isWorking && isConfigs
                                      ? "the working directory and the configuration file's folder"
                                  : isWorking ? "the working directory"
                                              : "the configuration file's folder";
        ILog::Warning(
            "%s: \"%s\" saves into %s (%s); the old-file sweep removes only the service's own clips, "
            "metadata and snapshots there, so give the camera a folder of its own",
            element.pathOf("pathToSaveVideo").c_str(), briefText(savePath).c_str(), which.c_str(),
            briefText(folder.string()).c_str());
    }
}

void loadSources(PipelineContext& ctx, const json& sources) {
    ILog::Info("Creating sources");
    BalancerQueueNames queueNames;
    // Every entry is checked before the first source is added, so a refused configuration leaves
    // no source behind.
    std::vector<std::unique_ptr<IVideoSource>> made;
    for (const auto& element : ConfigReader::elementsOf(sources, "sources")) {
        const ConfigReader entry = ConfigReader::objectAt(element.value(), element.path());
        ILog::Debug(
            "Loading source config... %s",
            UriMask::hideCredentials(entry.value().dump(-1, ' ', false, json::error_handler_t::replace))
                .c_str());
        const auto name = entry.requiredText("name", ConfigReader::NonEmpty);
        const auto destinations = entry.requiredTexts("destinations");
        const VideoSourceSettings settings = settingsOf(entry);
        // Claimed before the source is created, so a name clash is refused even for an entry that
        // is later skipped.
        queueNames.claim(entry, settings);
        auto source = createVideoSource(settings);
        if (!source) {
            ILog::Error("Can not initialize camera %s: video source implementation not found",
                        UriMask::hideCredentials(settings.uri).c_str());
            // A skipped entry is not added to `made`, so it neither joins ctx nor gets lane
            // partners.
            continue;
        }
        probe(*source, entry);
        // Destinations are set only after the probe has passed.
        source->settings.dests = destinations;
        ILog::Info("adding cap %s", source->settings.name.c_str());
        ILog::Debug("loadSources - adding cap %s pre - %i post- %i", name.c_str(), source->settings.pre,
                    source->settings.post);
        made.push_back(std::move(source));
    }
    // Sources join the context in configuration order, and only once the loop has finished without
    // throwing.
    for (auto& source : made) {
        ctx.addVideoSource(std::move(source));
    }
    introduceLanePartners(ctx);
}

}  // namespace ek

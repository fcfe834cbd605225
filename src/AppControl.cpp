#include "src/AppControl.h"

#include <algorithm>
#include <exception>
#include <regex>

#include "qo_common/logger/log.h"
#include "qo_common/utils/UriMask.h"
#include "qo_common/utils/curl.h"

namespace ek {
namespace {

// The start notification holds up main, and with it any stop, for at most these.
constexpr long kStartSignalConnectMs = 2000;
constexpr long kStartSignalTotalMs = 5000;

void poisonAll(PipelineContext& ctx) {
    for (const auto& [name, queue] : ctx.queuesLoadBalancer) {
        ILog::Info("poison: balancer queue %s", name.c_str());
        queue->poison(FrameWithInfo::makePoison());
    }
    for (const auto& [name, queue] : ctx.queues) {
        ILog::Info("poison: %s", name.c_str());
        queue->poison(FrameWithInfo::makePoison());
    }
    for (const auto& [name, queue] : ctx.eventQueues) {
        ILog::Info("poison: %s", name.c_str());
        queue->poison(QEVAPair::makePoison());
    }
}

bool isNamed(const nlohmann::json& element, const std::string& name) {
    if (!element.is_object()) {
        return false;
    }
    const auto found = element.find("name");
    return found != element.end() && found->is_string() && found->get_ref<const std::string&>() == name;
}

bool isGruNetwork(const nlohmann::json& element) {
    static const std::regex gru("^gru\\d+$", std::regex::ECMAScript);
    if (!element.is_object()) {
        return false;
    }
    const auto found = element.find("name");
    return found != element.end() && found->is_string() &&
           std::regex_match(found->get_ref<const std::string&>(), gru);
}

}  // namespace

void initializeAppControl(PipelineContext& ctx) {
    ctx.terminate = [&ctx] {
        // Also wakes the statistics thread from its sleep.
        ctx.requestStop();
        ctx.stopAllVideoSources();
        poisonAll(ctx);
        ILog::Info("terminate() done");
    };
    ctx.setStatus = [&ctx](const std::string& key, const std::string& value) {
        std::lock_guard<std::mutex> guard(ctx.lock);
        if (ctx.status.is_null()) {
            ctx.status = nlohmann::json::object();
        }
        ctx.status[key] = value;
    };
}

void requestExit(PipelineContext& ctx, const char* origin) {
    if (ctx.deferExitUntilReady()) {
        ILog::Info("%s: loading is under way, stopping once it has finished", origin);
        return;
    }
    if (ctx.requestStopDrain()) {
        ILog::Info(
            "%s: draining the pipeline before stopping (at most %ld ms; another stop request stops at once)",
            origin, static_cast<long>(ctx.stopDrainBound.count()));
        return;
    }
    ILog::Info("%s: stopping now", origin);
    if (ctx.terminate) {
        ctx.terminate();
    }
    ctx.sws.stop();
}

void moveStateRecognizerIntoGrus(nlohmann::json& configuration) {
    if (!configuration.is_object()) {
        return;
    }
    const auto networksEntry = configuration.find("networks");
    if (networksEntry == configuration.end() || !networksEntry->is_array()) {
        return;
    }
    auto& networks = *networksEntry;
    const auto found = std::find_if(networks.begin(), networks.end(),
                                    [](const nlohmann::json& e) { return isNamed(e, "state_recognizer"); });
    if (found == networks.end()) {
        return;
    }
    const auto index = static_cast<size_t>(found - networks.begin());
    const nlohmann::json recognizer = *found;
    for (auto& network : networks) {
        if (isGruNetwork(network)) {
            network["state_recognizer"] = recognizer;
        }
    }
    networks.erase(index);
}

std::function<bool()> startSignalStopping(PipelineContext& ctx, bool exitPending) {
    return [&ctx, exitPending] { return exitPending || ctx.stop.load() || ctx.stopDraining(); };
}

void startSignal(const std::string& url, const std::function<bool()>& stopping) {
    if (url.empty()) {
        return;
    }
    const std::string masked = UriMask::hideCredentials(url);
    ILog::Info("Sending start notification %s", masked.c_str());
    long status = 0;
    try {
        status = curl::send(url, kStartSignalConnectMs, kStartSignalTotalMs, stopping);
    } catch (const curl::Abandoned&) {
        ILog::Info("Start notification to %s abandoned: the service is stopping", masked.c_str());
        return;
    } catch (const std::exception& e) {
        ILog::Warning("Start notification failed: %s", UriMask::hideCredentials(e.what()).c_str());
        return;
    }
    if (status < 200 || status > 299) {
        ILog::Warning("Start notification to %s answered %ld", masked.c_str(), status);
        return;
    }
    ILog::Info("Sent start notification");
}

}  // namespace ek

#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "src/PipelineContext.h"

namespace ek {

// Installs `terminate` (the orderly stop) and `setStatus` (one entry of the status document).
//
// terminate: sets `stop` (waking the statistics thread), stops every video source, then poisons every
// balancer queue, every frame queue and every event queue, each group in name order; queued items are
// discarded. Runs in the caller's thread and takes no lock of its own; calling it again is harmless.
void initializeAppControl(PipelineContext& ctx);

// What GET "/exit", SIGTERM and SIGINT ask for; `origin` ("/exit", "SIGTERM") starts its log lines.
// During loading the stop is remembered for main. Otherwise the first request asks main to drain
// the pipeline for at most "stopDrainMs" and then stop; a request during a drain, or any request
// when "stopDrainMs" is 0, stops at once: terminate, then the HTTP server. Never blocks on the
// pipeline.
void requestExit(PipelineContext& ctx, const char* origin);

// Copies the first "networks" element named "state_recognizer" under the key "state_recognizer"
// into every network whose name is "gru" followed by digits only, then removes that element.
void moveStateRecognizerIntoGrus(nlohmann::json& configuration);

// One GET request to `url` unless it is empty. A request that fails, or is answered other than
// 2xx, is logged at Warning; it never ends the run. Once `stopping` (when given) answers true the
// request is given up, so that a stop does not wait for it.
void startSignal(const std::string& url, const std::function<bool()>& stopping = {});

// What gives the start notification up: a stop asked for, at once or through the drain it begins
// with, or one that came while loading (`exitPending`). The drain at the end of a file's input is
// no stop and leaves the notification alone.
std::function<bool()> startSignalStopping(PipelineContext& ctx, bool exitPending);

}  // namespace ek

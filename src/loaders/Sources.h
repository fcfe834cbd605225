#pragma once

#include <nlohmann/json.hpp>

#include "src/PipelineContext.h"

namespace ek {

// Makes a video source of the video library for every element of "sources" (configuration
// order), sets its destinations from "destinations", appends it to ctx.caps and then gives every
// source the other sources of its lane. An element the library has no implementation for is
// logged at Error and skipped. Main thread, during loading.
//
// Throws ek::ConfigError naming the key's path ("sources[1].name: ...") for "sources" neither an
// array nor null ({} included), an element that is not an object, a missing or empty "name",
// a missing "destinations" or one that is not an array of texts, a bad setting
// (VideoSourceSettings::configure), and a source whose balancer queue name another source makes
// too ("cam" in a triggered mode and "cam_triggered"). A file source whose file is missing or is
// not readable video throws std::runtime_error naming the source and the file.
void loadSources(PipelineContext& ctx, const nlohmann::json& sources);

// One Warning per source whose "pathToSaveVideo" puts its files into the working directory or into
// the folder of the configuration file `configPath`, naming the key ("sources[0].pathToSaveVideo:
// ..."): such a folder holds files that are not the service's, the configuration among them.
// Folders are compared resolved (absolute, symbolic links followed), so "./", "./cam1_" and the
// folder's absolute path are all caught. Entries that are not objects or have no text
// "pathToSaveVideo" are loadSources' to refuse and are passed over here.
void warnAboutSharedSaveFolders(const nlohmann::json& sources, const std::string& configPath);

}  // namespace ek

#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// The demo's files in the source tree, read as the checks need them.
namespace demo_files {

inline std::string sourcePath(const std::string& relative) {
    return std::string(QO_SOURCE_DIR) + "/" + relative;
}

inline std::ifstream open(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    return in;
}

inline nlohmann::json readJson(const std::string& path) {
    auto in = open(path);
    return nlohmann::json::parse(in);
}

// One JSON document per non-empty line.
inline std::vector<nlohmann::json> readJsonLines(const std::string& path) {
    auto in = open(path);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(nlohmann::json::parse(line));
        }
    }
    return lines;
}

// The first network of `type` in a configuration like the demo's.
inline const nlohmann::json& networkOfType(const nlohmann::json& config, const std::string& type) {
    for (const nlohmann::json& network : config.at("networks")) {
        if (network.at("type") == type) {
            return network;
        }
    }
    throw std::runtime_error("the configuration has no network of type " + type);
}

struct Vehicle {
    std::string plate;
    std::set<long> frames;  // the frames that show its plate
};

// Every vehicle (track) of the video, with its plate text and frames.
inline std::map<long, Vehicle> vehicles() {
    std::map<long, Vehicle> tracks;
    for (const nlohmann::json& line : readJsonLines(sourcePath("demo/road.truth.jsonl"))) {
        Vehicle& vehicle = tracks[line.at("track").get<long>()];
        vehicle.plate = line.at("text").get<std::string>();
        vehicle.frames.insert(line.at("frame").get<long>());
    }
    return tracks;
}

inline nlohmann::json demoConfig() {
    return readJson(sourcePath("demo/config.json"));
}

// Links the demo's models and the syntaxes into a working directory, as the demo runs from the tree.
inline void linkDemoFolders(const std::filesystem::path& workDir) {
    for (const char* shared : {"demo", "syntaxes"}) {
        if (!std::filesystem::exists(workDir / shared)) {
            std::filesystem::create_directory_symlink(sourcePath(shared), workDir / shared);
        }
    }
}

// The demo configuration with the file read once ("restart" 0), paced or not, no display, posting to
// `sinkUrl`, with the HTTP API on `port` and the log at Debug level: a line for each frame the
// producer reads and the balancer passes on, saying whether it was skipped.
inline nlohmann::json readOnce(int port, const std::string& sinkUrl, bool paced) {
    nlohmann::json config = demoConfig();
    config["webserver"]["port"] = port;
    config["log"]["level"] = 3;
    config["eventposters"][0]["url"] = sinkUrl;
    config["sources"][0]["restart"] = 0;
    config["sources"][0]["pacing"] = paced;
    config["outputs"] = nlohmann::json::array();
    for (nlohmann::json& network : config["networks"]) {
        nlohmann::json kept = nlohmann::json::array();
        for (const nlohmann::json& destination : network["destinations"]) {
            if (destination != "view") {
                kept.push_back(destination);
            }
        }
        network["destinations"] = kept;
    }
    return config;
}

}  // namespace demo_files

#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The text files of a process test: the configuration written, the logs read back.
inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

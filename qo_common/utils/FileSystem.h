#pragma once

#include <filesystem>
#include <string>

class FileSystem {
  public:
    // Whether an entry (file or directory) exists at `path`; false for an empty path or one that
    // cannot be examined. Never throws.
    static bool exist(const std::string& path);
    // `path` as one folder whatever way it is written, so that two spellings of a folder compare
    // equal: absolute, its symbolic links and dot segments resolved as far as it exists, without a
    // trailing separator; an empty path is the working directory. Lexical where the file system
    // cannot tell. Never throws.
    static std::filesystem::path resolvedFolder(const std::filesystem::path& path);
};

/*
 * Checks whether a path exists without throwing, and turns a path into an absolute, normalised
 * folder path, resolving symlinks in the part that exists; an empty path stands for the current
 * folder.
 */
#include "qo_common/utils/FileSystem.h"

#include <filesystem>

bool FileSystem::exist(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
}

std::filesystem::path FileSystem::resolvedFolder(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : path, ec);
    if (ec) {
        return path.lexically_normal();
    }
    fs::path folder = fs::weakly_canonical(absolute, ec);
    if (ec) {
        folder = absolute.lexically_normal();
    }
    // Drops a trailing separator, so "/a/b/" becomes "/a/b"; the root has no relative path and
    // stays "/".
    while (!folder.has_filename() && folder.has_relative_path()) {
        folder = folder.parent_path();
    }
    return folder;
}

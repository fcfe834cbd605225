#include "src/event_builder/OldFileSweeper.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "qo_common/logger/log.h"

namespace fs = std::filesystem;

namespace {

// Whole seconds since the Unix epoch of a file time. The file clock of this standard library is not
// the system clock (its epoch lies ~6.4e9 s away), so it is converted, never compared raw.
int64_t unixSeconds(fs::file_time_type time) {
    const auto system = std::chrono::file_clock::to_sys(time);
    return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

int64_t unixSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// The names that the service gives to files under a save path's prefix. "<guid>" stands for a guid
// of CommonUtils::genGuid (8-4-4-4-12 lowercase hex), "<ts>" for a frame's time in milliseconds
// since 1970.
constexpr std::string_view kOwnNames[] = {
    "<guid>.mp4",               // a non-triggered report's clip
    "<guid>.rects",             // the clip's metadata, or a frame's image metadata
    "<guid>.rects.<guid>.tmp",  // either metadata file while written; a crash can leave it behind
    "<ts>.jpg",                 // a producer's snapshot
};

constexpr std::string_view kGuid = "<guid>";
constexpr std::string_view kTimestamp = "<ts>";

bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The length of the guid that `text` begins with, or 0.
size_t guidAt(std::string_view text) {
    constexpr std::string_view shape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
    if (text.size() < shape.size()) {
        return 0;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '-' ? text[i] != '-' : !isLowerHex(text[i])) {
            return 0;
        }
    }
    return shape.size();
}

// The length of the snapshot timestamp that `text` begins with, or 0. A producer names a snapshot
// by its frame's time in milliseconds since 1970, which has 13 digits from 2001 to 2286; a name of
// other digits (a date an operator gave a picture) is not ours.
size_t timestampAt(std::string_view text) {
    constexpr size_t kDigits = 13;
    if (text.size() < kDigits || text[0] == '0') {
        return 0;
    }
    for (size_t i = 0; i < kDigits; ++i) {
        if (!isDigit(text[i])) {
            return 0;
        }
    }
    return kDigits;
}

bool matches(std::string_view name, std::string_view pattern) {
    while (!pattern.empty()) {
        size_t taken = 0;
        if (pattern.starts_with(kGuid)) {
            taken = guidAt(name);
            pattern.remove_prefix(kGuid.size());
        } else if (pattern.starts_with(kTimestamp)) {
            taken = timestampAt(name);
            pattern.remove_prefix(kTimestamp.size());
        } else {
            taken = !name.empty() && name[0] == pattern[0] ? 1 : 0;
            pattern.remove_prefix(1);
        }
        if (taken == 0) {
            return false;
        }
        name.remove_prefix(taken);
    }
    return name.empty();
}

// Removes `entry` when it is an old regular file of ours; logs what it did or why it could not.
void sweepEntry(const fs::directory_entry& entry, const std::string& prefix, int64_t now) {
    const fs::path& path = entry.path();
    if (!OldFileSweeper::isOwnFile(path.filename().string(), prefix)) {
        return;
    }
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(path, ec))) {
        return;
    }
    const auto written = fs::last_write_time(path, ec);
    if (ec) {
        ILog::Warning("Can`t read the time of %s: %s", path.c_str(), ec.message().c_str());
        return;
    }
    if (now - unixSeconds(written) <= OldFileSweeper::kMaxAge.count()) {
        return;
    }
    if (!fs::remove(path, ec) || ec) {
        ILog::Warning("Can`t delete old file %s: %s", path.c_str(),
                      ec ? ec.message().c_str() : "it is already gone");
        return;
    }
    ILog::Info("The file was deleted because it is older than 5 minutes: %s", path.c_str());
}

}  // namespace

OldFileSweeper::OldFileSweeper(std::string builderName, std::vector<std::string> savePaths,
                               std::mutex& diskLock, std::chrono::milliseconds period)
    : builderName_(std::move(builderName)),
      savePaths_(std::move(savePaths)),
      diskLock_(diskLock),
      period_(period),
      thread_([this] { run(); }) {}

OldFileSweeper::~OldFileSweeper() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool OldFileSweeper::isOwnFile(std::string_view fileName, std::string_view prefix) {
    if (!fileName.starts_with(prefix)) {
        return false;
    }
    const std::string_view rest = fileName.substr(prefix.size());
    for (const std::string_view pattern : kOwnNames) {
        if (matches(rest, pattern)) {
            return true;
        }
    }
    return false;
}

OldFileSweeper::Target OldFileSweeper::targetOf(const std::string& savePath) {
    const fs::path path(savePath);
    // A bare prefix ("cam1_") names files of the working directory.
    const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
    return {directory.string(), path.filename().string()};
}

void OldFileSweeper::sweep(const std::string& savePath, std::mutex& diskLock) {
    sweepAt(savePath, diskLock, std::chrono::system_clock::now());
}

void OldFileSweeper::sweepAt(const std::string& savePath, std::mutex& diskLock,
                             std::chrono::system_clock::time_point now) {
    if (savePath.empty()) {
        return;
    }
    const Target target = targetOf(savePath);
    std::lock_guard<std::mutex> lock(diskLock);
    std::error_code ec;
    if (!fs::is_directory(target.directory, ec)) {
        ILog::Error("The specified directory does not exist or is not a directory: %s",
                    target.directory.c_str());
        return;
    }
    fs::directory_iterator it(target.directory, ec);
    if (ec) {
        ILog::Error("Can`t list directory %s: %s", target.directory.c_str(), ec.message().c_str());
        return;
    }
    const int64_t nowSeconds = unixSeconds(now);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        sweepEntry(*it, target.prefix, nowSeconds);
    }
    if (ec) {
        ILog::Error("Can`t list directory %s: %s", target.directory.c_str(), ec.message().c_str());
    }
}

void OldFileSweeper::run() {
    ILog::Info("%s: Run thread for deleting old files", builderName_.c_str());
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        try {
            for (const auto& path : savePaths_) {
                sweep(path, diskLock_);
            }
        } catch (const std::exception& e) {
            // Only the log front can throw here; the thread must not end the process.
            ILog::Error("%s: Old file sweep failed: %s", builderName_.c_str(), e.what());
        }
        lock.lock();
        wake_.wait_for(lock, period_, [this] { return stopping_; });
    }
    ILog::Info("%s: Stop thread for deleting old files", builderName_.c_str());
}

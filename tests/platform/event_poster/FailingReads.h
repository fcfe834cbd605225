#pragma once

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/event_poster/EventSpool.h"

// Spool reads that fail for one file with a chosen errno until cleared: a failing disk, a process
// out of descriptors, a file it may not read. The delivery thread reads while a test sets and
// clears the fault, so every use takes the lock.
class FailingReads {
  public:
    enum class Call { Open, Read };

    // From now on every `call` on `file` fails with `error`.
    void fail(Call call, int error, const std::filesystem::path& file) {
        std::lock_guard<std::mutex> lock(mutex_);
        call_ = call;
        error_ = error;
        file_ = canonical(file);
        failing_ = true;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        failing_ = false;
    }
    // How many calls failed so far.
    int failures() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return failures_;
    }

    // Lives no longer than this object.
    EventSpool::Reader reader() {
        return {[this](const char* path, int flags) {
                    const int error = errorFor(Call::Open, canonical(path));
                    if (error != 0) {
                        errno = error;
                        return -1;
                    }
                    return ::open(path, flags);
                },
                [this](int fd, void* data, size_t size) -> ssize_t {
                    const int error = errorFor(Call::Read, pathOf(fd));
                    if (error != 0) {
                        errno = error;
                        return -1;
                    }
                    return ::read(fd, data, size);
                }};
    }

  private:
    static std::filesystem::path canonical(const std::filesystem::path& file) {
        std::error_code ec;
        const auto path = std::filesystem::weakly_canonical(file, ec);
        return ec ? file : path;
    }

    // The file an open descriptor stands for, as the kernel names it.
    static std::filesystem::path pathOf(int fd) {
        char target[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        return n > 0 ? std::filesystem::path(std::string(target, static_cast<size_t>(n)))
                     : std::filesystem::path();
    }

    // The errno the call is to fail with; 0 when it goes through.
    int errorFor(Call call, const std::filesystem::path& file) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failing_ || call != call_ || file != file_) {
            return 0;
        }
        ++failures_;
        return error_;
    }

    mutable std::mutex mutex_;
    bool failing_ = false;
    Call call_ = Call::Open;
    int error_ = 0;
    std::filesystem::path file_;
    int failures_ = 0;
};

// For test names and failure messages.
inline void PrintTo(FailingReads::Call call, std::ostream* out) {
    *out << (call == FailingReads::Call::Open ? "open" : "read");
}

// A short name of the errors the fault tables use, for test names.
inline std::string errorName(int error) {
    switch (error) {
        case EIO:
            return "EIO";
        case EMFILE:
            return "EMFILE";
        case EACCES:
            return "EACCES";
        default:
            return std::to_string(error);
    }
}

// Spools `made` at `path` and closes the spool, as a run before this one would have left it.
inline void writeSpool(const std::filesystem::path& path, const std::vector<SpooledRequest>& made) {
    EventSpool first(path, 1 << 20);
    for (const auto& r : made) {
        first.append(r);
    }
}

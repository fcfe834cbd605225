#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/event_poster/SpooledRequest.h"

// A spool file that can never be sent: its content is damaged (cut, not a header, sizes that do
// not agree) or the file is gone. Any other failure to open or read a file (I/O, descriptors,
// permissions) is a std::runtime_error and worth a retry.
class MalformedSpoolFile : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A directory of ready requests, one file each, oldest first. A file is written whole under a
// temporary name, flushed to disk and renamed, so a crash leaves either the whole request or a
// temporary file that the next start removes. The files outlive the process: a new spool over the
// same directory takes them up in their order. The directory is locked (flock) for the spool's
// life, so no second spool, in this process or another, writes into it.
//
// In memory the spool keeps three numbers per request; names come from the file when needed.
// Safe to use from several threads (the poster appends, the delivery thread reads and removes).
class EventSpool {
  public:
    // Writes bytes of a spool file, as ::write does (a test puts a full or failing disk here).
    using Writer = std::function<ssize_t(int fd, const void* data, size_t size)>;
    // Opens and reads spool files, as ::open and ::read do (a test puts a failing disk, a process
    // out of descriptors or a file it may not read here). An empty member is the real call.
    struct Reader {
        std::function<int(const char* path, int flags)> open;
        std::function<ssize_t(int fd, void* data, size_t size)> read;
    };

    // What the spool knows of a request without reading its file.
    struct Entry {
        uint64_t seq = 0;
        uint64_t bytes = 0;
        int64_t spooledAt = 0;
        std::filesystem::path file;
    };
    // The event's names, read from a file's header; empty when the header cannot be read.
    struct Names {
        std::string guid;
        std::string lane;
        std::string plate;
    };
    // A request that left the spool without delivery, or was never spooled, and why.
    struct Drop {
        std::filesystem::path file;
        Names names;
        std::string reason;
    };
    struct Appended {
        bool spooled = false;
        std::vector<Drop> drops;  // evicted requests (and the new one when it could never fit)
        std::string error;        // why the new request could not be written; empty otherwise
    };
    struct Refusal {
        bool wasSpooled = false;
        std::filesystem::path keptAs;  // its file in "refused/"; empty when it could not be kept
        std::string problem;           // why it could not be kept
    };

    // Creates the directory (and its "refused" subdirectory) when missing, locks it, removes
    // temporary files of an interrupted write and indexes the spooled requests. Throws
    // std::runtime_error naming the directory when it cannot be made, read or locked. Each file
    // removed or malformed is reported through takeDropped; a file that cannot be opened or read
    // now keeps its place, named and sized from its directory entry, for the delivery to retry.
    EventSpool(std::filesystem::path directory, uint64_t maxBytes, Writer writer = {}, Reader reader = {});
    ~EventSpool();
    EventSpool(const EventSpool&) = delete;
    EventSpool& operator=(const EventSpool&) = delete;

    // Writes the request as the newest file and syncs it; only then are the oldest requests evicted
    // to bring the spool within its bound. On a full disk the oldest requests give way and the
    // write is tried once more. A request larger than the whole bound is not written. The request
    // being sent is never evicted. Never throws for the disk: the result tells.
    Appended append(const SpooledRequest& request);

    // The oldest request, marked as the one being sent until doneSending.
    std::optional<Entry> startSending();
    void doneSending();
    std::optional<Entry> oldest() const;
    // Reads the whole request of `entry`. Throws MalformedSpoolFile for damaged content or a file
    // that is gone, and std::runtime_error naming the file and the error for any other failure.
    SpooledRequest read(const Entry& entry) const;
    // Forgets and deletes the request; false when it was no longer spooled.
    bool remove(uint64_t seq);
    // Moves the request into "refused/" (made again when gone) under a name no earlier file holds.
    Refusal refuse(uint64_t seq);
    // The names in the header of a spool file.
    static Names namesOf(const std::filesystem::path& file);

    // Files dropped while indexing at start (partial, malformed), for the owner to log once.
    std::vector<Drop> takeDropped();

    size_t count() const;
    uint64_t bytes() const;
    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path refusedDirectory() const { return directory_ / "refused"; }

  private:
    // Three numbers per request: what the index costs in memory for a long backlog.
    struct Slot {
        uint64_t seq;
        uint64_t bytes;
        int64_t spooledAt;
    };

    void lock();
    void index();
    void indexFile(uint64_t seq, const std::filesystem::path& file);
    uint64_t highestRefusedSeq() const;
    std::string write(uint64_t seq, const std::string& head, const std::string& body, bool& diskFull);
    void evictOldest(uint64_t needed, const std::string& reason, std::vector<Drop>& drops, uint64_t keep);
    std::filesystem::path fileOf(uint64_t seq) const;
    std::deque<Slot>::iterator find(uint64_t seq);
    void forget(std::deque<Slot>::iterator it);

    const std::filesystem::path directory_;
    const uint64_t maxBytes_;
    const Writer writer_;
    const Reader reader_;
    int lockFd_ = -1;
    mutable std::mutex mutex_;
    std::deque<Slot> slots_;
    uint64_t bytes_ = 0;
    uint64_t nextSeq_ = 1;
    uint64_t sending_ = 0;  // seq of the request being sent; 0 when none
    std::vector<Drop> startDrops_;
};

/*
 * Keeps requests that could not be sent yet as files in one directory, one file per event, named
 * by a zero-padded 20-digit sequence number and holding a single-line JSON header followed by the
 * raw body. The constructor takes an exclusive flock on the directory and indexes its files into
 * slots_, ascending by sequence, removing half-written temporaries and malformed files and
 * reporting them through takeDropped. append writes each event through a temporary file, fsync and
 * rename, and evicts the oldest events when the disk is full or the total passes maxBytes_.
 * startSending marks the oldest entry so eviction passes it over until doneSending clears the
 * mark; read loads a file, and remove or refuse take it out of the index, refuse keeping a hard
 * link in the refused directory. A mutex guards the index, byte total, sequence counter and
 * sending mark in the public methods.
 */
#include "platform/event_poster/EventSpool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "qo_common/utils/BoundedJson.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kSuffix = ".event";
constexpr const char* kTemporarySuffix = ".tmp";
// 20 digits hold every uint64_t value, and zero padding makes name order match number order.
constexpr size_t kSeqDigits = 20;
// A header holds a URL, a content type and the event's names; more is a damaged file.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Names tried in "refused/" for one request before giving up on keeping it.
constexpr int kRefusedNameTries = 1000;

// 42 becomes "00000000000000000042".
std::string seqText(uint64_t seq) {
    char name[32];
    std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(seq));
    return name;
}

std::string fileName(uint64_t seq, const char* suffix) {
    return seqText(seq) + suffix;
}

// The sequence number at the start of a spool file name ("<20 digits>.event", or in "refused/"
// also "<20 digits>-<n>.event"), or nothing for any other name.
std::optional<uint64_t> leadingSeq(const std::string& name, bool exact) {
    // With `exact`, only "<20 digits>.event" (26 characters) passes; without it,
    // "00000000000000000042-3.event" also passes because the character after the digits may be '-'
    // as well as '.'.
    const std::string suffix = kSuffix;
    if (name.size() < kSeqDigits + suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    if (exact ? name.size() != kSeqDigits + suffix.size()
              : name[kSeqDigits] != '.' && name[kSeqDigits] != '-') {
        return std::nullopt;
    }
    uint64_t seq = 0;
    for (size_t i = 0; i < kSeqDigits; ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return std::nullopt;
        }
        seq = seq * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    return seq;
}

std::string systemError(const std::string& what, const fs::path& path, int error) {
    return what + " " + path.string() + ": " + std::strerror(error);
}

// Both count as a full disk, which is what lets append evict old events and retry.
bool diskFullError(int error) {
    return error == ENOSPC || error == EDQUOT;
}

// Closes its descriptor on destruction unless release() handed it out, as lock() does to keep the
// directory descriptor in lockFd_.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// The real calls where the owner gave none.
EventSpool::Reader completed(EventSpool::Reader reader) {
    if (!reader.open) {
        reader.open = [](const char* path, int flags) { return ::open(path, flags); };
    }
    if (!reader.read) {
        reader.read = [](int fd, void* data, size_t size) { return ::read(fd, data, size); };
    }
    return reader;
}

// Opens a spool file for reading. A file that is gone can never be sent; any other failure
// (descriptors exhausted, permissions, I/O) may pass.
FileDescriptor openForReading(const EventSpool::Reader& reader, const fs::path& file) {
    FileDescriptor fd(reader.open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) {
            throw MalformedSpoolFile(systemError("cannot open", file, error));
        }
        throw std::runtime_error(systemError("cannot open", file, error));
    }
    return fd;
}

uint64_t sizeOf(const FileDescriptor& fd, const fs::path& file) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw std::runtime_error(systemError("cannot read the size of", file, errno));
    }
    return static_cast<uint64_t>(st.st_size);
}

// Reads until `stopAtNewline` finds a newline, `limit` bytes are read or the file ends.
std::string readUpTo(const EventSpool::Reader& reader, const FileDescriptor& fd, const fs::path& file,
                     size_t limit, bool stopAtNewline) {
    std::string data;
    char buffer[8192];
    while (data.size() < limit) {
        const ssize_t n = reader.read(fd.get(), buffer, std::min(sizeof buffer, limit - data.size()));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(systemError("cannot read", file, errno));
        }
        if (n == 0) {
            break;
        }
        data.append(buffer, static_cast<size_t>(n));
        if (stopAtNewline && std::memchr(buffer, '\n', static_cast<size_t>(n)) != nullptr) {
            break;
        }
    }
    return data;
}

// A dump with no indentation escapes newlines inside strings, so the header is exactly one line;
// invalid UTF-8 is replaced rather than thrown on, and the trailing newline is what parseHeader
// looks for.
std::string header(const SpooledRequest& r, uint64_t bodyBytes) {
    json h = {{"url", r.url},     {"contentType", r.contentType}, {"guid", r.guid},        {"lane", r.lane},
              {"plate", r.plate}, {"spooledAt", r.spooledAt},     {"bodyBytes", bodyBytes}};
    return h.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string textField(const json& h, const char* key) {
    const auto found = h.find(key);
    if (found == h.end() || !found->is_string()) {
        throw MalformedSpoolFile(std::string("header without text \"") + key + "\"");
    }
    return found->get<std::string>();
}

int64_t integerField(const json& h, const char* key) {
    const auto found = h.find(key);
    if (found == h.end() || !found->is_number_integer()) {
        throw MalformedSpoolFile(std::string("header without integer \"") + key + "\"");
    }
    return found->get<int64_t>();
}

// A file's header line: the request without its body, and the body's length.
struct Header {
    SpooledRequest request;
    uint64_t bodyBytes = 0;
    size_t length = 0;  // of the line with its newline
};

// Every std::exception from parsing or the field checks comes out as MalformedSpoolFile prefixed
// with the file; length counts the newline, so a 150-byte JSON line gives 151.
Header parseHeader(const std::string& data, const fs::path& file) {
    const auto newline = data.find('\n');
    if (newline == std::string::npos || newline > kMaxHeaderBytes) {
        throw MalformedSpoolFile(file.string() + ": no header line");
    }
    Header h;
    try {
        const json doc = ek::parseBoundedJson(std::string_view(data).substr(0, newline), file.string());
        if (!doc.is_object()) {
            throw MalformedSpoolFile("header is not an object");
        }
        h.request.url = textField(doc, "url");
        h.request.contentType = textField(doc, "contentType");
        h.request.guid = textField(doc, "guid");
        h.request.lane = textField(doc, "lane");
        h.request.plate = textField(doc, "plate");
        h.request.spooledAt = integerField(doc, "spooledAt");
        const int64_t body = integerField(doc, "bodyBytes");
        if (body < 0) {
            throw MalformedSpoolFile("negative \"bodyBytes\"");
        }
        h.bodyBytes = static_cast<uint64_t>(body);
    } catch (const std::exception& e) {
        throw MalformedSpoolFile(file.string() + ": " + e.what());
    }
    h.length = newline + 1;
    return h;
}

// The file must be exactly header plus body: a header of length 151 with bodyBytes 200 needs a
// 351-byte file, so a truncated or extended file is rejected.
void checkSize(const Header& h, uint64_t size, const fs::path& file) {
    if (h.length + h.bodyBytes != size) {
        throw MalformedSpoolFile(file.string() + ": file of " + std::to_string(size) +
                                 " bytes does not hold its body of " + std::to_string(h.bodyBytes) +
                                 " bytes");
    }
}

// Stands in for spooledAt when a header cannot be read; 0 when stat fails.
int64_t modifiedMs(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return 0;
    }
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

}  // namespace

EventSpool::EventSpool(fs::path directory, uint64_t maxBytes, Writer writer, Reader reader)
    : directory_(std::move(directory)),
      maxBytes_(maxBytes),
      writer_(writer ? std::move(writer)
                     : Writer([](int fd, const void* data, size_t size) { return ::write(fd, data, size); })),
      reader_(completed(std::move(reader))) {
    std::error_code ec;
    fs::create_directories(refusedDirectory(), ec);
    // The check on directory_ after creating the refused directory catches a spool path that
    // exists as a plain file.
    if (ec || !fs::is_directory(directory_, ec)) {
        throw std::runtime_error("cannot make spool directory " + directory_.string() + ": " +
                                 (ec ? ec.message() : std::string("not a directory")));
    }
    // The lock comes before indexing so a second spool cannot number files while this one reads
    // them; a constructor that throws runs no destructor, so the lock descriptor is closed here.
    lock();
    try {
        index();
    } catch (...) {
        ::close(lockFd_);
        throw;
    }
}

EventSpool::~EventSpool() {
    ::close(lockFd_);
}

// Two writers numbering files in one directory would overwrite each other's requests.
void EventSpool::lock() {
    FileDescriptor fd(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw std::runtime_error(systemError("cannot open spool directory", directory_, errno));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            throw std::runtime_error("spool directory " + directory_.string() +
                                     " is in use by another poster or qo_core (locked); give each its own");
        }
        throw std::runtime_error(systemError("cannot lock spool directory", directory_, error));
    }
    lockFd_ = fd.release();
}

// The map orders files by sequence, so indexFile appends slots_ in ascending order, which find's
// binary search needs.
void EventSpool::index() {
    std::map<uint64_t, fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const size_t suffix = std::strlen(kTemporarySuffix);
        if (name.size() > suffix &&
            name.compare(name.size() - suffix, std::string::npos, kTemporarySuffix) == 0) {
            // Half written when the process ended; its event was never handed over as spooled.
            std::error_code removed;
            fs::remove(it->path(), removed);
            startDrops_.push_back({it->path(), {}, "partial spool file removed"});
            continue;
        }
        std::error_code type;
        // Suffixed names, other names and non-regular entries are left untouched and not indexed.
        if (auto seq = leadingSeq(name, true); seq && it->is_regular_file(type)) {
            files.emplace(*seq, it->path());
        }
    }
    if (ec) {
        throw std::runtime_error("cannot read spool directory " + directory_.string() + ": " + ec.message());
    }
    // Numbers go on past every file kept so far, refused ones included, so none is overwritten.
    nextSeq_ = std::max(nextSeq_, highestRefusedSeq() + 1);
    if (!files.empty()) {
        nextSeq_ = std::max(nextSeq_, files.rbegin()->first + 1);
    }
    for (const auto& [seq, file] : files) {
        indexFile(seq, file);
    }
}

// Names are filled only once the header parses, so a drop reported for an earlier failure carries
// empty names.
void EventSpool::indexFile(uint64_t seq, const fs::path& file) {
    Names names;
    try {
        FileDescriptor fd = openForReading(reader_, file);
        const uint64_t size = sizeOf(fd, file);
        const Header h = parseHeader(readUpTo(reader_, fd, file, kMaxHeaderBytes + 1, true), file);
        names = {h.request.guid, h.request.lane, h.request.plate};
        checkSize(h, size, file);
        slots_.push_back({seq, size, h.request.spooledAt});
        bytes_ += size;
    } catch (const MalformedSpoolFile& e) {
        std::error_code ec;
        fs::remove(file, ec);
        startDrops_.push_back({file, names, std::string("unreadable spool file: ") + e.what()});
    } catch (const std::exception&) {
        // Kept in its place: the delivery reads it again, and drops it only when it is malformed.
        std::error_code ec;
        // An unreadable size counts as 0 bytes, and the modification time stands in for spooledAt.
        const auto size = fs::file_size(file, ec);
        const uint64_t bytes = ec ? 0 : size;
        slots_.push_back({seq, bytes, modifiedMs(file)});
        bytes_ += bytes;
    }
}

// Non-exact matching counts suffixed copies too; an empty or absent set of refused files gives 0,
// so numbering starts at 1 or higher.
uint64_t EventSpool::highestRefusedSeq() const {
    uint64_t highest = 0;
    std::error_code ec;
    for (fs::directory_iterator it(refusedDirectory(), ec), end; !ec && it != end; it.increment(ec)) {
        if (auto seq = leadingSeq(it->path().filename().string(), false)) {
            highest = std::max(highest, *seq);
        }
    }
    if (ec) {
        throw std::runtime_error("cannot read refused directory " + refusedDirectory().string() + ": " +
                                 ec.message());
    }
    return highest;
}

fs::path EventSpool::fileOf(uint64_t seq) const {
    return directory_ / fileName(seq, kSuffix);
}

// Returns empty names on any failure, since callers use them only to describe a drop.
EventSpool::Names EventSpool::namesOf(const fs::path& file) {
    try {
        static const Reader reader = completed({});  // names are read outside any spool
        FileDescriptor fd = openForReading(reader, file);
        const Header h = parseHeader(readUpTo(reader, fd, file, kMaxHeaderBytes + 1, true), file);
        return {h.request.guid, h.request.lane, h.request.plate};
    } catch (const std::exception&) {
        return {};
    }
}

// Writes, flushes and renames one spool file; the problem, or empty when it is on disk.
std::string EventSpool::write(uint64_t seq, const std::string& head, const std::string& body,
                              bool& diskFull) {
    // The leading dot and ".tmp" suffix keep the temporary out of the exact-name index, and
    // index() removes any ".tmp" left by a crash.
    const fs::path temporary = directory_ / ("." + fileName(seq, kTemporarySuffix));
    const fs::path file = fileOf(seq);
    int error = 0;
    std::string problem;
    {
        FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.get() < 0) {
            diskFull = diskFullError(errno);
            return systemError("cannot create", temporary, errno);
        }
        auto writeAll = [&](const std::string& data) {
            size_t done = 0;
            while (done < data.size()) {
                const ssize_t n = writer_(fd.get(), data.data() + done, data.size() - done);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    // A write returning 0 is taken as ENOSPC so the loop cannot spin without
                    // progress.
                    error = n < 0 ? errno : ENOSPC;
                    problem = systemError("cannot write", temporary, error);
                    return false;
                }
                done += static_cast<size_t>(n);
            }
            return true;
        };
        // Data is flushed before the name appears, so after a crash either a temporary or a
        // complete file exists, never a partial ".event".
        if (writeAll(head) && writeAll(body)) {
            if (::fsync(fd.get()) != 0) {
                error = errno;
                problem = systemError("cannot flush", temporary, error);
            } else if (::close(fd.release()) != 0) {
                error = errno;
                problem = systemError("cannot close", temporary, error);
            } else if (::rename(temporary.c_str(), file.c_str()) != 0) {
                error = errno;
                problem = systemError("cannot rename", temporary, error);
            }
        }
    }
    if (!problem.empty()) {
        std::error_code ec;
        fs::remove(temporary, ec);
        diskFull = diskFullError(error);
        return problem;
    }
    // The rename is durable only once the directory itself is on disk.
    ::fsync(lockFd_);
    return {};
}

EventSpool::Appended EventSpool::append(const SpooledRequest& request) {
    const std::string head = header(request, request.body.size());
    const uint64_t size = head.size() + request.body.size();
    const Names names{request.guid, request.lane, request.plate};
    Appended result;
    std::lock_guard<std::mutex> guard(mutex_);
    // Rejected before a number is taken, so an oversized event consumes no sequence number.
    if (size > maxBytes_) {
        result.drops.push_back({{},
                                names,
                                "event of " + std::to_string(size) +
                                    " bytes is larger than the spool bound of " + std::to_string(maxBytes_) +
                                    " bytes"});
        return result;
    }
    // Consumed even when the write fails, so numbers may skip.
    const uint64_t seq = nextSeq_++;
    bool diskFull = false;
    std::string problem = write(seq, head, request.body, diskFull);
    if (!problem.empty() && diskFull) {
        const size_t before = result.drops.size();
        // Frees at least this event's size from the oldest events, keeping only the one being
        // sent; the write is retried once, and only if something was actually dropped.
        evictOldest(size, "disk full: the oldest events give way", result.drops, 0);
        if (result.drops.size() > before) {
            diskFull = false;
            problem = write(seq, head, request.body, diskFull);
        }
    }
    if (!problem.empty()) {
        result.error = "cannot spool event " + request.guid + ": " + problem;
        return result;
    }
    // The new number is the highest, so push_back keeps slots_ ascending.
    slots_.push_back({seq, size, request.spooledAt});
    bytes_ += size;
    result.spooled = true;
    // With a 1000-byte bound, 900 bytes held and a 300-byte event, bytes_ reaches 1200 and at
    // least 200 bytes of the oldest events go, never the one just written.
    if (bytes_ > maxBytes_) {
        evictOldest(bytes_ - maxBytes_, "spool full (bound " + std::to_string(maxBytes_) + " bytes)",
                    result.drops, seq);
    }
    return result;
}

// Frees at least `needed` bytes from the oldest requests, passing over the one being sent and `keep`.
void EventSpool::evictOldest(uint64_t needed, const std::string& reason, std::vector<Drop>& drops,
                             uint64_t keep) {
    uint64_t freed = 0;
    // Stops once enough is freed, possibly more than needed since whole files go, or when only
    // kept entries remain, possibly short of `needed`.
    for (auto it = slots_.begin(); freed < needed && it != slots_.end();) {
        if (it->seq == sending_ || it->seq == keep) {
            ++it;
            continue;
        }
        const fs::path file = fileOf(it->seq);
        // Names are read before the file is removed.
        drops.push_back({file, namesOf(file), reason});
        freed += it->bytes;
        std::error_code ec;
        fs::remove(file, ec);
        bytes_ -= it->bytes;
        it = slots_.erase(it);
    }
}

std::optional<EventSpool::Entry> EventSpool::startSending() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (slots_.empty()) {
        return std::nullopt;
    }
    const Slot& s = slots_.front();
    // Eviction skips this sequence until doneSending sets the mark back to 0.
    sending_ = s.seq;
    return Entry{s.seq, s.bytes, s.spooledAt, fileOf(s.seq)};
}

void EventSpool::doneSending() {
    std::lock_guard<std::mutex> guard(mutex_);
    sending_ = 0;
}

std::optional<EventSpool::Entry> EventSpool::oldest() const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (slots_.empty()) {
        return std::nullopt;
    }
    const Slot& s = slots_.front();
    return Entry{s.seq, s.bytes, s.spooledAt, fileOf(s.seq)};
}

SpooledRequest EventSpool::read(const Entry& entry) const {
    FileDescriptor fd = openForReading(reader_, entry.file);
    const uint64_t size = sizeOf(fd, entry.file);
    // Reading one byte past the stat size lets a file that grew since fstat fail checkSize, which
    // compares against the bytes actually read.
    const std::string content = readUpTo(reader_, fd, entry.file, static_cast<size_t>(size) + 1, false);
    Header h = parseHeader(content, entry.file);
    checkSize(h, content.size(), entry.file);
    h.request.body = content.substr(h.length);
    return std::move(h.request);
}

std::deque<EventSpool::Slot>::iterator EventSpool::find(uint64_t seq) {
    // Binary search over slots_, which stays ascending by sequence.
    auto it = std::lower_bound(slots_.begin(), slots_.end(), seq,
                               [](const Slot& s, uint64_t value) { return s.seq < value; });
    return it != slots_.end() && it->seq == seq ? it : slots_.end();
}

void EventSpool::forget(std::deque<Slot>::iterator it) {
    bytes_ -= it->bytes;
    slots_.erase(it);
}

bool EventSpool::remove(uint64_t seq) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = find(seq);
    if (it == slots_.end()) {
        return false;
    }
    std::error_code ec;
    fs::remove(fileOf(seq), ec);
    forget(it);
    return true;
}

EventSpool::Refusal EventSpool::refuse(uint64_t seq) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = find(seq);
    if (it == slots_.end()) {
        return {};
    }
    Refusal result;
    result.wasSpooled = true;
    const fs::path file = fileOf(seq);
    std::error_code ec;
    fs::create_directories(refusedDirectory(), ec);  // a person may have removed it
    // A link never replaces a file that is there, so no earlier refusal is overwritten.
    for (int n = 0; n < kRefusedNameTries && result.keptAs.empty() && result.problem.empty(); ++n) {
        const fs::path target =
            refusedDirectory() /
            (n == 0 ? fileName(seq, kSuffix) : seqText(seq) + "-" + std::to_string(n) + kSuffix);
        if (::link(file.c_str(), target.c_str()) == 0) {
            result.keptAs = target;
        } else if (errno != EEXIST) {
            result.problem = systemError("cannot move " + file.string() + " to", target, errno);
        }
    }
    if (result.keptAs.empty() && result.problem.empty()) {
        result.problem =
            "no free name for " + file.filename().string() + " in " + refusedDirectory().string();
    }
    // The spool file is removed and its slot forgotten whether or not a copy was kept; `problem`
    // says why none was.
    fs::remove(file, ec);
    forget(it);
    return result;
}

std::vector<EventSpool::Drop> EventSpool::takeDropped() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Hands over the drops recorded while indexing at start and empties the list, so each is
    // returned once.
    return std::exchange(startDrops_, {});
}

size_t EventSpool::count() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return slots_.size();
}

uint64_t EventSpool::bytes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return bytes_;
}

// The spool alone: files written whole, oldest first, bounded, refusals moved aside and kept, the
// directory locked, a full or failing disk, files that cannot be read for now.
#include "platform/event_poster/EventSpool.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/platform/event_poster/FailingReads.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Builds a request whose fields are all fixed except the guid and the body, which is `bodyBytes`
// copies of 'x'; the fixed spooledAt of 1000 is what the reopen test checks after a restart.
SpooledRequest request(const std::string& guid, size_t bodyBytes = 10) {
    SpooledRequest r;
    r.url = "http://127.0.0.1:1/events";
    r.contentType = "application/json";
    r.body = std::string(bodyBytes, 'x');
    r.guid = guid;
    r.lane = "north";
    r.plate = "AB123";
    r.spooledAt = 1000;
    return r;
}

// Reads the whole file through the spool, so it throws whatever read throws, e.g. for a file that
// cannot be opened.
std::string guidOf(const EventSpool& spool, const EventSpool::Entry& entry) {
    return spool.read(entry).guid;
}

// Drains the spool: it takes the oldest entry, reads its guid, removes it by seq, and repeats
// until oldest() returns nothing. The spool is empty afterwards, which is why tests can then check
// that the directory holds no files.
std::vector<std::string> guidsInOrder(EventSpool& spool) {
    std::vector<std::string> guids;
    while (auto e = spool.oldest()) {
        if (guids.size() > 1000) {  // a spool that does not let go of what it removed would loop for ever
            ADD_FAILURE() << "still first after its removal: " << e->file;
            break;
        }
        guids.push_back(guidOf(spool, *e));
        spool.remove(e->seq);
    }
    return guids;
}

// Keeps the order of the drops, so tests can check which events gave way first.
std::vector<std::string> guidsOfDrops(const std::vector<EventSpool::Drop>& drops) {
    std::vector<std::string> guids;
    for (const auto& d : drops) {
        guids.push_back(d.names.guid);
    }
    return guids;
}

// Counts only regular files at the top of `dir` and does not descend, so a subdirectory such as
// "refused" is not counted.
size_t filesIn(const fs::path& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        n += e.is_regular_file() ? 1 : 0;
    }
    return n;
}

// The guid of every file in `dir`, one per file.
std::multiset<std::string> guidsOfFiles(const fs::path& dir) {
    // A multiset, so two files that name the same guid are both counted and compare unequal to a
    // single one.
    std::multiset<std::string> guids;
    for (const auto& e : fs::directory_iterator(dir)) {
        guids.insert(EventSpool::namesOf(e.path()).guid);
    }
    return guids;
}

// A disk that fails the next `failures` writes with `error`, then writes as usual.
struct FailingDisk {
    // The default ENOSPC reads as a full disk, and the spool then evicts and tries again. The
    // bound test sets EIO instead, where the write fails without any eviction.
    int error = ENOSPC;
    int failures = 0;
    // Each call to the writer uses up one failure, so `failures = 2` fails a write and its one
    // retry. The lambda keeps `this`, so the FailingDisk must outlive the spool it is given to;
    // tests declare it first.
    EventSpool::Writer writer() {
        return [this](int fd, const void* data, size_t size) -> ssize_t {
            if (failures > 0) {
                --failures;
                errno = error;
                return -1;
            }
            return ::write(fd, data, size);
        };
    }
};

// This thread without the capabilities that let root read any file, so file permissions hold for
// it as for any user; given back at the end of the scope. Other threads keep theirs.
class WithoutReadOverride {
  public:
    // Version 3 of the header takes two data words, which together hold 64 capability bits. A pid
    // of 0 means the calling thread. On any failure reduced_ stays false, so the destructor
    // restores nothing.
    WithoutReadOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, saved_) != 0) {
            problem_ = std::string("capget: ") + std::strerror(errno);
            return;
        }
        // Only the effective bits are cleared. The permitted set is kept, which is what lets the
        // destructor's capset raise them again.
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            // CAP_TO_INDEX picks which of the two 32-bit words holds the capability, and
            // CAP_TO_MASK picks its bit within that word.
            reduced[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
        }
        if (::syscall(SYS_capset, &header_, reduced) != 0) {
            problem_ = std::string("capset: ") + std::strerror(errno);
            return;
        }
        reduced_ = true;
    }
    ~WithoutReadOverride() {
        if (reduced_) {
            ::syscall(SYS_capset, &header_, saved_);
        }
    }
    // A copy would restore the saved set a second time when it is destroyed.
    WithoutReadOverride(const WithoutReadOverride&) = delete;
    WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;
    // Why the capabilities could not be set aside; empty when they were.
    const std::string& problem() const { return problem_; }

  private:
    __user_cap_header_struct header_{};
    // The thread's capabilities as they were before, written back by the destructor.
    __user_cap_data_struct saved_[2]{};
    bool reduced_ = false;
    std::string problem_;
};

// The request of `entry`, or why it cannot be read now; a test fails when it was taken as malformed.
std::string readFailure(const EventSpool& spool, const EventSpool::Entry& entry) {
    // MalformedSpoolFile is checked before other runtime errors, so a malformed verdict fails the
    // test instead of being returned as an ordinary read error.
    try {
        spool.read(entry);
    } catch (const MalformedSpoolFile& e) {
        ADD_FAILURE() << "taken as malformed: " << e.what();
        return e.what();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // Reaching here means the read succeeded, which these tests count as a failure; the empty
    // result then also fails the caller's comparison.
    ADD_FAILURE() << "read " << entry.file;
    return {};
}

// The name of the file of the request numbered `seq`.
std::string spoolFile(uint64_t seq) {
    // Pads to 20 digits, so seq 2 gives "00000000000000000002.event", the names the crash test
    // edits by hand. The largest uint64_t has 20 digits, so the pad count never goes below zero.
    const std::string digits = std::to_string(seq);
    return std::string(20 - digits.size(), '0') + digits + ".event";
}

// Sequence numbers run from 1 here, so "a" to "d" become files 1 to 4.
TEST(EventSpool, RequestsComeBackWholeAndInOrderAlsoAfterReopens) {
    TempDir dir;
    const fs::path path = dir.path() / "spool" / "main";
    {
        EventSpool spool(path, 1 << 20);
        spool.append(request("a"));
        auto second = request("b", 3000);
        second.body[7] = '\0';  // bodies are binary
        spool.append(second);
        const auto oldest = spool.oldest();
        ASSERT_TRUE(oldest);
        EXPECT_EQ(guidOf(spool, *oldest), "a");
        spool.remove(oldest->seq);
        // After "a" is removed, the oldest entry is "b", the 3000-byte body with a NUL at index 7;
        // comparing whole strings shows the length was kept past the zero byte.
        const SpooledRequest back = spool.read(*spool.oldest());
        EXPECT_EQ(back.body, second.body);
        EXPECT_EQ(back.url, second.url);
        EXPECT_EQ(back.contentType, second.contentType);
        EXPECT_EQ(back.lane, "north");
        EXPECT_EQ(back.plate, "AB123");
        EXPECT_EQ(back.spooledAt, 1000);
        spool.append(request("c"));
    }
    {
        EventSpool reopened(path, 1 << 20);
        EXPECT_EQ(reopened.count(), 2u);
        // The entry's spooledAt comes from the index built when the spool is opened, not from a
        // call to read.
        EXPECT_EQ(reopened.oldest()->spooledAt, 1000);
        reopened.append(request("d"));  // numbered after what the earlier run left
    }
    // The files' names keep the order: a third run sees it as the second did.
    EventSpool again(path, 1 << 20);
    EXPECT_EQ(guidsInOrder(again), (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_EQ(again.bytes(), 0u);
    EXPECT_EQ(filesIn(path), 0u);
}

// Files 1 to 3 are spooled whole, then damaged by hand: a temporary file, file 2 cut to 20 bytes,
// file 3 one byte short, and file 5 with content that is not a spooled request.
TEST(EventSpool, LeftoversOfACrashAreRemovedAndReportedAtStart) {
    TempDir dir;
    const fs::path path = dir.path() / "spool";
    {
        EventSpool spool(path, 1 << 20);
        spool.append(request("kept"));
        spool.append(request("cut"));
        spool.append(request("short"));
    }
    std::ofstream(path / ".00000000000000000009.tmp") << "half a request";
    fs::resize_file(path / "00000000000000000002.event", 20);  // cut inside its header
    fs::resize_file(path / "00000000000000000003.event",
                    fs::file_size(path / "00000000000000000003.event") - 1);
    std::ofstream(path / "00000000000000000005.event") << "{\"guid\": 5}\nbody";

    EventSpool spool(path, 1 << 20);
    const auto dropped = spool.takeDropped();
    // The drops come out in a fixed order: the temporary file first, then the .event files by
    // number, 2, 3 and 5. The file that is one byte short still yields its guid because only its
    // last byte is missing.
    ASSERT_EQ(dropped.size(), 4u);
    EXPECT_NE(dropped[0].reason.find("partial spool file removed"), std::string::npos);
    EXPECT_NE(dropped[1].reason.find("unreadable spool file"), std::string::npos);
    EXPECT_EQ(dropped[1].file.filename(), "00000000000000000002.event");
    EXPECT_EQ(dropped[2].names.guid, "short");  // its header still names it
    EXPECT_EQ(dropped[3].file.filename(), "00000000000000000005.event");
    // takeDropped hands its list over once; a second call finds it empty.
    EXPECT_TRUE(spool.takeDropped().empty());
    EXPECT_EQ(guidsInOrder(spool), std::vector<std::string>{"kept"});
    EXPECT_EQ(filesIn(path), 0u);
}

TEST(EventSpool, TheBoundEvictsTheOldestOnlyAfterTheNewOneIsWritten) {
    TempDir dir;
    FailingDisk disk;
    disk.error = EIO;
    // A separate spool measures `one`, the size on disk of a file with a 1000-byte body, so the
    // bound below holds headers as well as bodies. Say one is 1200: the bound is 3000, two files
    // take 2400, and a third would need 3600.
    EventSpool probe(dir.path() / "probe", 1 << 20);
    probe.append(request("probe", 1000));
    const uint64_t one = probe.bytes();  // one request of 1000 body bytes on disk

    EventSpool spool(dir.path() / "spool", 2 * one + one / 2, disk.writer());
    EXPECT_TRUE(spool.append(request("a", 1000)).drops.empty());
    EXPECT_TRUE(spool.append(request("b", 1000)).drops.empty());
    disk.failures = 1;
    // EIO is not a full disk, so there is no eviction and no retry, and "a" and "b" both stay.
    const auto failed = spool.append(request("lost", 1000));
    EXPECT_FALSE(failed.spooled);
    EXPECT_NE(failed.error.find("cannot spool event lost: cannot write "), std::string::npos) << failed.error;
    EXPECT_NE(failed.error.find(std::strerror(EIO)), std::string::npos) << failed.error;
    EXPECT_TRUE(failed.drops.empty()) << "evicted for an event that was not written";
    EXPECT_EQ(spool.count(), 2u);

    const auto appended = spool.append(request("c", 1000));
    EXPECT_TRUE(appended.spooled);
    ASSERT_EQ(guidsOfDrops(appended.drops), std::vector<std::string>{"a"});
    EXPECT_NE(appended.drops[0].reason.find("spool full"), std::string::npos);
    EXPECT_LE(spool.bytes(), 2 * one + one / 2);

    // A body of 4*one bytes alone is larger than the 2.5*one bound, so it is turned away before
    // any write. The only drop reported is the event itself, and "b" and "c" are kept.
    const auto huge = spool.append(request("huge", 4 * one));
    EXPECT_FALSE(huge.spooled);
    EXPECT_TRUE(huge.error.empty());
    ASSERT_EQ(guidsOfDrops(huge.drops), std::vector<std::string>{"huge"});
    EXPECT_NE(huge.drops[0].reason.find("larger than the spool bound"), std::string::npos);
    EXPECT_EQ(guidsInOrder(spool), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(filesIn(dir.path() / "spool"), 0u);  // no temporary file left behind
}

TEST(EventSpool, OnAFullDiskTheOldestGiveWayAndTheWriteIsTriedOnceMore) {
    TempDir dir;
    FailingDisk disk;
    // A 1 GiB bound is never reached here, so every eviction in this test comes from the failing
    // disk.
    EventSpool spool(dir.path() / "spool", 1 << 30, disk.writer());
    for (const char* guid : {"a", "b", "c", "d"}) {
        spool.append(request(guid, 100));
    }
    // startSending marks the oldest entry, "a", as in flight, and the eviction passes over it.
    ASSERT_TRUE(spool.startSending());  // "a" is being sent: it stays
    disk.failures = 1;
    // One ENOSPC failure evicts the oldest entries not in flight, "b" and "c", and the single
    // retry then succeeds.
    const auto once = spool.append(request("e", 150));
    EXPECT_TRUE(once.spooled) << once.error;
    ASSERT_EQ(guidsOfDrops(once.drops), (std::vector<std::string>{"b", "c"}));  // room for 150 bytes
    EXPECT_NE(once.drops[0].reason.find("disk full"), std::string::npos);

    disk.failures = 2;
    // Two failures beat the one retry. "d" was already deleted to make room, so it is reported as
    // dropped even though "f" was not spooled.
    const auto twice = spool.append(request("f", 10));
    EXPECT_FALSE(twice.spooled);
    EXPECT_NE(twice.error.find("cannot spool event f: cannot write "), std::string::npos) << twice.error;
    EXPECT_EQ(guidsOfDrops(twice.drops), std::vector<std::string>{"d"});  // named though the write failed
    spool.doneSending();
    EXPECT_EQ(guidsInOrder(spool), (std::vector<std::string>{"a", "e"}));
}

// A real full disk: a tmpfs of 256 KiB under a spool bound of 1 GiB.
TEST(EventSpool, OnARealFullDiskTheNewestEventsAreKept) {
    TempDir dir;
    const fs::path path = dir.path() / "small";
    fs::create_directories(path);
    // Mounting needs privilege; without it the test is skipped, not failed.
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    std::vector<std::string> dropped;
    std::vector<std::string> made;
    {
        EventSpool spool(path / "spool", 1 << 30);
        for (int i = 0; i < 20; ++i) {
            made.push_back("e" + std::to_string(i));
            // Twenty bodies of 40 KiB come to 800 KiB, well past the 256 KiB tmpfs, so the disk
            // fills long before the bound does.
            const auto appended = spool.append(request(made.back(), 40 * 1024));
            EXPECT_TRUE(appended.spooled) << appended.error;
            for (const auto& guid : guidsOfDrops(appended.drops)) {
                dropped.push_back(guid);
            }
        }
        const auto kept = guidsInOrder(spool);
        ASSERT_FALSE(dropped.empty());
        // The oldest gave way, in order; the newest are all there.
        std::vector<std::string> all = dropped;
        all.insert(all.end(), kept.begin(), kept.end());
        // Dropped guids followed by kept guids must rebuild the exact order of creation: only a
        // prefix of the oldest gave way, with no gaps.
        EXPECT_EQ(all, made);
    }
    // The inner scope closes the spool first, so nothing of it is open when the tmpfs is
    // unmounted.
    ASSERT_EQ(::umount(path.c_str()), 0) << std::strerror(errno);
}

TEST(EventSpool, TheEventBeingSentIsNeverEvicted) {
    TempDir dir;
    EventSpool probe(dir.path() / "probe", 1 << 20);
    probe.append(request("probe", 1000));
    const uint64_t one = probe.bytes();

    EventSpool spool(dir.path() / "spool", 2 * one + one / 2);
    spool.append(request("sending", 1000));
    spool.append(request("next", 1000));
    const auto sending = spool.startSending();
    ASSERT_TRUE(sending);
    // With the bound at 2.5*one, each new event evicts one entry, and "sending" is passed over
    // each time: first "next" goes, then "c".
    EXPECT_EQ(guidsOfDrops(spool.append(request("c", 1000)).drops), std::vector<std::string>{"next"});
    EXPECT_EQ(guidsOfDrops(spool.append(request("d", 1000)).drops), std::vector<std::string>{"c"});
    // remove still finds the entry in flight and returns true.
    EXPECT_TRUE(spool.remove(sending->seq));
    spool.doneSending();
    EXPECT_EQ(guidsInOrder(spool), std::vector<std::string>{"d"});
}

TEST(EventSpool, RefusedFilesAreNeverOverwrittenAcrossRuns) {
    TempDir dir;
    const fs::path path = dir.path() / "spool";
    std::multiset<std::string> refused;
    // The second run reuses the directory, so its sequence numbers continue after the files the
    // first run moved to "refused/".
    for (int run = 0; run < 2; ++run) {
        EventSpool spool(path, 1 << 20);
        for (int i = 0; i < 3; ++i) {
            const std::string guid = "run" + std::to_string(run) + "-" + std::to_string(i);
            spool.append(request(guid));
            const auto refusal = spool.refuse(spool.oldest()->seq);
            EXPECT_TRUE(refusal.wasSpooled);
            EXPECT_FALSE(refusal.keptAs.empty()) << refusal.problem;
            refused.insert(guid);
        }
        EXPECT_EQ(spool.count(), 0u);
    }
    EXPECT_EQ(guidsOfFiles(path / "refused"), refused);
    // A later run numbers past the refused files, so none of them needed a neighbour's name.
    for (const auto& file : fs::directory_iterator(path / "refused")) {
        // A name with a '-' would mean a neighbour's name was needed; none appears, since the
        // numbers never repeat.
        EXPECT_EQ(file.path().filename().string().find('-'), std::string::npos) << file.path();
    }

    // A name already taken in "refused/" (a file a person put back) gets a neighbour.
    EventSpool spool(path, 1 << 20);
    spool.append(request("taken"));
    // The name the refusal would use if it kept the file's own name; a file put there first forces
    // another name.
    const fs::path next = path / "refused" / spool.oldest()->file.filename();
    std::ofstream(next) << "a person's file";
    const auto refusal = spool.refuse(spool.oldest()->seq);
    EXPECT_EQ(refusal.keptAs.parent_path(), path / "refused");
    EXPECT_NE(refusal.keptAs, next);
    EXPECT_EQ(EventSpool::namesOf(refusal.keptAs).guid, "taken");
    // An unknown seq is neither refused nor removed, and both calls report it.
    EXPECT_FALSE(spool.refuse(12345).wasSpooled);
    EXPECT_FALSE(spool.remove(12345));
}

TEST(EventSpool, ARefusedDirectoryThatWasRemovedIsMadeAgain) {
    TempDir dir;
    EventSpool spool(dir.path() / "spool", 1 << 20);
    spool.append(request("no"));
    spool.append(request("never"));
    // The directory is removed after the spool is open, so refuse must make it again itself.
    fs::remove_all(spool.refusedDirectory());
    EXPECT_FALSE(spool.refuse(spool.oldest()->seq).keptAs.empty());
    EXPECT_EQ(guidsOfFiles(spool.refusedDirectory()), std::multiset<std::string>{"no"});

    // When it cannot be made, the file is not kept, and the caller hears why.
    fs::remove_all(spool.refusedDirectory());
    // A regular file at the directory's path makes the directory impossible to create. The refused
    // entry still leaves the spool (count 0); it is only not kept.
    std::ofstream(spool.refusedDirectory()) << "in the way";
    const auto refusal = spool.refuse(spool.oldest()->seq);
    EXPECT_TRUE(refusal.wasSpooled);
    EXPECT_TRUE(refusal.keptAs.empty());
    EXPECT_NE(refusal.problem.find("cannot move"), std::string::npos) << refusal.problem;
    EXPECT_EQ(spool.count(), 0u);
}

TEST(EventSpool, OnlyMalformedContentIsMalformed) {
    TempDir dir;
    EventSpool spool(dir.path() / "spool", 1 << 20);
    spool.append(request("busy"));
    spool.append(request("cut"));
    const auto busy = *spool.oldest();
    fs::remove(busy.file);
    // A directory in the file's place opens but fails to read. That is an I/O error naming the
    // file, not malformed content.
    fs::create_directory(busy.file);  // opens, but cannot be read: an I/O failure
    try {
        spool.read(busy);
        FAIL() << "read";
    } catch (const MalformedSpoolFile& e) {
        FAIL() << "malformed: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(busy.file.string()), std::string::npos) << e.what();
    }
    spool.remove(busy.seq);
    fs::remove(busy.file);
    const auto cut = *spool.oldest();
    // A whole file cut by one byte is malformed content, unlike the I/O failure above.
    fs::resize_file(cut.file, fs::file_size(cut.file) - 1);
    EXPECT_THROW(spool.read(cut), MalformedSpoolFile);
}

TEST(EventSpool, ASecondSpoolOnTheDirectoryIsRefusedWhileTheFirstHoldsIt) {
    TempDir dir;
    const fs::path path = dir.path() / "spool";
    {
        EventSpool first(path, 1 << 20);
        try {
            // "path/." is the same directory spelled another way, so the lock goes by the
            // directory and not by the string.
            EventSpool second(path / ".", 1 << 20);
            FAIL() << "two spools on one directory";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("is in use by another poster or qo_core (locked)"),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_NO_THROW(EventSpool(path, 1 << 20));  // the lock ends with its spool
}

TEST(EventSpool, ADirectoryThatCannotBeMadeFailsNamingIt) {
    TempDir dir;
    // A regular file in the middle of the path makes the directory impossible to create, and the
    // error names the full path.
    std::ofstream(dir.path() / "file") << "not a directory";
    const fs::path path = dir.path() / "file" / "spool";
    try {
        EventSpool spool(path, 1 << 20);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot make spool directory " + path.string()),
                  std::string::npos)
            << e.what();
    }
}

TEST(EventSpool, AFileThatIsGoneIsDroppedNamingTheFileAndWhy) {
    TempDir dir;
    const fs::path path = dir.path() / "spool";
    {
        EventSpool first(path, 1 << 20);
        for (const char* guid : {"a", "gone at start", "c", "gone later"}) {
            first.append(request(guid));
        }
    }
    // Gone between the listing of the directory and its opening.
    FailingReads reads;
    // ENOENT at open during the start index drops the file, with a reason naming the file and the
    // errno text. This differs from EIO, EMFILE and EACCES, which keep the file in place (see the
    // tests below).
    reads.fail(FailingReads::Call::Open, ENOENT, path / spoolFile(2));
    // The reader's lambdas keep `reads`, which is declared before the spool and so outlives it.
    EventSpool spool(path, 1 << 20, {}, reads.reader());
    const auto dropped = spool.takeDropped();
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].file, path / spoolFile(2));
    EXPECT_EQ(dropped[0].reason, "unreadable spool file: cannot open " + (path / spoolFile(2)).string() +
                                     ": " + std::strerror(ENOENT));
    reads.clear();

    fs::remove(path / spoolFile(4));
    // Files 1 and 3 are removed, leaving file 4, deleted on disk above, as the oldest entry.
    spool.remove(spool.oldest()->seq);
    spool.remove(spool.oldest()->seq);
    const auto gone = spool.oldest();
    ASSERT_TRUE(gone);
    try {
        spool.read(*gone);
        FAIL() << "read";
    } catch (const MalformedSpoolFile& e) {
        // A file gone at read time throws MalformedSpoolFile with the open error as its text,
        // whereas at start the same error was a drop.
        EXPECT_EQ(std::string(e.what()), "cannot open " + gone->file.string() + ": " + std::strerror(ENOENT));
    }
}

// As root only without the capabilities that pass over file permissions: then a file of mode 000
// fails to open with EACCES, as it does for any other user.
TEST(EventSpool, AFileItMayNotReadKeepsItsPlaceAndIsReadOnceItMay) {
    TempDir dir;
    const fs::path path = dir.path() / "spool";
    {
        EventSpool first(path, 1 << 20);
        for (const char* guid : {"a", "locked", "c"}) {
            first.append(request(guid));
        }
    }
    const fs::path locked = path / spoolFile(2);
    // Mode none is set before the capabilities are dropped; the later chmod back needs only
    // ownership, which this thread keeps.
    fs::permissions(locked, fs::perms::none);
    WithoutReadOverride asAnyUser;
    if (!asAnyUser.problem().empty()) {
        GTEST_SKIP() << "cannot set the file capabilities aside: " << asAnyUser.problem();
    }
    // The spool is opened on this same thread, so its opens meet the file's permissions.
    EventSpool spool(path, 1 << 20);
    // EACCES at start keeps the file: nothing is dropped and all three stay counted.
    EXPECT_TRUE(spool.takeDropped().empty());
    ASSERT_EQ(spool.count(), 3u);
    EXPECT_EQ(guidOf(spool, *spool.oldest()), "a");
    spool.remove(spool.oldest()->seq);
    EXPECT_EQ(readFailure(spool, *spool.oldest()),
              "cannot open " + locked.string() + ": " + std::strerror(EACCES));
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(guidsInOrder(spool), (std::vector<std::string>{"locked", "c"}));
}

// Where a file that cannot be read is met: by a read of the running spool, or by the index at start.
enum class Where { Read, Start };

void PrintTo(Where where, std::ostream* out) {
    *out << (where == Where::Start ? "at start" : "when read");
}

class EventSpoolReadFault : public ::testing::TestWithParam<std::tuple<FailingReads::Call, int, Where>> {};

// Not the event's fault: it stays, in its place, and reads back whole once the fault has passed.
TEST_P(EventSpoolReadFault, TheEventStaysInPlaceNamedInTheErrorAndReadsBackWholeOnceTheFaultClears) {
    const auto [call, error, where] = GetParam();
    TempDir dir;
    const fs::path path = dir.path() / "spool";
    // Bodies differ in size and spooledAt, so a read that mixed up files would show it.
    std::vector<SpooledRequest> made{request("a"), request("faulty", 3000), request("c", 20)};
    made[1].body[7] = '\0';
    made[1].spooledAt = 2000;
    made[2].spooledAt = 3000;
    const fs::path faulty = path / spoolFile(2);
    FailingReads reads;
    std::optional<EventSpool> spool;
    // The time a file kept at start is taken to have been spooled: its header cannot be read yet.
    const timespec modified{1'700'000'000, 123'000'000};
    // 1'700'000'000 s × 1000 plus 123'000'000 ns / 1'000'000 gives 1'700'000'000'123 ms, the
    // spooledAt expected for the entry kept at start.
    const int64_t modifiedMs = 1'700'000'000'123;
    if (where == Where::Start) {
        // The files are written by a spool that is already closed, so the fault is met only by the
        // index the new spool builds.
        writeSpool(path, made);
        // Both times are set to the same value; the second is the modification time the spool
        // falls back on.
        const timespec times[2] = {modified, modified};
        ASSERT_EQ(::utimensat(AT_FDCWD, faulty.c_str(), times, 0), 0) << std::strerror(errno);
        reads.fail(call, error, faulty);
        spool.emplace(path, 1 << 20, EventSpool::Writer{}, reads.reader());
        EXPECT_TRUE(spool->takeDropped().empty());
    } else {
        spool.emplace(path, 1 << 20, EventSpool::Writer{}, reads.reader());
        for (const auto& r : made) {
            spool->append(r);
        }
        // Here the fault starts after the appends, so only reads of the running spool meet it.
        reads.fail(call, error, faulty);
    }
    ASSERT_EQ(spool->count(), 3u);
    // The faulty file counts at its size on disk, even though its content cannot be read.
    EXPECT_EQ(spool->bytes(), fs::file_size(path / spoolFile(1)) + fs::file_size(faulty) +
                                  fs::file_size(path / spoolFile(3)));
    EXPECT_EQ(guidOf(*spool, *spool->oldest()), "a");
    spool->remove(spool->oldest()->seq);

    const std::string what = call == FailingReads::Call::Open ? "cannot open " : "cannot read ";
    // A failed read neither removes nor moves the entry: the same file stays oldest on each of
    // three tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto entry = spool->oldest();
        ASSERT_TRUE(entry);
        ASSERT_EQ(entry->file, faulty);
        // Its age in the status ("oldestAgeMs") counts from here.
        EXPECT_EQ(entry->spooledAt, where == Where::Start ? modifiedMs : made[1].spooledAt);
        EXPECT_EQ(readFailure(*spool, *entry), what + faulty.string() + ": " + std::strerror(error));
    }
    EXPECT_TRUE(fs::exists(faulty));
    // At least three, since at start the index may also have met the fault.
    EXPECT_GE(reads.failures(), 3);

    reads.clear();
    for (size_t i = 1; i < made.size(); ++i) {
        const auto entry = spool->oldest();
        ASSERT_TRUE(entry);
        const SpooledRequest back = spool->read(*entry);
        EXPECT_EQ(back.guid, made[i].guid);
        EXPECT_EQ(back.body, made[i].body);
        EXPECT_EQ(back.url, made[i].url);
        // Once readable, the header's spooledAt of 2000 comes back, not the modification time the
        // entry carried before.
        EXPECT_EQ(back.spooledAt, made[i].spooledAt);
        spool->remove(entry->seq);
    }
    EXPECT_EQ(spool->count(), 0u);
    EXPECT_EQ(filesIn(path), 0u);
}

// Names such as "OpenEIOAtStart".
std::string faultName(const ::testing::TestParamInfo<EventSpoolReadFault::ParamType>& info) {
    const auto [call, error, where] = info.param;
    // For example, (Open, EIO, Start) gives "OpenEIOAtStart"; each part is letters or digits, as
    // test names require.
    return std::string(call == FailingReads::Call::Open ? "Open" : "Read") + errorName(error) +
           (where == Where::Start ? "AtStart" : "WhenRead");
}

// Combines 2 calls, 3 errors and 2 places, 12 cases in all.
INSTANTIATE_TEST_SUITE_P(
    OpenAndRead, EventSpoolReadFault,
    ::testing::Combine(::testing::Values(FailingReads::Call::Open, FailingReads::Call::Read),
                       ::testing::Values(EIO, EMFILE, EACCES), ::testing::Values(Where::Read, Where::Start)),
    faultName);

}  // namespace

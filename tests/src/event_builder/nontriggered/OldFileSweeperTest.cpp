#include "src/event_builder/OldFileSweeper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/CapturingLog.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using SystemTime = std::chrono::system_clock::time_point;

// A file written at `when` (system time).
void fileAt(const fs::path& path, SystemTime when) {
    std::ofstream(path) << "x";
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

// Guids of the form CommonUtils::genGuid gives clips and frames.
const std::string kGuid = "3f2a9c1e-7b4d-4e8f-a1c2-0d9e8f7a6b5c";
const std::string kOtherGuid = "00112233-4455-4677-8899-aabbccddeeff";
const std::string kClip = kGuid + ".mp4";

// A whole second, so that ages in whole seconds are exact.
SystemTime aWholeSecond() {
    return std::chrono::floor<seconds>(std::chrono::system_clock::now()) - seconds(3600);
}

TEST(OldFileSweeperTest, RemovesOnlyRegularFilesOlderThanFiveMinutes) {
    CapturingLog::Installed capture;
    TempDir dir;
    std::mutex disk;
    const SystemTime written = aWholeSecond();
    fileAt(dir.path() / kClip, written);
    // A directory with a name of ours is still no file of ours.
    const fs::path sub = dir.path() / (kOtherGuid + ".mp4");
    fs::create_directory(sub);
    fileAt(sub / kClip, written);
    fs::last_write_time(sub, std::chrono::file_clock::from_sys(written));

    const std::string savePath = dir.path().string() + "/";
    OldFileSweeper::sweepAt(savePath, disk, written + seconds(300));
    EXPECT_TRUE(fs::exists(dir.path() / kClip)) << "exactly 300 s old stays";

    OldFileSweeper::sweepAt(savePath, disk, written + seconds(301));
    EXPECT_FALSE(fs::exists(dir.path() / kClip));
    EXPECT_TRUE(capture.log->contains("The file was deleted because it is older than 5 minutes: " +
                                      (dir.path() / kClip).string()));
    EXPECT_TRUE(fs::exists(sub / kClip)) << "subdirectories are not entered";
    EXPECT_TRUE(fs::is_directory(sub));
}

// A save path may be a folder that holds other files too (the working directory with the
// configuration): only names the service gives there under the prefix are swept, the rest stays
// without a log line.
TEST(OldFileSweeperTest, RemovesOnlyTheServicesOwnNamesUnderThePrefix) {
    struct Name {
        std::string rest;  // after the prefix
        bool ours;
    };
    const std::vector<Name> names = {
        {kGuid + ".mp4", true},                           // a report's clip
        {kGuid + ".rects", true},                         // its metadata or a frame's image metadata
        {kGuid + ".rects." + kOtherGuid + ".tmp", true},  // metadata left half-written
        {"1700000000123.jpg", true},                      // a producer's snapshot
        {"config.json", false},
        {"notes.txt", false},
        {"clip.mp4", false},
        {"3f2a9c1e7b4d4e8fa1c20d9e8f7a6b5c.mp4", false},       // no dashes
        {"3F2A9C1E-7B4D-4E8F-A1C2-0D9E8F7A6B5C.mp4", false},   // upper case
        {"3f2a9c1-7b4d-4e8f-a1c2-0d9e8f7a6b5c.mp4", false},    // a group too short
        {"3f2a9c1e-7b4d-4e8f-a1c2-0d9e8f7a6b5c0.mp4", false},  // a group too long
        {"3f2a9c1e-7b4d-4e8f-a1c2-0d9e8f7a6g5c.mp4", false},   // not hex
        {kGuid + ".MP4", false},
        {kGuid + ".mp4.bak", false},
        {kGuid + ".json", false},
        {"x" + kGuid + ".mp4", false},
        {kGuid + ".rects.tmp", false},
        {kGuid + ".rects." + kOtherGuid + ".tmp.1", false},
        {kGuid + ".mp4." + kOtherGuid + ".tmp", false},
        {".jpg", false},
        {"12a.jpg", false},
        {"snapshot.jpg", false},
        // An operator's numbered pictures: a snapshot's name is 13 digits, a time in ms since 1970.
        {"1.jpg", false},
        {"20240501.jpg", false},
        {"202405011230.jpg", false},
        {"20240501123000.jpg", false},
        {"0700000000123.jpg", false},
        {"-1700000000123.jpg", false},
    };
    for (const std::string prefix : {"", "cam1_"}) {
        SCOPED_TRACE("prefix \"" + prefix + "\"");
        CapturingLog::Installed capture;
        TempDir dir;
        std::mutex disk;
        const SystemTime written = aWholeSecond();
        for (const auto& name : names) {
            fileAt(dir.path() / (prefix + name.rest), written);
        }
        // Ours in every way but the prefix; and ours under another camera's prefix.
        const std::vector<std::string> otherPrefixes =
            prefix.empty() ? std::vector<std::string>{} : std::vector<std::string>{kClip, "cam2_" + kClip};
        for (const auto& name : otherPrefixes) {
            fileAt(dir.path() / name, written);
        }

        OldFileSweeper::sweepAt((dir.path() / prefix).string(), disk, written + seconds(600));
        for (const auto& name : names) {
            const fs::path path = dir.path() / (prefix + name.rest);
            EXPECT_EQ(fs::exists(path), !name.ours) << path;
            EXPECT_EQ(capture.log->contains("older than 5 minutes: " + path.string()), name.ours) << path;
        }
        for (const auto& name : otherPrefixes) {
            EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
        }
        size_t ours = 0;
        for (const auto& name : names) {
            ours += name.ours ? 1 : 0;
        }
        // One line per removal, nothing about the files that stay.
        EXPECT_EQ(capture.log->messages().size(), ours);
    }
}

TEST(OldFileSweeperTest, KeepsFreshFilesAtTheRealPresentTime) {
    // The file clock is not the system clock: compared raw, every fresh file would look ancient.
    TempDir dir;
    std::mutex disk;
    std::ofstream(dir.path() / kClip) << "x";
    OldFileSweeper::sweep(dir.path().string() + "/", disk);
    EXPECT_TRUE(fs::exists(dir.path() / kClip));
}

TEST(OldFileSweeperTest, AFileNamePrefixSweepsOnlyItsOwnFiles) {
    TempDir dir;
    std::mutex disk;
    const SystemTime written = aWholeSecond();
    fileAt(dir.path() / ("cam1_" + kClip), written);
    fileAt(dir.path() / ("cam2_" + kClip), written);
    fileAt(dir.path() / "config.json", written);
    OldFileSweeper::sweepAt((dir.path() / "cam1_").string(), disk, written + seconds(400));
    EXPECT_FALSE(fs::exists(dir.path() / ("cam1_" + kClip)));
    EXPECT_TRUE(fs::exists(dir.path() / ("cam2_" + kClip)));
    EXPECT_TRUE(fs::exists(dir.path() / "config.json"));
}

TEST(OldFileSweeperTest, AMissingDirectoryOrAnEmptyPathIsNoFailure) {
    CapturingLog::Installed capture;
    std::mutex disk;
    TempDir dir;
    fileAt(dir.path() / kClip, aWholeSecond());
    const auto previous = fs::current_path();
    fs::current_path(dir.path());
    OldFileSweeper::sweep("", disk);  // no save path at all: nothing is swept
    fs::current_path(previous);
    EXPECT_TRUE(fs::exists(dir.path() / kClip));

    OldFileSweeper::sweep((dir.path() / "missing" / "").string(), disk);
    EXPECT_TRUE(capture.log->contains(
        "The specified directory does not exist or is not a directory: " + (dir.path() / "missing").string(),
        ILog::LevelError));
}

TEST(OldFileSweeperTest, TheThreadSweepsAtOnceAndEndsPromptlyWhenDestroyed) {
    CapturingLog::Installed capture;
    TempDir dir;
    std::mutex disk;
    fileAt(dir.path() / kClip, aWholeSecond());
    {
        // The next sweep is an hour away: a destructor that waited for it instead of waking the
        // thread would hang the test.
        OldFileSweeper sweeper("nt", {dir.path().string() + "/"}, disk, std::chrono::hours(1));
        ASSERT_TRUE(capture.log->waitFor("older than 5 minutes"));
    }
    EXPECT_FALSE(fs::exists(dir.path() / kClip));
    EXPECT_TRUE(capture.log->contains("nt: Run thread for deleting old files"));
    EXPECT_TRUE(capture.log->contains("nt: Stop thread for deleting old files"));
}

TEST(OldFileSweeperTest, TheThreadSweepsAgainEveryPeriod) {
    CapturingLog::Installed capture;
    TempDir dir;
    std::mutex disk;
    const fs::path first = dir.path() / kClip;
    const fs::path second = dir.path() / (kOtherGuid + ".mp4");
    fileAt(first, aWholeSecond());
    OldFileSweeper sweeper("nt", {dir.path().string() + "/"}, disk, std::chrono::milliseconds(10));
    ASSERT_TRUE(capture.log->waitFor("older than 5 minutes: " + first.string(), seconds(30)));
    {
        // A sweep holds the disk lock throughout: once we have it the first sweep is over, and
        // only a later one can find this file.
        std::lock_guard<std::mutex> lock(disk);
        fileAt(second, aWholeSecond());
    }
    EXPECT_TRUE(capture.log->waitFor("older than 5 minutes: " + second.string(), seconds(30)));
    EXPECT_FALSE(fs::exists(second));
}

}  // namespace

#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Keeps the save directories of a builder's cameras free of files older than five minutes.
//
// A save path is a prefix of file names: "/clips/cam1/" names the directory "/clips/cam1", and
// "/clips/cam1_" the files of "/clips" whose names begin with "cam1_". Only regular files directly
// in the directory (symbolic links followed) whose names are ones the service gives under the
// prefix (isOwnFile) are removed: a save path may be a folder that holds other files too, such as
// the working directory with the configuration. Subdirectories are left alone. An empty save path
// is never swept.
//
// The thread owns copies of everything it reads, sweeps at once and then every `period`, and ends
// promptly when the sweeper is destroyed (the destructor wakes and joins it). Each sweep of one
// directory holds `diskLock` for its whole length, so clips are never removed while a report writes
// them.
class OldFileSweeper {
  public:
    static constexpr std::chrono::seconds kMaxAge{300};
    static constexpr std::chrono::seconds kPeriod{60};

    // Starts the thread; `diskLock` must outlive the sweeper.
    OldFileSweeper(std::string builderName, std::vector<std::string> savePaths, std::mutex& diskLock,
                   std::chrono::milliseconds period = kPeriod);
    ~OldFileSweeper();
    OldFileSweeper(const OldFileSweeper&) = delete;
    OldFileSweeper& operator=(const OldFileSweeper&) = delete;

    // One sweep of one save path, under `diskLock`: removes the service's own files (isOwnFile)
    // older than kMaxAge (whole seconds, a file exactly kMaxAge old stays) and logs each removal;
    // any other file is left alone without a word. A missing directory, or one
    // that is not a directory, is logged as an Error; every file-system error is logged and the
    // sweep goes on with the next file. Never throws for file-system errors.
    static void sweep(const std::string& savePath, std::mutex& diskLock);
    // The same at a given present time (tests).
    static void sweepAt(const std::string& savePath, std::mutex& diskLock,
                        std::chrono::system_clock::time_point now);

    // Whether `fileName` (a name without directory) is one that the service writes under the
    // file-name prefix `prefix`: a clip "<prefix><guid>.mp4", a metadata file "<prefix><guid>.rects"
    // or its temporary file, a snapshot "<prefix><13-digit frame time>.jpg". The one list of these names
    // is in OldFileSweeper.cpp; a new writer into save paths adds its name there.
    static bool isOwnFile(std::string_view fileName, std::string_view prefix);

    // The directory that a save path names and the file-name prefix within it.
    struct Target {
        std::string directory;
        std::string prefix;
    };
    static Target targetOf(const std::string& savePath);

  private:
    void run();

    const std::string builderName_;
    const std::vector<std::string> savePaths_;
    std::mutex& diskLock_;
    const std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;  // last: started once everything it reads exists
};

// What the spool's in-memory index costs per spooled event, in one run: the heap held by a spool
// opened over 100,000 spooled events, less the heap held by one opened over an empty directory.
//
//   event_poster_spool_index_bench [events]   (default 100000)
//
// Exits with status 1 when an event costs more than 64 bytes.

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/event_poster/EventSpool.h"

namespace fs = std::filesystem;

namespace {

constexpr double kMostBytesPerEvent = 64;

size_t heapInUse() {
    return mallinfo2().uordblks;
}

// Heap bytes a spool over `directory` keeps while it is open.
size_t heapOfSpoolOver(const fs::path& directory) {
    const size_t before = heapInUse();
    auto spool = std::make_unique<EventSpool>(directory, 1ull << 40);
    const size_t held = heapInUse() - before;
    std::printf("  spool over %s: %zu events, %zu heap bytes\n", directory.filename().c_str(), spool->count(),
                held);
    return held;
}

// `events` copies of one real spool file, numbered as the spool numbers them.
void fill(const fs::path& directory, int events) {
    const fs::path sample = directory.parent_path() / "sample";
    std::string content;
    {
        EventSpool spool(sample, 1ull << 40);
        SpooledRequest r;
        r.url = "http://127.0.0.1:8090/events";
        r.contentType = "application/json";
        r.body = std::string(200, 'x');
        r.guid = "5b0c3f4e-8d1a-4a57-9a0e-2c1f0e3b7d21";
        r.lane = "lane1";
        r.plate = "AB123CD";
        r.spooledAt = 1718000000000;
        spool.append(r);
        std::ifstream in(spool.oldest()->file, std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::create_directories(directory);
    char name[32];
    for (int i = 1; i <= events; ++i) {
        std::snprintf(name, sizeof name, "%020d.event", i);
        std::ofstream(directory / name, std::ios::binary) << content;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (events <= 0) {
        std::fprintf(stderr, "usage: event_poster_spool_index_bench [events]\n");
        return 2;
    }
    const fs::path work = fs::temp_directory_path() / ("qo_spool_index_bench_" + std::to_string(::getpid()));
    fs::create_directories(work / "empty");
    fill(work / "full", events);
    const size_t empty = heapOfSpoolOver(work / "empty");
    const size_t full = heapOfSpoolOver(work / "full");
    const double perEvent = static_cast<double>(full - empty) / events;
    std::printf(
        "in-memory index: %.1f bytes per spooled event over %d events (against the empty spool; at most "
        "%.0f)\n",
        perEvent, events, kMostBytesPerEvent);
    fs::remove_all(work);
    return perEvent <= kMostBytesPerEvent ? 0 : 1;
}

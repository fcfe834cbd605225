// The real qo_core posting through its spool to our event sink while the sink is down, refuses,
// or never answers, and across a restart.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/ChildProcess.h"
#include "tests/e2e/PlateRoad.h"
#include "tests/support/FreePort.h"
#include "tests/support/Polling.h"
#include "tests/support/TempDir.h"
#include "tools/event_sink/EventSink.h"

namespace {

using namespace plate_road;
using Clock = std::chrono::steady_clock;

// One pass of the plate every 4 s, the file looping: a steady stream of events.
std::string makeLoop(const fs::path& dir) {
    return plate_road::makeClip(
        dir / "plate.mp4", 100, [](int i) { return i >= 25 && i <= 74; }, true);
}

json configuration(int port, const std::string& clip, const std::string& sinkUrl, json posters = json()) {
    if (posters.is_null()) {
        posters = json::array({{{"name", "sink"}, {"url", sinkUrl}, {"timeoutMs", 30000}}});
    }
    json source = {{"name", "cam"},  {"id", 1},
                   {"type", "file"}, {"uri", clip},
                   {"restart", 1},   {"processingMode", 0},
                   {"laneId", 1},    {"destinations", {"plates"}}};
    return {{"log", {{"file", false}, {"level", 2}, {"sender", "spool-e2e"}}},
            {"webserver", {{"port", port}}},
            {"eventposters", posters},
            {"eventbuilders", json::array({nonTriggeredBuilder()})},
            {"networks", json::array({gridDetector("plates", "reader", QO_TEST_MODEL_DIR),
                                      plateReader("reader", "nt", QO_PLATE_MODELS_DIR)})},
            {"sources", json::array({source})}};
}

std::unique_ptr<EventSink> sinkOn(int port, const fs::path& folder, size_t failFirst = 0, bool hold = false,
                                  bool refuse = false) {
    EventSink::Options options;
    options.refuse = refuse;
    options.port = port;
    options.folder = folder;
    options.summaryOut = nullptr;
    options.failFirst = failFirst;
    options.hold = hold;
    auto sink = std::make_unique<EventSink>(options);
    sink->start();
    return sink;
}

std::vector<std::string> guidsOf(const std::vector<json>& events) {
    std::vector<std::string> guids;
    for (const auto& e : events) {
        guids.push_back(e.at("guid"));
    }
    return guids;
}

size_t spooledFiles(const fs::path& spool) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(spool)) {
        n += e.path().extension() == ".event" ? 1 : 0;
    }
    return n;
}

// Spool files that hold one of `guids`: events the sink stored whose answer the poster had not read
// when the run stopped (delivery is at least once: the next run sends them again).
size_t spooledAmong(const fs::path& spool, const std::vector<std::string>& guids) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(spool)) {
        if (e.path().extension() != ".event") {
            continue;
        }
        std::ifstream in(e.path(), std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const auto& guid : guids) {
            if (body.find(guid) != std::string::npos) {
                ++n;
                break;
            }
        }
    }
    return n;
}

// A stop between the sink storing an event and the poster reading the answer leaves the event
// spooled, and the next run sends it again; the tests stop only once every stored event was answered.
bool allAnswered(ChildProcess& core, EventSink& sink) {
    return countOf(core.standardError(), "EventPoster sink: delivered event ") == sink.stored();
}

class SpoolDelivery : public ::testing::Test {
  protected:
    void SetUp() override {
        prepareWorkDir(dir.path());
        clip = makeLoop(dir.path());
        sinkPort = freePort();
        url = "http://127.0.0.1:" + std::to_string(sinkPort) + "/events";
    }

    std::unique_ptr<ChildProcess> startCore(json posters = json(), const std::string& name = "config.json") {
        corePort = freePort();
        std::ofstream(dir.file(name)) << configuration(corePort, clip, url, posters).dump(2);
        return std::make_unique<ChildProcess>(QO_CORE_BINARY, std::vector<std::string>{name},
                                              dir.path().string());
    }

    // GET /exit; the run's exit status.
    int exitCore(ChildProcess& process) {
        httplib::Client("127.0.0.1", corePort).Get("/exit");
        return process.wait(std::chrono::seconds(60));
    }

    TempDir dir;
    std::string clip;
    int sinkPort = 0;
    int corePort = 0;
    std::string url;
};

TEST_F(SpoolDelivery, EventsMadeWhileTheSinkIsDownArriveOnceItIsUpNoneTwice) {
    auto core = startCore();
    ASSERT_TRUE(waitUntil([&] { return countOf(core->standardError(), "QEVA POST") >= 3; }))
        << core->standardError().substr(0, 4000);
    auto sink = sinkOn(sinkPort, dir.path() / "events");
    const size_t madeWhileDown = countOf(core->standardError(), "QEVA POST");
    ASSERT_TRUE(waitUntil([&] { return sink->stored() >= madeWhileDown && allAnswered(*core, *sink); }));
    EXPECT_EQ(exitCore(*core), 0);
    sink->stop();

    const std::string log = core->standardError();
    const auto guids = guidsOf(storedEvents(dir.path() / "events"));
    EXPECT_EQ(std::set<std::string>(guids.begin(), guids.end()).size(), guids.size())
        << "an event came twice";
    // Events go on being made until the stop: the one in flight then may be stored and still spooled.
    const fs::path spool = dir.path() / "spool" / "sink";
    const size_t storedAndSpooled = spooledAmong(spool, guids);
    EXPECT_LE(storedAndSpooled, 1u);
    EXPECT_EQ(guids.size(), countOf(log, "EventPoster sink: delivered event ") + storedAndSpooled);
    // Every event a builder sent is delivered or still spooled for the next run.
    EXPECT_EQ(countOf(log, "QEVA POST"), guids.size() + spooledFiles(spool) - storedAndSpooled);
    EXPECT_GE(countOf(log, "not delivered (try 1)"), 1u);
    EXPECT_EQ(countOf(log, "dropped event"), 0u);
}

TEST_F(SpoolDelivery, EventsOfARunStoppedWhileTheSinkWasDownArriveInTheNextRun) {
    auto first = startCore();
    ASSERT_TRUE(waitUntil([&] { return countOf(first->standardError(), "QEVA POST") >= 2; }));
    EXPECT_EQ(exitCore(*first), 0);
    const size_t left = spooledFiles(dir.path() / "spool" / "sink");
    EXPECT_EQ(left, countOf(first->standardError(), "QEVA POST"));

    auto sink = sinkOn(sinkPort, dir.path() / "events");
    auto second = startCore();
    ASSERT_TRUE(waitUntil([&] { return sink->stored() >= left && allAnswered(*second, *sink); }));
    EXPECT_EQ(exitCore(*second), 0);
    sink->stop();
    EXPECT_EQ(countOf(second->standardError(), "events of an earlier run in spool"), 1u);
    const auto guids = guidsOf(storedEvents(dir.path() / "events"));
    EXPECT_EQ(std::set<std::string>(guids.begin(), guids.end()).size(), guids.size());
}

// VmRSS (MB) and Threads of every "Memory stat" line of the log, in order.
std::vector<std::pair<long, int>> memoryLines(const std::string& log) {
    std::vector<std::pair<long, int>> out;
    for (size_t at = log.find("Memory stat: VmRSS="); at != std::string::npos;
         at = log.find("Memory stat: VmRSS=", at + 1)) {
        const long rss = std::atol(log.c_str() + at + std::strlen("Memory stat: VmRSS="));
        const size_t threads = log.find("Threads=", at);
        if (threads != std::string::npos) {
            out.emplace_back(rss, std::atoi(log.c_str() + threads + std::strlen("Threads=")));
        }
    }
    return out;
}

TEST_F(SpoolDelivery, ASinkThatNeverAnswersNeitherGrowsTheServiceNorHoldsTheStop) {
    auto sink = sinkOn(sinkPort, dir.path() / "events", 0, true);
    auto core = startCore();
    // Seven statistics steps, 10 s apart, and ten events: a minute of events piling up behind the hung
    // request (a loaded machine makes fewer events a minute, so the count is waited for too).
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string log = core->standardError();
            return sink->received() >= 1 && memoryLines(log).size() >= 7 && countOf(log, "QEVA POST") >= 10;
        },
        std::chrono::seconds(600)));
    const auto memory = memoryLines(core->standardError());
#if !defined(QO_WITH_ASAN)
    // AddressSanitizer's quarantine holds freed memory up to 256 MB, so only other builds bound VmRSS.
    EXPECT_LE(memory.back().first, memory.front().first + 40) << "VmRSS in MB";
#endif
    EXPECT_LE(memory.back().second, memory.front().second + 2) << "threads";  // report threads come and go
    std::printf("hung sink: VmRSS %ld -> %ld MB, threads %d -> %d over %zu steps\n", memory.front().first,
                memory.back().first, memory.front().second, memory.back().second, memory.size());

    const auto asked = Clock::now();
    EXPECT_EQ(exitCore(*core), 0);
    const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    std::printf("GET /exit to the end of the run with a hung sink: %ld ms\n", static_cast<long>(stopMs));
    const std::string log = core->standardError();
    EXPECT_GE(countOf(log, "QEVA POST"), 10u);
    EXPECT_EQ(spooledFiles(dir.path() / "spool" / "sink"), countOf(log, "QEVA POST"));
    EXPECT_EQ(countOf(log, "delivered event"), 0u);
    sink->stop();
}

TEST_F(SpoolDelivery, ASinkFailingItsFirstAnswersGetsEveryEvent) {
    auto sink = sinkOn(sinkPort, dir.path() / "events", 4);
    auto core = startCore();
    ASSERT_TRUE(waitUntil([&] { return sink->stored() >= 3 && allAnswered(*core, *sink); }));
    EXPECT_EQ(exitCore(*core), 0);
    sink->stop();
    const std::string log = core->standardError();
    EXPECT_EQ(sink->refused(), 4u);
    EXPECT_EQ(countOf(log, "delivered event"), sink->stored());
    EXPECT_EQ(countOf(log, "not delivered (try 4): HTTP 500"), 1u);
    EXPECT_EQ(countOf(log, "QEVA POST"), sink->stored() + spooledFiles(dir.path() / "spool" / "sink"));
}

// The guid of every "refused" Error line of a run's log.
std::multiset<std::string> refusedGuids(const std::string& log) {
    std::multiset<std::string> guids;
    const std::string mark = "EventPoster sink: event ";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        const size_t begin = at + mark.size();
        const size_t end = log.find(' ', begin);
        if (log.compare(end, 10, " refused (") == 0) {
            guids.insert(log.substr(begin, end - begin));
        }
    }
    return guids;
}

// The guid in the header of every file in refused/.
std::multiset<std::string> guidsOfRefusedFiles(const fs::path& refused) {
    std::multiset<std::string> guids;
    for (const auto& e : fs::directory_iterator(refused)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string header;
        std::getline(in, header);
        guids.insert(json::parse(header).at("guid").get<std::string>());
    }
    return guids;
}

// A server that answers 400 to everything, over two runs: every refused event keeps its file. While the
// first run holds the spool, a second qo_core on the same directory fails its loading in one line; the
// first run's status document carries the poster's figures.
TEST_F(SpoolDelivery, TwoRunsThatEachRefuseEventsKeepEveryRefusedFile) {
    auto sink = sinkOn(sinkPort, dir.path() / "events", 0, false, true);
    auto first = startCore();
    ASSERT_TRUE(waitUntil([&] { return refusedGuids(first->standardError()).size() >= 2; }))
        << first->standardError().substr(0, 4000);

    // The second qo_core works in a directory of its own (its log too), on the first one's spool.
    const fs::path otherDir = dir.path() / "other";
    prepareWorkDir(otherDir);
    const std::string spoolPath = (dir.path() / "spool" / "sink").string() + "/";
    std::ofstream(otherDir / "config.json")
        << configuration(freePort(), clip, url,
                         json::array({{{"name", "sink"}, {"url", url}, {"spoolPath", spoolPath}}}))
               .dump(2);
    ChildProcess second(QO_CORE_BINARY, std::vector<std::string>{"config.json"}, otherDir.string());
    EXPECT_EQ(second.wait(std::chrono::seconds(120)), 1);
    const std::string secondLog = second.standardError();
    EXPECT_EQ(
        countOf(secondLog, "[Error] spool-e2e: Loading failed: eventposters[0].spoolPath: spool directory " +
                               spoolPath + " is in use by another poster or qo_core (locked)"),
        1u)
        << secondLog.substr(0, 4000);

    // The status is refreshed by the statistics step, every 10 s.
    json posters;
    ASSERT_TRUE(waitUntil([&] {
        const auto answer = httplib::Client("127.0.0.1", corePort).Get("/status");
        const json doc = answer && answer->status == 200 ? json::parse(answer->body, nullptr, false) : json();
        if (!doc.is_object() || !doc.contains("posters")) {
            return false;
        }
        posters = doc["posters"];
        return posters.contains("sink") && posters["sink"].value("refused", 0) >= 1;
    }));
    EXPECT_EQ(posters["sink"]["delivered"], 0);
    EXPECT_EQ(posters["sink"]["dropped"], 0);
    EXPECT_EQ(exitCore(*first), 0);
    const auto runOne = refusedGuids(first->standardError());

    auto again = startCore();
    ASSERT_TRUE(waitUntil([&] { return refusedGuids(again->standardError()).size() >= 2; }));
    EXPECT_EQ(exitCore(*again), 0);
    sink->stop();
    auto all = runOne;
    const auto runTwo = refusedGuids(again->standardError());
    all.insert(runTwo.begin(), runTwo.end());
    EXPECT_EQ(guidsOfRefusedFiles(dir.path() / "spool" / "sink" / "refused"), all);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size()) << "a guid refused twice";
}

// One spool directory for two posters, or one spool in the other's "refused/" folder: their files
// would share one numbering and one folder. The loading fails before any poster starts.
TEST_F(SpoolDelivery, TwoPostersOnOneSpoolDirectoryFailTheLoading) {
    const std::string shared = (fs::canonical(dir.path()) / "spool" / "shared").string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"spool/shared/", "eventposters[1].spoolPath: the spool of eventposters[0]"},
        {"spool/shared/refused",
         "eventposters[1].spoolPath: inside the spool of eventposters[0] (" + shared + ")"},
    };
    for (const auto& [second, error] : cases) {
        SCOPED_TRACE(second);
        auto core = startCore(json::array(
            {{{"name", "json"}, {"url", url}, {"spoolPath", "spool/shared"}},
             {{"name", "multipart"}, {"url", url}, {"spoolPath", second}, {"separatedImages", true}}}));
        // The guard only ends a run that loaded after all.
        EXPECT_EQ(core->wait(std::chrono::seconds(60)), 1);
        EXPECT_EQ(countOf(core->standardError(), "[Error] spool-e2e: Loading failed: " + error), 1u)
            << core->standardError().substr(0, 4000);
    }
}

}  // namespace

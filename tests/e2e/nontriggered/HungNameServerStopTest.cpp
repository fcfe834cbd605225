// The real qo_core whose event server (and start notification) is named by a host name that its DNS
// server never answers: qo_core runs in a mount namespace whose /etc/resolv.conf names a UDP socket
// of this test that reads the queries and answers none, with a 30 s resolver time-out. Every stop
// ends within "stopDrainMs" plus a moment, and every spooled event stays spooled for the next run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ChildProcess.h"
#include "tests/e2e/PlateRoad.h"
#include "tests/support/FreePort.h"
#include "tests/support/Polling.h"
#include "tests/support/TempDir.h"

namespace {

using namespace plate_road;
using Clock = std::chrono::steady_clock;

constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kEventsHost = "qo-events.test";
constexpr const char* kStartHost = "qo-start.test";
constexpr int kStopDrainMs = 1000;
// The run promises "stopDrainMs" plus 2 s; the rest is room for a loaded machine. A stop that waits
// for the resolver takes about 30 s.
constexpr auto kStopBound = std::chrono::milliseconds(kStopDrainMs) + std::chrono::seconds(9);

// A name server on 127.0.53.x:53 that reads every query and answers none; counts the queries by name.
class HungNameServer {
  public:
    // Leaves address() empty when no address of 127.0.53.0/24 could be bound, with the reason in
    // problem().
    HungNameServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            problem_ = std::string("socket: ") + std::strerror(errno);
            return;
        }
        // An address of its own per process, so that runs of other builds at the same time do not collide.
        for (int host = 1 + ::getpid() % 200, tried = 0; tried < 50; ++tried, host = 1 + host % 254) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(53);
            const std::string text = "127.0.53." + std::to_string(host);
            ::inet_pton(AF_INET, text.c_str(), &address.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
                address_ = text;
                break;
            }
            problem_ = "bind " + text + ":53: " + std::strerror(errno);
        }
        if (!address_.empty()) {
            thread_ = std::thread([this] { read(); });
        }
    }
    ~HungNameServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    HungNameServer(const HungNameServer&) = delete;
    HungNameServer& operator=(const HungNameServer&) = delete;

    const std::string& address() const { return address_; }
    const std::string& problem() const { return problem_; }
    size_t queries(const std::string& name) const {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = queries_.find(name);
        return found == queries_.end() ? 0 : found->second;
    }

  private:
    // The question's name of a DNS message: labels after the 12-byte header.
    static std::string nameOf(const unsigned char* message, size_t size) {
        std::string name;
        for (size_t at = 12; at < size && message[at] != 0;) {
            const size_t length = message[at];
            if (length > 63 || at + 1 + length > size) {
                return "<malformed>";
            }
            if (!name.empty()) {
                name += '.';
            }
            for (size_t i = 0; i < length; ++i) {
                name += static_cast<char>(std::tolower(message[at + 1 + i]));
            }
            at += 1 + length;
        }
        return name;
    }

    void read() {
        unsigned char message[1500];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(fd_, message, sizeof(message), 0);
            if (n > 0) {
                std::lock_guard<std::mutex> guard(mutex_);
                ++queries_[nameOf(message, static_cast<size_t>(n))];
            }
        }
    }

    int fd_ = -1;
    std::string address_;
    std::string problem_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, size_t> queries_;
    std::thread thread_;
};

int64_t msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

size_t spooledFiles(const fs::path& spool) {
    size_t n = 0;
    if (fs::exists(spool)) {
        for (const auto& e : fs::directory_iterator(spool)) {
            n += e.path().extension() == ".event" ? 1 : 0;
        }
    }
    return n;
}

// The moment of the stop, and how it is asked for.
enum class Moment { FirstEventSpooled, LaterTryResolving, FirstTryResolving, StartNotificationResolving };
enum class Stop { Exit, Sigterm };

struct Case {
    std::string name;
    Moment moment;
    Stop stop;
};

class HungNameServerStop : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (!fs::exists(kUnshare) || !fs::exists("/etc/resolv.conf")) {
            GTEST_SKIP() << "needs " << kUnshare << " and /etc/resolv.conf";
        }
        if (nameServer.address().empty()) {
            GTEST_SKIP() << "cannot hold a name server socket: " << nameServer.problem();
        }
        resolvConf = dir.file("resolv.conf");
        std::ofstream(resolvConf) << "nameserver " << nameServer.address()
                                  << "\noptions timeout:30 attempts:1\n";
        // The namespace and the bind mount, tried once with a command that only reads the file.
        const fs::path probeDir = dir.path() / "probe";
        fs::create_directories(probeDir);
        ChildProcess probe(kUnshare, inNamespace("grep -q " + nameServer.address() + " /etc/resolv.conf"),
                           probeDir.string());
        if (probe.wait(std::chrono::seconds(30)) != 0) {
            GTEST_SKIP() << "cannot bind-mount /etc/resolv.conf in a mount namespace: "
                         << probe.standardError();
        }
        prepareWorkDir(dir.path());
        clip = plate_road::makeClip(
            dir.path() / "plate.mp4", 100, [](int i) { return i >= 25 && i <= 74; }, true);
    }

    // unshare's arguments: a private mount namespace whose /etc/resolv.conf is ours, running `command`.
    std::vector<std::string> inNamespace(const std::string& command) const {
        return {"--mount",
                "--propagation",
                "private",
                "--",
                "/bin/sh",
                "-c",
                "mount --bind \"$0\" /etc/resolv.conf && exec " + command,
                resolvConf};
    }

    // qo_core in the namespace, posting to the hung host; with a start notification to another one.
    std::unique_ptr<ChildProcess> startCore(bool startNotification) {
        corePort = freePort();
        const std::string events =
            "http://" + std::string(kEventsHost) + ":" + std::to_string(freePort()) + "/events";
        json source = {{"name", "cam"},  {"id", 1},
                       {"type", "file"}, {"uri", clip},
                       {"restart", 1},   {"processingMode", 0},
                       {"laneId", 1},    {"destinations", {"plates"}}};
        json config = {
            {"log", {{"file", false}, {"level", 2}, {"sender", "dns-e2e"}}},
            {"webserver", {{"port", corePort}}},
            {"stopDrainMs", kStopDrainMs},
            {"eventposters", json::array({{{"name", "sink"}, {"url", events}, {"connectTimeoutMs", 2000}}})},
            {"eventbuilders", json::array({nonTriggeredBuilder()})},
            {"networks", json::array({gridDetector("plates", "reader", QO_TEST_MODEL_DIR),
                                      plateReader("reader", "nt", QO_PLATE_MODELS_DIR)})},
            {"sources", json::array({source})}};
        if (startNotification) {
            config["startSignalUrl"] =
                "http://" + std::string(kStartHost) + ":" + std::to_string(freePort()) + "/up";
        }
        std::ofstream(dir.file("config.json")) << config.dump(2);
        // The namespace's shell has qo_core's path as $1.
        auto args = inNamespace("\"$1\" config.json");
        args.push_back(QO_CORE_BINARY);
        return std::make_unique<ChildProcess>(kUnshare, args, dir.path().string());
    }

    HungNameServer nameServer;
    TempDir dir;
    std::string resolvConf;
    std::string clip;
    int corePort = 0;
};

// Waits for the moment of `c`; false when it did not come.
bool reach(const Case& c, ChildProcess& core, const HungNameServer& dns) {
    switch (c.moment) {
        case Moment::FirstEventSpooled:
            return waitUntil([&] { return countOf(core.standardError(), "QEVA POST") >= 1; });
        case Moment::FirstTryResolving:
            return waitUntil([&] { return dns.queries(kEventsHost) >= 1; });
        case Moment::LaterTryResolving: {
            // Once the first try has ended, a new query is a later try resolving. The times are shown,
            // not asserted: a try holds its connect time-out (2 s), the pause before the next is 1 s.
            if (!waitUntil([&] { return dns.queries(kEventsHost) >= 1; })) {
                return false;
            }
            const auto asked = Clock::now();
            if (!waitUntil([&] { return countOf(core.standardError(), "not delivered (try 1)") >= 1; })) {
                return false;
            }
            const size_t first = dns.queries(kEventsHost);
            const auto ended = Clock::now();
            if (!waitUntil([&] { return dns.queries(kEventsHost) > first; })) {
                return false;
            }
            std::printf("the first try took %ld ms; the next one asked the name server %ld ms later\n",
                        static_cast<long>(msBetween(asked, ended)),
                        static_cast<long>(msBetween(ended, Clock::now())));
            return true;
        }
        case Moment::StartNotificationResolving:
            return waitUntil([&] { return dns.queries(kStartHost) >= 1; });
    }
    return false;
}

TEST_P(HungNameServerStop, EndsWithinTheDrainBoundAndKeepsEverySpooledEvent) {
    const Case& c = GetParam();
    const bool startNotification = c.moment == Moment::StartNotificationResolving;
    auto started = startCore(startNotification);
    ChildProcess& core = *started;

    ASSERT_TRUE(reach(c, core, nameServer)) << core.standardError().substr(0, 4000);
    const auto asked = Clock::now();
    if (c.stop == Stop::Sigterm) {
        core.signal(SIGTERM);
    } else {
        httplib::Client("127.0.0.1", corePort).Get("/exit");
    }
    const int code = core.wait(std::chrono::duration_cast<std::chrono::seconds>(kStopBound));
    const int64_t stopMs = msBetween(asked, Clock::now());
    std::printf("%s: the stop took %ld ms\n", c.name.c_str(), static_cast<long>(stopMs));
    if (code == -1) {
        core.signal(SIGKILL);
        core.wait();
    }
    const std::string log = core.standardError();
    EXPECT_EQ(code, 0) << "no orderly end within " << kStopBound.count() << " ms of the stop\n"
                       << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);

    // What the builders spooled is all still there; nothing reached a server.
    EXPECT_EQ(spooledFiles(dir.path() / "spool" / "sink"), countOf(log, "QEVA POST"));
    EXPECT_EQ(countOf(log, "dropped event"), 0u);
    EXPECT_EQ(countOf(log, "dropped spool file"), 0u);
    EXPECT_EQ(countOf(log, "delivered event"), 0u);
    if (startNotification) {
        EXPECT_EQ(countOf(log, "Sent start notification"), 0u);
        // The stop's drain gives the notification up. Only a machine so slow that the notification's
        // connect time-out (2 s) ended it before the stop was even logged leaves nothing to check.
        const size_t stopAsked = log.find("/exit: draining the pipeline");
        const size_t failed = log.find("Start notification failed");
        ASSERT_NE(stopAsked, std::string::npos) << log.substr(0, 6000);
        if (failed != std::string::npos && failed < stopAsked) {
            std::printf("the notification timed out before the stop came: its end is not checked\n");
        } else {
            EXPECT_NE(log.find("abandoned: the service is stopping"), std::string::npos)
                << log.substr(stopAsked, 3000);
            EXPECT_EQ(failed, std::string::npos) << log.substr(failed, 400);
        }
    } else {
        EXPECT_GE(countOf(log, "QEVA POST"), 1u);
        EXPECT_GE(nameServer.queries(kEventsHost), 1u);
    }
    if (c.moment == Moment::LaterTryResolving) {
        // The first try ended on the connect time-out while the name server still held its query.
        const size_t line = log.find("not delivered (try 1): ");
        ASSERT_NE(line, std::string::npos);
        EXPECT_NE(log.substr(line, log.find('\n', line) - line).find("Resolving timed out after "),
                  std::string::npos)
            << log.substr(line, 400);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, HungNameServerStop,
    ::testing::Values(Case{"ExitSoonAfterTheFirstEventIsSpooled", Moment::FirstEventSpooled, Stop::Exit},
                      Case{"ExitWhileALaterTryIsResolving", Moment::LaterTryResolving, Stop::Exit},
                      Case{"SigtermWhileTheFirstTryIsResolving", Moment::FirstTryResolving, Stop::Sigterm},
                      Case{"ExitWhileTheStartNotificationIsResolving", Moment::StartNotificationResolving,
                           Stop::Exit}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace

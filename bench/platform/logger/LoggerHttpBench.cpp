// Lines a second that reach a log server on 127.0.0.1 answering every POST "/log" at once: through
// Logger with its HTTP sink (SendLog of every line, then PostMessage), against a bare cpp-httplib
// client posting the same lines one by one on one kept-alive connection with TCP_NODELAY. The rounds
// alternate which goes first; medians are compared. For reference, the bare client with the
// library's defaults (Nagle on), on fewer lines: each post then waits for a delayed acknowledgement.

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/logger/Logger.h"

namespace {

using Clock = std::chrono::steady_clock;

class CountingServer {
  public:
    CountingServer() {
        // Raised so that one kept-alive connection can carry every post of a run, up to the
        // 1,000,000 lines main allows, without the server closing it after its default request
        // count.
        server_.set_keep_alive_max_count(1000000);
        server_.Post("/log", [this](const httplib::Request&, httplib::Response& res) {
            ++received_;
            res.status = 204;
        });
        // Binding to any free port before listening lets port() be known at once, while
        // listen_after_bind runs on thread_.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Polls each millisecond for up to 10 seconds; a constructor that throws runs no
        // destructor, so the thread is stopped and joined here first.
        const auto guard = Clock::now() + std::chrono::seconds(10);
        while (!server_.is_running()) {
            if (Clock::now() > guard) {
                server_.stop();
                thread_.join();
                throw std::runtime_error("the log server did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~CountingServer() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    // Atomic because the handler increments it on the server's threads while the benchmark reads
    // it from main.
    uint64_t received() const { return received_.load(); }

  private:
    httplib::Server server_;
    std::atomic<uint64_t> received_{0};
    int port_ = 0;
    std::thread thread_;
};

std::vector<std::string> makeLines(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        lines.push_back("LoadBalancer pushToDests: queue: cam, camera: cam, frame " + std::to_string(i));
    }
    return lines;
}

// Lines over seconds since `start`; 5000 lines in 0.25 s give 20000.
double perSecond(size_t lines, Clock::time_point start) {
    return static_cast<double>(lines) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Lines a second through the logger; throws when a line did not arrive.
double benchLogger(CountingServer& server, const std::vector<std::string>& lines) {
    Logger::Options options;
    options.ip = "127.0.0.1";
    options.port = server.port();
    options.http = true;
    options.level = ILog::LevelDebug;
    options.sender = "bench";
    Logger logger(options);
    const uint64_t before = server.received();
    const auto start = Clock::now();
    for (const auto& line : lines) {
        logger.SendLog(line, ILog::LevelInfo, 0);
    }
    // The rate is taken only after PostMessage returns, so whatever it does to finish delivery
    // counts in the time.
    logger.PostMessage();
    const double rate = perSecond(lines.size(), start);
    // The server's count is cumulative over all rounds, so only the increase since `before` is
    // compared with the lines sent; any failed send or any shortfall throws.
    if (logger.failedSends() != 0 || server.received() - before != lines.size()) {
        throw std::runtime_error("the logger lost " + std::to_string(logger.failedSends()) + " lines");
    }
    return rate;
}

double benchBare(CountingServer& server, const std::vector<std::string>& lines, bool noDelay) {
    // A fresh client on each call, so each run opens its own connection rather than reusing one
    // from an earlier run.
    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(noDelay);
    const auto start = Clock::now();
    for (const auto& line : lines) {
        auto result = client.Post("/log", line, "text/plain; charset=utf-8");
        if (!result || result->status != 204) {
            throw std::runtime_error("a bare post failed");
        }
    }
    return perSecond(lines.size(), start);
}

// Sorts a copy and takes the element at size/2, the upper middle for an even count: {3, 1, 4, 2}
// sorts to 1, 2, 3, 4 and gives 3. rounds is at least 1, so the vectors passed here hold at least
// one value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, which the range check below rejects with exit
    // status 2.
    const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (count < 1 || count > 1000000 || rounds < 1 || rounds > 100) {
        std::fprintf(stderr, "usage: logger_http_bench [lines 1..1000000] [rounds 1..100]\n");
        return 2;
    }
    const auto lines = makeLines(count);
    std::vector<double> ours;
    std::vector<double> bare;
    double nagle = 0;
    try {
        CountingServer server;
        // Even rounds run the logger first and odd rounds the bare client first; with 5 rounds the
        // logger leads in rounds 1, 3 and 5, so warm-up of the shared server does not always
        // favour one side.
        for (int round = 0; round < rounds; ++round) {
            if (round % 2 == 0) {
                ours.push_back(benchLogger(server, lines));
                bare.push_back(benchBare(server, lines, true));
            } else {
                bare.push_back(benchBare(server, lines, true));
                ours.push_back(benchLogger(server, lines));
            }
            std::printf("round %d: Logger/HttpSink %.0f lines/s, bare client %.0f posts/s\n", round + 1,
                        ours.back(), bare.back());
        }
        // Only 50 lines with Nagle on, since each post may wait on a delayed acknowledgement and a
        // full run would take much longer.
        nagle = benchBare(server, makeLines(50), false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "logger_http_bench: %s\n", e.what());
        return 1;
    }
    const double o = median(ours);
    const double b = median(bare);
    std::printf("%d lines to a log server on 127.0.0.1 answering at once, median of %d rounds:\n", count,
                rounds);
    std::printf("  Logger/HttpSink        %10.0f lines/s\n", o);
    std::printf("  bare client, NODELAY   %10.0f posts/s  (one kept-alive connection)\n", b);
    std::printf("  bare client, defaults  %10.0f posts/s  (50 posts; Nagle on)\n", nagle);
    // Above 1 means the logger delivered more lines a second than the bare client posted.
    std::printf("  ratio                  %10.2fx\n", o / b);
    return 0;
}

/*
 * Tests the Logger's sinks and their failure paths: level filtering, the line format, appending to
 * a file, falling back to stderr, counting failed writes, refusing bad settings, UDP datagrams,
 * and HTTP posts in order with TCP_NODELAY, in a burst and against a slow server. The helpers
 * build options for a file or an HTTP sink, and the tests read the results back through
 * readLines/readAll and LogLine::parse, a UdpReceiver, or a local server. Tests that call
 * Log::Init or Log::End change ILog::instance and the working directory, so they run in the
 * ProcessState fixture, which puts both back.
 */
#include "platform/logger/Logger.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LogLine.h"
#include "tests/support/BoundedJoin.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/LogServer.h"
#include "tests/support/Polling.h"
#include "tests/support/TempDir.h"

namespace {

// A missing file fails to open, and the loop then ends at once, giving no lines.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The whole file with its newlines kept, for finding one report line among the others.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The sender "qo_test" is what EachLineHasTimeLevelAndSender expects to parse back.
Logger::Options fileOptions(const std::string& path, int level) {
    Logger::Options options;
    options.level = level;
    options.sender = "qo_test";
    options.file = true;
    options.filePath = path;
    return options;
}

// Sent from most to least severe, so a filter that admits levels up to L writes the first L+1 of
// these, in this order.
void sendOneOfEachLevel(ILog& log) {
    log.SendLog("an error", ILog::LevelError, 0);
    log.SendLog("a warning", ILog::LevelWarning, 0);
    log.SendLog("some info", ILog::LevelInfo, 0);
    log.SendLog("a detail", ILog::LevelDebug, 0);
}

// Puts ILog::instance and the working directory back after a test that changes them.
class ProcessState : public ::testing::Test {
  protected:
    // Saved before the test body runs; TearDown restores both even after a failed assertion, so
    // later tests see the original logger and directory.
    void SetUp() override {
        savedLog_ = ILog::instance;
        savedDir_ = std::filesystem::current_path();
    }
    void TearDown() override {
        ILog::instance = savedLog_;
        std::filesystem::current_path(savedDir_);
    }

  private:
    std::shared_ptr<ILog> savedLog_;
    std::filesystem::path savedDir_;
};

TEST(LoggerTest, LevelFilterDropsMessagesAboveTheConfiguredLevel) {
    const std::vector<std::string> all{"an error", "a warning", "some info", "a detail"};
    // Runs one below Error to one above Debug, to show that out-of-range levels are clamped in
    // effect and not refused.
    for (int level = -1; level <= 4; ++level) {
        TempDir dir;
        Logger logger(fileOptions(dir.file("log.txt"), level));
        EXPECT_EQ(logger.level(), level);
        sendOneOfEachLevel(logger);
        auto lines = readLines(dir.file("log.txt"));
        // Worked: level -1 gives clamp(0) = 0 lines, level 2 (Info) gives 3 lines, level 4 gives
        // clamp(5, 0, 4) = 4 lines.
        size_t expected = static_cast<size_t>(std::clamp(level + 1, 0, 4));
        ASSERT_EQ(lines.size(), expected) << "level " << level;
        // The lines keep their sending order, so line i must carry message i.
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find(all[i]), std::string::npos) << lines[i];
        }
    }
}

TEST(LoggerTest, EachLineHasTimeLevelAndSender) {
    TempDir dir;
    Logger logger(fileOptions(dir.file("log.txt"), ILog::LevelDebug));
    sendOneOfEachLevel(logger);
    // An empty message still makes a whole line, which parses with an empty message.
    logger.SendLog("", ILog::LevelInfo, 0);
    const std::pair<const char*, const char*> expected[] = {{"Error", "an error"},
                                                            {"Warning", "a warning"},
                                                            {"Info", "some info"},
                                                            {"Debug", "a detail"},
                                                            {"Info", ""}};
    auto lines = readLines(dir.file("log.txt"));
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); ++i) {
        auto parsed = LogLine::parse(lines[i]);
        ASSERT_TRUE(parsed) << lines[i];
        EXPECT_EQ(parsed->level, expected[i].first);
        EXPECT_EQ(parsed->sender, "qo_test");
        EXPECT_EQ(parsed->message, expected[i].second);
    }
}

TEST(LoggerTest, FileIsAppendedTo) {
    TempDir dir;
    {
        Logger first(fileOptions(dir.file("log.txt"), ILog::LevelInfo));
        first.SendLog("first run", ILog::LevelInfo, 0);
    }
    // The first logger's scope has ended, so its line is in the file; two lines show that the
    // second logger appended rather than truncated.
    Logger second(fileOptions(dir.file("log.txt"), ILog::LevelInfo));
    second.SendLog("second run", ILog::LevelInfo, 0);
    auto lines = readLines(dir.file("log.txt"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("first run"), std::string::npos);
}

TEST_F(ProcessState, InitInstallsALoggerWritingQoCoreLogInTheWorkingDirectory) {
    TempDir dir;
    // Init writes qo_core.log in the working directory, so the test moves it into the temporary
    // one; ProcessState moves it back.
    std::filesystem::current_path(dir.path());
    auto log = Log::Init("", 0, ILog::LevelInfo, "core", true, false);
    ASSERT_TRUE(log);
    EXPECT_EQ(ILog::instance, log);
    EXPECT_EQ(log->level(), ILog::LevelInfo);
    // The format is printf-style; Info is level 2, which is the value checked in the line below.
    EXPECT_TRUE(ILog::Info("Log verbose level: %i", log->level()));
    // Filtered at Info, so exactly one line reaches the file.
    ILog::Debug("not at this level");
    auto lines = readLines(dir.file("qo_core.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[Info] core: Log verbose level: 2"), std::string::npos) << lines[0];
}

TEST(LoggerTest, WithoutFileOrServerLinesGoToStandardError) {
    Logger::Options options;
    options.level = ILog::LevelInfo;
    options.sender = "alone";
    Logger logger(options);
    testing::internal::CaptureStderr();
    logger.SendLog("to stderr", ILog::LevelWarning, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Warning] alone: to stderr\n"), std::string::npos) << err;
}

TEST(LoggerTest, FailedWriteIsCountedNotThrown) {
    // /dev/full opens, but every write fails, so each line is lost and counted.
    Logger logger(fileOptions("/dev/full", ILog::LevelInfo));
    EXPECT_FALSE(logger.SendLog("lost", ILog::LevelError, 0));
    EXPECT_FALSE(logger.SendLog("lost too", ILog::LevelError, 0));
    // A filtered line is not a failure: it returns true and leaves the count at 2.
    EXPECT_TRUE(logger.SendLog("filtered", ILog::LevelDebug, 0));
    EXPECT_EQ(logger.failedSends(), 2u);
}

TEST(LoggerTest, BadSettingsAreRefusedWithTheCause) {
    TempDir dir;
    auto server = [](const char* ip, int port, bool http) {
        Logger::Options o;
        o.ip = ip;
        o.port = port;
        o.http = http;
        return o;
    };
    // Ports outside 0..65535 are refused with invalid_argument for both the UDP and the HTTP sink.
    EXPECT_THROW(Logger(server("127.0.0.1", -1, false)), std::invalid_argument);
    EXPECT_THROW(Logger(server("127.0.0.1", 65536, true)), std::invalid_argument);
    // A host name is refused with runtime_error for either sink, and the message names the host.
    for (bool http : {false, true}) {
        try {
            Logger logger(server("log.example", 514, http));
            ADD_FAILURE() << "a host name was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("log.example"), std::string::npos) << e.what();
        }
    }
    // The file is opened in the constructor, so a missing directory fails there, naming the path.
    try {
        Logger logger(fileOptions(dir.file("absent/log.txt"), ILog::LevelInfo));
        ADD_FAILURE() << "a missing directory was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("absent/log.txt"), std::string::npos) << e.what();
    }
}

// A UDP socket on 127.0.0.1 that receives the logger's datagrams.
class UdpReceiver {
  public:
    // The address is zeroed, so the port is 0 and the kernel picks a free one, read back with
    // getsockname.
    UdpReceiver() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            throw std::runtime_error("bind failed");
        }
        socklen_t length = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        // Without a datagram, recv returns -1 after 10 s and receive() gives an empty string, so
        // the test fails instead of hanging.
        timeval guard{10, 0};  // only against a hang
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
    }
    ~UdpReceiver() { ::close(fd_); }
    int port() const { return port_; }
    std::string receive() {
        // Larger than any UDP payload, so the size measured below is the logger's cut, not the
        // receiver's.
        std::string buffer(70000, '\0');
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buffer;
    }

  private:
    int fd_;
    int port_ = 0;
};

TEST(LoggerTest, UdpSinkSendsOneDatagramPerLine) {
    UdpReceiver receiver;
    Logger::Options options;
    options.ip = "127.0.0.1";
    options.port = receiver.port();
    options.level = ILog::LevelInfo;
    options.sender = "udp";
    Logger logger(options);
    // At Info the Debug line is filtered, so three datagrams come before the long one.
    sendOneOfEachLevel(logger);
    // Longer than one datagram can carry; the logger sends the first 65000 bytes, and the cut does
    // not count as a failure.
    const std::string longText(100000, 'y');
    EXPECT_TRUE(logger.SendLog(longText, ILog::LevelInfo, 0));

    for (const char* expected :
         {"[Error] udp: an error", "[Warning] udp: a warning", "[Info] udp: some info"}) {
        std::string datagram = receiver.receive();
        EXPECT_NE(datagram.find(expected), std::string::npos) << datagram;
        // Each datagram is one line without its newline.
        EXPECT_EQ(datagram.find('\n'), std::string::npos);
    }
    std::string cut = receiver.receive();
    EXPECT_EQ(cut.size(), 65000u);
    EXPECT_EQ(logger.failedSends(), 0u);
}

Logger::Options httpOptions(int port) {
    Logger::Options options;
    options.ip = "127.0.0.1";
    options.port = port;
    options.http = true;
    options.level = ILog::LevelDebug;
    options.sender = "http";
    return options;
}

TEST(LoggerTest, HttpSinkPostsEachLineInOrder) {
    LogServer receiver;
    Logger logger(httpOptions(receiver.port()));
    sendOneOfEachLevel(logger);
    logger.PostMessage();  // waits for the queued posts
    auto bodies = receiver.bodies();
    ASSERT_EQ(bodies.size(), 4u);
    // Bodies arrive in sending order, the Error line first and the Debug line last.
    EXPECT_NE(bodies[0].find("[Error] http: an error"), std::string::npos) << bodies[0];
    EXPECT_NE(bodies[3].find("[Debug] http: a detail"), std::string::npos) << bodies[3];
    EXPECT_EQ(receiver.contentType(), "text/plain; charset=utf-8");
    EXPECT_EQ(logger.failedSends(), 0u);
}

TEST(LoggerTest, HttpSinkCountsPostsThatFindNoServer) {
    int port = 0;
    {
        LogServer gone;  // a port that was just served and is now closed
        port = gone.port();
    }
    // Connecting to the closed port fails, but only on the sink's thread.
    Logger logger(httpOptions(port));
    // True here means the line was queued, not delivered; the failures show in the count only
    // after PostMessage.
    EXPECT_TRUE(logger.SendLog("queued", ILog::LevelError, 0));
    EXPECT_TRUE(logger.SendLog("queued too", ILog::LevelError, 0));
    logger.PostMessage();
    EXPECT_EQ(logger.failedSends(), 2u);
}

// TCP_NODELAY of this process's socket that is connected from local port `from` to port `to`; empty
// when there is none. The client and the server of a test share the process, so the server can look
// at the client's end of the connection.
std::optional<bool> noDelayOfConnection(int from, int to) {
    // Every open descriptor is tried; getsockname or getpeername fails on those that are not
    // connected sockets, and they are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localSize = sizeof(local);
        socklen_t peerSize = sizeof(peer);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != from || ntohs(peer.sin_port) != to) {
            continue;
        }
        int on = 0;
        socklen_t size = sizeof(on);
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0) {
            return on != 0;
        }
    }
    return std::nullopt;
}

// Without TCP_NODELAY each post waits ~40 ms for the server's delayed acknowledgement.
TEST(LoggerTest, HttpSinkPostsWithNoDelay) {
    LocalHttpServer server;
    std::mutex mutex;
    std::vector<std::optional<bool>> seen;
    server.routes.Post("/log", [&](const httplib::Request& req, httplib::Response& res) {
        // remote_port is the client's local port, which finds the logger's own socket.
        auto noDelay = noDelayOfConnection(req.remote_port, server.port());
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(noDelay);
        res.status = 204;
    });
    ASSERT_TRUE(server.start());
    {
        Logger logger(httpOptions(server.port()));
        logger.SendLog("first", ILog::LevelInfo, 0);
        logger.SendLog("second", ILog::LevelInfo, 0);
        logger.PostMessage();
        EXPECT_EQ(logger.failedSends(), 0u);
    }
    // The logger's scope has ended before the server stops, and seen is checked after both.
    server.stop();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& noDelay : seen) {
        ASSERT_TRUE(noDelay.has_value()) << "the client's socket was not found";
        EXPECT_TRUE(*noDelay);
    }
}

// A burst of more lines than the server takes while they are written: none is lost on the way.
TEST(LoggerTest, HttpSinkDeliversABurstToAServerThatAnswersAtOnce) {
    constexpr int kLines = 3000;
    LogServer receiver;
    Logger logger(httpOptions(receiver.port()));
    std::vector<std::string> sent;
    int taken = 0;
    for (int i = 0; i < kLines; ++i) {
        sent.push_back("line " + std::to_string(i));
        // Counts the lines SendLog accepted; all 3000 must be taken even though the server lags
        // behind.
        taken += logger.SendLog(sent.back(), ILog::LevelInfo, 0) ? 1 : 0;
    }
    EXPECT_EQ(taken, kLines);
    const std::string what = "the sink did not deliver its lines";
    // Ending the logger cuts a hung delivery short; 3000 posts are far below a minute's worth.
    ASSERT_TRUE(endsWithin(
        std::chrono::seconds(60), [&] { logger.PostMessage(); }, [&] { logger.end(); }, what))
        << what;
    const auto bodies = receiver.bodies();
    ASSERT_EQ(bodies.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        // Each body is one line, in the order written, so the parsed message must equal the sent
        // text.
        ASSERT_EQ(LogLine::parse(bodies[i])->message, sent[i]);
    }
    EXPECT_EQ(logger.failedSends(), 0u);
}

// A server that answers slowly or never: the end takes a bounded time, every line is delivered or
// counted, and one line says how many were not sent: in the file, or on stderr without one.
TEST(LoggerTest, TheEndOfASlowServersLinesIsBoundedAndCounted) {
    constexpr size_t kLines = 20;
    struct Case {
        const char* name;
        LogServer::Answer answer;
        bool file;
    };
    // One case delays each answer by 1.5 s and has a file; the other never answers and has none,
    // so its report goes to stderr.
    for (const Case& c : {Case{"answers after 1.5 s, file", LogServer::Delayed, true},
                          Case{"never answers, no file", LogServer::Never, false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LogServer receiver(c.answer, std::chrono::milliseconds(1500));
        Logger::Options options = httpOptions(receiver.port());
        options.file = c.file;
        options.filePath = dir.file("log.txt");
        Logger logger(options);
        for (size_t i = 0; i < kLines; ++i) {
            logger.SendLog("line " + std::to_string(i), ILog::LevelInfo, 0);
        }
        ASSERT_TRUE(receiver.waitForLine("line 0"));
        // Captured before end() so that the report line is caught when no file is set.
        testing::internal::CaptureStderr();
        const std::string what = "the logger's end did not return";
        // Releasing the server ends a post that nothing else would end.
        EXPECT_TRUE(endsWithin(
            std::chrono::seconds(20), [&] { logger.end(); }, [&] { receiver.release(); }, what))
            << what;
        const std::string err = testing::internal::GetCapturedStderr();
        const uint64_t failed = logger.failedSends();
        // A slow or silent server leaves at least one line unsent, and at most all 20 can fail.
        EXPECT_GE(failed, 1u);
        EXPECT_LE(failed, kLines);
        // Every line is received or counted; one the server took but answered too late can count
        // on both sides, hence at least rather than equal.
        EXPECT_GE(receiver.received() + failed, kLines);
        const std::string report =
            "[Warning] http: " + std::to_string(failed) +
            " log lines were not sent to the log server 127.0.0.1:" + std::to_string(receiver.port());
        // The report goes to the file when there is one, and to stderr only without one.
        const std::string written = c.file ? readAll(dir.file("log.txt")) : err;
        EXPECT_EQ(countOf(written, report), 1u) << written;
        if (c.file) {
            EXPECT_EQ(err, "");
        }
    }
}

TEST_F(ProcessState, EndEmptiesTheInstanceAndEndsTheLoggersThreads) {
    LogServer receiver;
    TempDir dir;
    std::filesystem::current_path(dir.path());
    // With both a server and a file, End must also stop the sink's thread.
    auto log = Log::Init("127.0.0.1", receiver.port(), ILog::LevelInfo, "end", true, true);
    EXPECT_TRUE(ILog::Info("before the end"));
    // End empties ILog::instance, so the static helpers return false afterwards.
    Log::End();
    EXPECT_EQ(ILog::instance, nullptr);
    EXPECT_FALSE(ILog::Info("after the end"));
    // The line logged before End still reached the server.
    EXPECT_TRUE(receiver.waitForLine("before the end"));
    // The sink's thread has ended: a line that reaches the logger still is not taken for the server.
    EXPECT_FALSE(log->SendLog("too late", ILog::LevelError, 0));
}

}  // namespace

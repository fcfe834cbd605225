#include "qo_common/utils/curl.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/FreePort.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/OneRequestServer.h"
#include "tests/support/RawSocket.h"

namespace {

// A real HTTP server on 127.0.0.1; "/hang" answers only once the test lets it go.
class LocalServer {
  public:
    LocalServer() {
        http_.routes.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("ok", "text/plain");
        });
        http_.routes.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(mutex_);
            released_.wait_for(lock, std::chrono::seconds(10), [this] { return release_; });
            res.set_content("late", "text/plain");
        });
        http_.start();
    }
    ~LocalServer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
        http_.stop();
    }
    std::string url(const std::string& path) const { return http_.url(path); }

  private:
    LocalHttpServer http_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
};

void expectErrorNaming(const std::string& url, long connectMs, long totalMs) {
    try {
        curl::send(url, connectMs, totalMs);
        ADD_FAILURE() << "no error for " << url;
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(url), std::string::npos) << e.what();
    }
}

TEST(CurlTest, ReturnsTheHttpStatus) {
    curl::globalInit();
    curl::globalInit();  // a second call does nothing
    LocalServer server;
    EXPECT_EQ(curl::send(server.url("/ok")), 200);
    EXPECT_EQ(curl::send(server.url("/absent")), 404);
}

TEST(CurlTest, RefusedConnectionThrowsNamingTheUrl) {
    expectErrorNaming("http://127.0.0.1:" + std::to_string(freePort()) + "/start", 2000, 5000);
}

TEST(CurlTest, TotalTimeOutEndsAnUnansweredRequest) {
    LocalServer server;
    expectErrorNaming(server.url("/hang"), 2000, 200);
}

// The server holds "/hang" well within the total time-out: only the abandon ends the request early.
TEST(CurlTest, AnAbandonedRequestEndsWithoutItsAnswer) {
    for (const int askedBeforeAbandon : {0, 3}) {
        SCOPED_TRACE(askedBeforeAbandon);
        LocalServer server;
        int asked = 0;
        EXPECT_THROW(
            curl::send(server.url("/hang"), 2000, 30000, [&] { return ++asked > askedBeforeAbandon; }),
            curl::Abandoned);
        EXPECT_EQ(asked, askedBeforeAbandon + 1);
    }
    LocalServer server;
    EXPECT_EQ(curl::send(server.url("/ok"), 2000, 5000, [] { return false; }), 200);
}

// The stop comes while the server's answer already waits on the socket, unread: the server has
// taken the request, so the answer is read and returned, not abandoned.
TEST(CurlTest, AnAnswerAlreadyArrivedWhenTheRequestIsAbandonedIsReturned) {
    OneRequestServer server("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    // Asked before the request goes out, and after every wait: once the server has the request,
    // the abandon waits for its answer to be written and then gives the request up.
    const auto abandonOnceAnswered = [&] { return server.requestRead() && server.waitAnswered(); };
    EXPECT_EQ(curl::send(server.url("/start"), 2000, 30000, abandonOnceAnswered), 204);
}

// The connection is made only after the stop was asked for, before the request could go: it never
// goes. A full listen queue holds the connect until the abandon makes room.
TEST(CurlTest, ARequestNotSentWhenAbandonedIsNeverSent) {
    int port = 0;
    const RawSocket listener(listenOnLoopback(port, 0, "CurlTest"));
    const RawSocket waiting = RawSocket::connectTo(port);  // takes the queue's one place
    ASSERT_TRUE(waiting.open());
    int asked = 0;
    const auto abandonOnceConnected = [&] {
        // Asked twice before the request starts, by send and by its transfer: no connect yet.
        if (++asked <= 2) {
            return false;
        }
        // The connect is under way and held: make room and wait for the kernel to complete it.
        listener.accept();
        return listener.readable(static_cast<int>(std::chrono::milliseconds(RawSocket::kBound).count()));
    };
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/start";
    EXPECT_THROW(curl::send(url, 60000, 120000, abandonOnceConnected), curl::Abandoned);
    EXPECT_EQ(asked, 3);
    const RawSocket connection = listener.accept();
    ASSERT_TRUE(connection.open());
    EXPECT_EQ(connection.readToEnd(), 0u) << "the request went out after the abandon";
}

TEST(CurlTest, MalformedUrlThrows) {
    expectErrorNaming("notascheme://x", 2000, 5000);
}

}  // namespace

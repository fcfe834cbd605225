#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/BoundedJoin.h"
#include "tests/support/Polling.h"

// An HTTP server on a free port of 127.0.0.1, run by a thread of its own: the peer a test talks to.
// Routes go on `routes` before start(). A server that does not run, or does not end, within the
// bound fails its test instead of hanging it. An owner whose handlers use its own members calls
// stop() in its destructor, before those members go.
class LocalHttpServer {
  public:
    static constexpr std::chrono::seconds kBound{30};

    LocalHttpServer() = default;
    ~LocalHttpServer() { stop(); }
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    // Binds and listens; false, and a test failure, when the server does not run within kBound.
    bool start() {
        port_ = routes.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { routes.listen_after_bind(); });
        const bool running =
            waitUntil([this] { return routes.is_running(); }, kBound, std::chrono::milliseconds(1));
        EXPECT_TRUE(running) << "the HTTP server on 127.0.0.1:" << port_ << " did not start";
        return running;
    }
    // Stops and joins the server; later calls do nothing. A stop before the server runs does
    // nothing, so should it begin to run after the bound, the bounded join stops it once more.
    void stop() {
        if (!thread_.joinable()) {
            return;
        }
        routes.stop();
        const std::string what = "the HTTP server's thread did not end after its stop";
        EXPECT_TRUE(endsWithin(
            kBound, [this] { thread_.join(); }, [this] { routes.stop(); }, what))
            << what;
    }

    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    httplib::Server routes;

  private:
    int port_ = 0;
    std::thread thread_;
};

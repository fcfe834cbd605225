#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/LocalHttpServer.h"

// A log server on 127.0.0.1 that keeps the body of every POST "/log" it reads, in arrival order,
// and answers 204 at once, after `answerDelay` each, or (Never) not before it is destroyed. The
// destructor releases every held answer before it stops the server.
class LogServer {
  public:
    enum Answer { AtOnce, Delayed, Never };

    explicit LogServer(Answer answer = AtOnce, std::chrono::milliseconds answerDelay = {}) {
        http_.routes.set_keep_alive_max_count(1000000);
        http_.routes.Post(
            "/log", [this, answer, answerDelay](const httplib::Request& req, httplib::Response& res) {
                std::unique_lock<std::mutex> lock(mutex_);
                bodies_.push_back(req.body);
                contentType_ = req.get_header_value("Content-Type");
                changed_.notify_all();
                if (answer == Delayed) {
                    changed_.wait_for(lock, answerDelay, [this] { return released_; });
                } else if (answer == Never) {
                    changed_.wait_for(lock, LocalHttpServer::kBound, [this] { return released_; });
                }
                res.status = 204;
            });
        http_.start();
    }
    ~LogServer() {
        release();
        http_.stop();
    }
    LogServer(const LogServer&) = delete;
    LogServer& operator=(const LogServer&) = delete;

    int port() const { return http_.port(); }
    // From now on every answer, also one held now, goes out at once.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    std::vector<std::string> bodies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bodies_;
    }
    size_t received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bodies_.size();
    }
    // Waits for a line that holds `part`; false when none comes within `guard`.
    bool waitForLine(const std::string& part, std::chrono::seconds guard = LocalHttpServer::kBound) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, guard, [&] {
            return std::any_of(bodies_.begin(), bodies_.end(),
                               [&](const std::string& body) { return body.find(part) != std::string::npos; });
        });
    }
    std::string contentType() {
        std::lock_guard<std::mutex> lock(mutex_);
        return contentType_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> bodies_;
    std::string contentType_;
    bool released_ = false;
    LocalHttpServer http_;  // last: stopped before the members its handler uses go
};

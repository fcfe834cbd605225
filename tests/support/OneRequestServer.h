#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/LoopbackListener.h"

// An HTTP server on 127.0.0.1 that takes one request, reads it whole, writes `answer` (nothing when
// empty) and then calls `afterAnswer` in its own thread; it keeps the connection open until it is
// destroyed. For what a client does with an answer that is already on its socket, or never comes.
// Every wait is bounded (30 s), so a client that never connects or sends fails a test, not hangs it.
class OneRequestServer {
  public:
    explicit OneRequestServer(std::string answer, std::function<void()> afterAnswer = {})
        : answer_(std::move(answer)), afterAnswer_(std::move(afterAnswer)) {
        listener_ = listenOnLoopback(port_, 1, "OneRequestServer");
        thread_ = std::thread([this] { serve(); });
    }
    // Wakes the thread wherever it waits: for the client, for its request, or for the release.
    ~OneRequestServer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
            if (connection_ >= 0) {
                ::shutdown(connection_, SHUT_RDWR);
            }
        }
        changed_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    OneRequestServer(const OneRequestServer&) = delete;
    OneRequestServer& operator=(const OneRequestServer&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The whole request has been read (the answer may not be written yet).
    bool requestRead() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requestRead_;
    }
    // Waits until the answer is written and `afterAnswer` has returned; false after 30 s.
    bool waitAnswered() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kBound, [this] { return answered_; });
    }

  private:
    static constexpr std::chrono::seconds kBound{30};

    bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(kBound.count() * 1000)) == 1;
    }

    // Reads the head and as much body as its Content-Length says; false when the client went away.
    bool readRequest(int fd) {
        std::string request;
        char buffer[4096];
        size_t wanted = std::string::npos;
        while (wanted == std::string::npos || request.size() < wanted) {
            if (!readable(fd)) {
                return false;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                return false;
            }
            request.append(buffer, static_cast<size_t>(n));
            const size_t headEnd = request.find("\r\n\r\n");
            if (wanted == std::string::npos && headEnd != std::string::npos) {
                wanted = headEnd + 4 + contentLength(request.substr(0, headEnd));
            }
        }
        return true;
    }

    static size_t contentLength(const std::string& head) {
        static const std::string name = "\r\ncontent-length:";
        for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
            if (::strncasecmp(head.c_str() + at, name.c_str(), name.size()) == 0) {
                return std::strtoul(head.c_str() + at + name.size(), nullptr, 10);
            }
        }
        return 0;
    }

    void serve() {
        const int fd = readable(listener_) ? ::accept(listener_, nullptr, nullptr) : -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connection_ = fd;
            if (released_ && fd >= 0) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        if (fd >= 0 && readRequest(fd)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requestRead_ = true;
            }
            if (!answer_.empty()) {
                ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            }
            if (afterAnswer_) {
                afterAnswer_();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            answered_ = true;
        }
        changed_.notify_all();
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kBound, [this] { return released_; });
        if (fd >= 0) {
            connection_ = -1;
            ::close(fd);  // under the lock: the destructor never shuts a closed descriptor down
        }
    }

    const std::string answer_;
    const std::function<void()> afterAnswer_;
    int listener_ = -1;
    int port_ = 0;
    int connection_ = -1;  // the accepted connection while it is open; guarded by mutex_
    std::mutex mutex_;
    std::condition_variable changed_;
    bool requestRead_ = false;
    bool answered_ = false;
    bool released_ = false;
    std::thread thread_;
};

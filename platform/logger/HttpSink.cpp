#include "HttpSink.h"

#include <httplib.h>

#include <exception>

namespace {
// A post that has not gone out by then is cut short by close(): from a thread of its own, stop()
// only shuts down a socket that a request is using, so it is repeated until the worker is done.
constexpr std::chrono::milliseconds kCutOffRetry{20};
}  // namespace

HttpSink::HttpSink(const std::string& host, int port)
    : client_(std::make_unique<httplib::Client>(host, port)) {
    client_->set_keep_alive(true);
    client_->set_tcp_nodelay(true);
    // The connect cannot be cut short from another thread: it alone may overrun kEndBudget.
    client_->set_connection_timeout(1, 0);
    client_->set_read_timeout(2, 0);
    client_->set_write_timeout(2, 0);
    worker_ = std::thread([this] { run(); });
}

HttpSink::~HttpSink() {
    close();
}

bool HttpSink::write(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_ || queue_.size() >= kMaxQueued || queuedBytes_ + line.size() > kMaxQueuedBytes) {
            return fail();
        }
        queue_.push_back(line);
        queuedBytes_ += line.size();
    }
    wake_.notify_one();
    return true;
}

void HttpSink::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return (queue_.empty() && !busy_) || finished_; });
}

void HttpSink::close() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!worker_.joinable()) {
        return;
    }
    if (!closing_) {
        closing_ = true;
        endBy_ = std::chrono::steady_clock::now() + kEndBudget;
        wake_.notify_all();
    }
    if (!idle_.wait_until(lock, endBy_, [this] { return finished_; })) {
        cutOff_ = true;
        while (!finished_) {
            lock.unlock();
            client_->stop();
            lock.lock();
            idle_.wait_for(lock, kCutOffRetry, [this] { return finished_; });
        }
    }
    lock.unlock();
    worker_.join();
}

bool HttpSink::givingUp(bool failedWhileClosing) const {
    return closing_ && (failedWhileClosing || cutOff_ || std::chrono::steady_clock::now() >= endBy_);
}

void HttpSink::dropQueued() {
    for (size_t i = 0; i < queue_.size(); ++i) {
        fail();
    }
    queue_.clear();
    queuedBytes_ = 0;
}

bool HttpSink::post(const std::string& line) {
    try {
        auto result = client_->Post("/log", line, "text/plain; charset=utf-8");
        return result && result->status >= 200 && result->status < 300;
    } catch (const std::exception&) {
        return false;  // counted by the caller like any other failed post
    }
}

void HttpSink::run() {
    bool failedWhileClosing = false;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (givingUp(failedWhileClosing)) {
            dropQueued();
        }
        if (queue_.empty()) {
            break;  // woken with nothing queued: only by close()
        }
        std::string line = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= line.size();
        busy_ = true;
        lock.unlock();
        const bool ok = post(line);
        lock.lock();
        busy_ = false;
        if (!ok) {
            fail();
            failedWhileClosing = closing_;
        }
        if (queue_.empty()) {
            idle_.notify_all();
        }
    }
    finished_ = true;
    idle_.notify_all();
}

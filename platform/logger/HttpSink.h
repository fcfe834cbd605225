#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "LogSink.h"

namespace httplib {
class Client;
}

// Posts each line to the log server: POST "/log", body the line, content type
// "text/plain; charset=utf-8", one request per line over a kept-alive connection with TCP_NODELAY
// (without it each post waits ~40 ms for the server's delayed acknowledgement). The posts are made
// by the sink's own thread so that a slow or absent server never holds a logging thread: write()
// only queues. At most kMaxQueued lines (kMaxQueuedBytes in all) wait; a line beyond that, a
// refused connection, a time-out or a status other than 2xx counts as failed.
//
// close() (also run by the destructor) gives the lines still queued kEndBudget in all: a post still
// under way then is cut off by shutting its socket down, and what is left counts as failed; so does
// the rest after a post that fails while closing. close() returns once the thread has been joined.
class HttpSink : public LogSink {
  public:
    static constexpr size_t kMaxQueued = 10000;
    static constexpr size_t kMaxQueuedBytes = 16u << 20;
    static constexpr std::chrono::seconds kEndBudget{3};

    HttpSink(const std::string& host, int port);
    ~HttpSink() override;
    bool write(const std::string& line) override;
    // Waits, without a bound, until every queued line has been posted or counted as failed.
    void flush() override;
    void close() override;

  private:
    void run();
    bool post(const std::string& line);
    // Under mutex_: whether the lines still queued are given up.
    bool givingUp(bool failedWhileClosing) const;
    void dropQueued();

    const std::unique_ptr<httplib::Client> client_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    size_t queuedBytes_ = 0;
    bool busy_ = false;
    bool closing_ = false;
    bool cutOff_ = false;
    bool finished_ = false;
    std::chrono::steady_clock::time_point endBy_;
    std::thread worker_;  // last: started once everything it uses exists
};

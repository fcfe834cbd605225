/*
 * Runs an HTTP server whose connections are read by one thread that polls them and whose complete
 * requests are answered by a bounded worker pool. serve() repeats pollOnce over an eventfd, the
 * listening socket and every waiting connection: readable connections advance, overdue ones time
 * out, finished requests go to dispatch, and new sockets are accepted within the limits. A worker
 * answers through the library's process_request and, to keep the connection alive, hands it back
 * through handedBack_ and wake(), so workers never touch connections_. requestStop() shuts the
 * listener and wakes the loop, which then drops every connection.
 */
#include "src/http/BoundedHttpServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "qo_common/logger/log.h"
#include "src/http/BoundedTaskQueue.h"
#include "src/http/SocketStream.h"

namespace ek {
namespace {

using Clock = HttpConnection::Clock;

// The connection thread wakes at least this often even when nothing happens.
constexpr int kMaxPollMs = 1000;
// Accepts per wake-up, so that a flood of connections cannot starve the waiting ones.
constexpr int kMaxAcceptsPerWake = 64;
constexpr int kListenBacklog = 128;

UniqueFd makeWakeFd() {
    // Non-blocking, so draining it in pollOnce never blocks the connection thread.
    UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fd.valid()) {
        throw std::runtime_error(std::string("Web server: cannot make its wake-up event: ") +
                                 std::strerror(errno));
    }
    return fd;
}

}  // namespace

BoundedHttpServer::BoundedHttpServer(size_t workers, size_t maxWaiting)
    : BoundedHttpServer(workers, maxWaiting, Limits{}) {}

// The pool holds `workers` threads and refuses jobs once `maxWaiting` wait.
BoundedHttpServer::BoundedHttpServer(size_t workers, size_t maxWaiting, const Limits& limits)
    : limits_(limits),
      maxWaiting_(maxWaiting),
      wakeFd_(makeWakeFd()),
      pool_(std::make_unique<BoundedTaskQueue>(workers, maxWaiting)) {
    // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let a second process bind the
    // same port silently and share our connections.
    set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    set_payload_max_length(limits_.request.maxBodyBytes);
}

// Stop comes first, so a running loop ends and workers that finish afterwards drop their
// connection in handBack instead of handing it back.
BoundedHttpServer::~BoundedHttpServer() {
    requestStop();
    pool_->shutdown();
    closeListeningSocket();
}

int BoundedHttpServer::bindPort(const std::string& host, int port) {
    std::lock_guard<std::mutex> guard(listenerMutex_);
    // A server binds at most once and never after a stop; otherwise the result is -1.
    if (stopRequested_ || bound_) {
        return -1;
    }
    int bound = -1;
    // Port 0 lets the library choose a free port, which is returned.
    if (port == 0) {
        bound = bind_to_any_port(host);
    } else if (bind_to_port(host, port)) {
        bound = port;
    }
    bound_ = bound >= 0;
    if (bound_) {
        // Listening again only resizes the queue of connections not yet accepted: the library's
        // five would drop the SYNs of a burst of clients, which then retry only after a second.
        ::listen(svr_sock_, kListenBacklog);
    }
    return bound;
}

bool BoundedHttpServer::serve() {
    int listener = INVALID_SOCKET;
    {
        std::lock_guard<std::mutex> guard(listenerMutex_);
        if (bound_ && !stopRequested_) {
            listener = svr_sock_;
        }
    }
    if (listener == INVALID_SOCKET) {
        // Closes the listener also when serve is refused, e.g. after a stop.
        closeListeningSocket();
        return false;
    }
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    while (!stopRequested_) {
        pollOnce(listener);
    }
    closeListeningSocket();
    // After the loop, waiting and handed-back connections are dropped and the pool is shut down.
    connections_.clear();
    pool_->shutdown();
    std::lock_guard<std::mutex> guard(handedBackMutex_);
    handedBack_.clear();
    return true;
}

void BoundedHttpServer::requestStop() {
    // Set before the wake-up, so the woken loop sees it and leaves.
    stopRequested_ = true;
    {
        // Shut down, not closed: the connection thread may still poll the descriptor, and its
        // number must not be reused under it. New connections are refused from here on.
        std::lock_guard<std::mutex> guard(listenerMutex_);
        if (svr_sock_ != INVALID_SOCKET) {
            ::shutdown(svr_sock_, SHUT_RDWR);
        }
    }
    wake();
}

size_t BoundedHttpServer::waitingRequests() const {
    return pool_->waiting();
}

void BoundedHttpServer::closeListeningSocket() {
    std::lock_guard<std::mutex> guard(listenerMutex_);
    // The exchange makes the close happen once when both serve and the destructor get here.
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
        ::close(sock);
    }
}

void BoundedHttpServer::wake() {
    // Each write adds one to the eventfd counter, which makes it readable in the next poll.
    const uint64_t one = 1;
    // Fails only when the counter is already full, which wakes the thread as well.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_.get(), &one, sizeof(one));
}

int BoundedHttpServer::pollTimeoutMs(Clock::time_point now) const {
    auto nearest = now + std::chrono::milliseconds(kMaxPollMs);
    for (const auto& connection : connections_) {
        // Connection deadlines shorten the poll so overdue requests are timed out on time.
        nearest = std::min(nearest, connection->deadline());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - now).count();
    // + 1: never wake a moment before the deadline and spin until it comes.
    return static_cast<int>(std::clamp<int64_t>(left + 1, 0, kMaxPollMs));
}

void BoundedHttpServer::pollOnce(int listener) {
    std::vector<pollfd> polled;
    polled.reserve(connections_.size() + 2);
    // Order matters: slot 0 is the wake-up, slot 1 the listener, and connection i sits in slot i +
    // 2.
    polled.push_back({wakeFd_.get(), POLLIN, 0});
    polled.push_back({listener, POLLIN, 0});
    for (const auto& connection : connections_) {
        polled.push_back({connection->socket(), POLLIN, 0});
    }
    const int ready = ::poll(polled.data(), polled.size(), pollTimeoutMs(Clock::now()));
    if (ready < 0) {
        if (errno != EINTR) {
            ILog::Error("Web server: poll failed: %s", std::strerror(errno));
            // A persistent poll error would otherwise spin the thread at full speed.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return;
    }
    const auto now = Clock::now();
    std::vector<ConnectionPtr> kept;
    kept.reserve(connections_.size());
    // Connections left out of `kept` are either closed or carried by their dispatched job.
    for (size_t i = 0; i < connections_.size(); ++i) {
        const ConnectionPtr& connection = connections_[i];
        auto progress = HttpConnection::Progress::Waiting;
        if (polled[i + 2].revents != 0) {
            progress = connection->onReadable(now);
        }
        // Also for a client that keeps trickling: the deadline is for the whole request.
        if (progress == HttpConnection::Progress::Waiting && now >= connection->deadline()) {
            progress = connection->onDeadline(now);
        }
        handle(connection, progress, kept);
    }
    connections_.swap(kept);
    if (polled[0].revents != 0) {
        // Draining the counter stops the next poll from returning at once for the same wake-up.
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(wakeFd_.get(), &count, sizeof(count));
    }
    // Adopted connections join the list after the swap, so they are polled on the next round.
    adoptHandedBack(now);
    if (polled[1].revents != 0 && !stopRequested_) {
        acceptConnections(listener, now);
    }
}

void BoundedHttpServer::acceptConnections(int listener, Clock::time_point now) {
    // The listener stays readable when connections remain, so the next poll accepts the rest.
    for (int i = 0; i < kMaxAcceptsPerWake; ++i) {
        UniqueFd sock(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!sock.valid()) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            // Closing the waiting connection nearest its time-out frees a descriptor; with none to
            // close, the short sleep keeps the still-readable listener from spinning the loop.
            if (errno == EMFILE || errno == ENFILE) {
                warnAtMostEverySecond("Web server: out of file descriptors, closing a waiting connection");
                if (connections_.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                } else {
                    makeRoom();
                }
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ILog::Error("Web server: accept failed: %s", std::strerror(errno));
            }
            return;
        }
        // The library writes headers and body separately; with Nagle's algorithm the body then
        // waits for the client's delayed ACK (tens of milliseconds per answer).
        int yes = 1;
        ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        // At the cap, the connection nearest its time-out is dropped before the new one is added.
        if (connections_.size() >= limits_.maxConnections) {
            warnAtMostEverySecond("Web server: " + std::to_string(limits_.maxConnections) +
                                  " connections wait for a request, closing the one nearest its time-out");
            makeRoom();
        }
        connections_.push_back(
            std::make_shared<HttpConnection>(std::move(sock), limits_.request, limits_.timeouts, now));
    }
}

void BoundedHttpServer::makeRoom() {
    if (connections_.empty()) {
        return;
    }
    const auto nearest = std::min_element(
        connections_.begin(), connections_.end(),
        [](const ConnectionPtr& a, const ConnectionPtr& b) { return a->deadline() < b->deadline(); });
    // Erasing drops the loop's reference to the connection with the earliest deadline.
    connections_.erase(nearest);
}

void BoundedHttpServer::handle(const ConnectionPtr& connection, HttpConnection::Progress progress,
                               std::vector<ConnectionPtr>& kept) {
    switch (progress) {
        case HttpConnection::Progress::Waiting:
            kept.push_back(connection);
            break;
        case HttpConnection::Progress::RequestReady:
            dispatch(connection);
            break;
        case HttpConnection::Progress::Closed:
            break;
    }
}

void BoundedHttpServer::dispatch(const ConnectionPtr& connection) {
    // The request is taken out on the connection thread; the job owns the connection until it has
    // answered.
    BoundedTaskQueue::Job job = [this, connection, request = connection->takeRequest()]() mutable {
        answer(connection, std::move(request));
    };
    // A refused job is destroyed here, releasing its hold on the connection.
    if (!pool_->tryEnqueue(job)) {
        // The job, and with it the connection, goes here: closed without an answer.
        warnAtMostEverySecond("Web server: " + std::to_string(maxWaiting_) +
                              " requests wait for a worker, closing a new connection");
    }
}

void BoundedHttpServer::answer(const ConnectionPtr& connection, std::string request) {
    SocketStream stream(connection->socket(), std::move(request), Clock::now() + limits_.answerTimeout);
    // At the keep-alive limit or during a stop, this answer is passed to the library as the
    // connection's last.
    const bool last = connection->countAnswer() >= keep_alive_max_count_ || stopRequested_;
    bool closed = false;
    const bool answered = process_request(stream, last, closed, nullptr);
    // Only a connection that was answered, is still open and was not on its last answer returns to
    // the polling thread.
    if (answered && !closed && !last) {
        handBack(connection);
    }
}

void BoundedHttpServer::handBack(ConnectionPtr connection) {
    if (stopRequested_) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(handedBackMutex_);
        handedBack_.push_back(std::move(connection));
    }
    wake();
}

void BoundedHttpServer::adoptHandedBack(Clock::time_point now) {
    std::vector<ConnectionPtr> adopted;
    {
        std::lock_guard<std::mutex> guard(handedBackMutex_);
        adopted.swap(handedBack_);
    }
    for (const auto& connection : adopted) {
        // Handed-back connections obey the same cap as accepted ones.
        if (connections_.size() >= limits_.maxConnections) {
            makeRoom();
        }
        // resume may already find a complete request, which is dispatched at once; a waiting
        // connection is appended to connections_.
        handle(connection, connection->resume(now), connections_);
    }
}

void BoundedHttpServer::warnAtMostEverySecond(const std::string& message) {
    const auto now = Clock::now();
    // Warnings within a second of the last are only counted; the next one printed reports them,
    // e.g. "(5 more such warnings since the last one)".
    if (now - lastWarning_ < std::chrono::seconds(1)) {
        ++warningsSuppressed_;
        return;
    }
    if (warningsSuppressed_ > 0) {
        ILog::Warning("%s (%zu more such warnings since the last one)", message.c_str(), warningsSuppressed_);
    } else {
        ILog::Warning("%s", message.c_str());
    }
    lastWarning_ = now;
    warningsSuppressed_ = 0;
}

}  // namespace ek

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <utility>

// A socket descriptor that the test owns and closes, for peers below HTTP: a listener whose
// connections wait, a connection that is read from only when the test says.
class RawSocket {
  public:
    static constexpr std::chrono::seconds kBound{30};

    RawSocket() = default;
    explicit RawSocket(int fd) : fd_(fd) {}
    ~RawSocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    RawSocket& operator=(RawSocket&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int fd() const { return fd_; }
    bool open() const { return fd_ >= 0; }

    // A connection to `port` of 127.0.0.1, made before the call returns; not open when refused.
    static RawSocket connectTo(int port) {
        RawSocket s(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            return RawSocket();
        }
        return s;
    }
    // Whether there is something to read (or accept) within `waitMs`.
    bool readable(int waitMs) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, waitMs) == 1;
    }
    // The connection waiting on this listener, waited for at most kBound; not open when none came.
    RawSocket accept() const { return RawSocket(readable(boundMs()) ? ::accept(fd_, nullptr, nullptr) : -1); }
    // Reads until the peer closes, waiting at most kBound for each piece: the bytes read.
    size_t readToEnd() const {
        size_t total = 0;
        char buffer[65536];
        ssize_t n = 0;
        while (readable(boundMs()) && (n = ::recv(fd_, buffer, sizeof(buffer), 0)) > 0) {
            total += static_cast<size_t>(n);
        }
        return total;
    }

  private:
    static int boundMs() { return static_cast<int>(std::chrono::milliseconds(kBound).count()); }

    int fd_ = -1;
};

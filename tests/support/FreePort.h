#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace free_port_detail {

inline bool canBind(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

}  // namespace free_port_detail

// A TCP port with nothing bound to it a moment ago: for a child process that must be told its
// port, or for a connection that must be refused. The ports lie below the kernel's ephemeral range
// (32768 up), so that no socket bound to port 0 elsewhere (another test's server, any client's
// connection) takes one while a test keeps it unused on purpose: a sink that is down, a camera
// that dropped. Each test process starts at its own place in the range.
inline int freePort() {
    constexpr int kFirst = 10000;
    constexpr int kCount = 22000;
    static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 2654435761u % kCount};
    for (int tries = 0; tries < kCount; ++tries) {
        const int port = kFirst + static_cast<int>(next++ % kCount);
        if (free_port_detail::canBind(port)) {
            return port;
        }
    }
    throw std::runtime_error("no free TCP port from 10000 to 31999");
}

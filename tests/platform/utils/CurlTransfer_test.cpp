// What a stop does to a request that libcurl is still writing.
#include "platform/utils/CurlTransfer.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <memory>
#include <string>

#include "qo_common/utils/curl.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/Polling.h"
#include "tests/support/RawSocket.h"

namespace {

// Small buffers on both sides, so that a request of some tens of KiB no longer fits in them.
constexpr int kBufferBytes = 4096;

int smallSendBuffer(void* client, curl_socket_t fd, curlsocktype /*purpose*/) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof(kBufferBytes));
    *static_cast<int*>(client) = fd;
    return CURL_SOCKOPT_OK;
}

int queued(int fd, unsigned long request) {
    int bytes = -1;
    ::ioctl(fd, request, &bytes);
    return bytes;
}

// A server on 127.0.0.1 that takes one connection and reads nothing of it until told.
class UnreadServer {
  public:
    UnreadServer() : listener_(listenOnLoopback(port_, 1, "UnreadServer")) {
        // Connections take the listener's receive buffer.
        ::setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof(kBufferBytes));
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/events"; }

    // The client's writes wait: the connection is taken, unread, and its socket takes no more.
    bool clientStuck(int client) {
        if (!connection_.open() && listener_.readable(0)) {
            connection_ = listener_.accept();
        }
        pollfd p{client, POLLOUT, 0};
        return connection_.open() && ::poll(&p, 1, 0) == 0;
    }
    // Reads until the client has nothing written that is not read: its socket would take a whole
    // buffer more.
    bool readAllWritten(int client) {
        return waitUntil([&] {
            char buffer[65536];
            while (connection_.readable(0) && ::recv(connection_.fd(), buffer, sizeof(buffer), 0) > 0) {
            }
            return queued(client, SIOCOUTQ) == 0 && queued(connection_.fd(), FIONREAD) == 0;
        });
    }
    // What the client writes from now on until it closes.
    size_t readToEnd() const { return connection_.readToEnd(); }

  private:
    int port_ = 0;
    RawSocket listener_;
    RawSocket connection_;
};

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct StuckRequest {
    const char* what;
    bool post;
    size_t bodyBytes;
    size_t extraHeadBytes;
};

// The stop comes while the request is stuck half written, and then its socket would take more: a
// step now would write. Nothing more may go, so the server gets no byte after the stop.
TEST(CurlTransferTest, AStopDuringTheRequestWritesNoByteMore) {
    curl::globalInit();
    const StuckRequest cases[] = {
        {"a body written with its head", true, 32 * 1024, 0},
        {"a body written after its head", true, 1024 * 1024, 0},
        {"a head larger than the buffers", false, 0, 40 * 1024},
        {"a head larger than the buffers, then a body", true, 1024, 40 * 1024},
    };
    for (const StuckRequest& c : cases) {
        SCOPED_TRACE(c.what);
        UnreadServer server;
        const std::string body(c.bodyBytes, 'b');
        const std::string extra = "X-Extra: " + std::string(c.extraHeadBytes, 'h');
        std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Expect:"));
        if (c.extraHeadBytes > 0) {
            headers.reset(curl_slist_append(headers.release(), extra.c_str()));
        }
        int client = -1;
        curl::TransferEnd end;
        {
            std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
            std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
            CURL* e = easy.get();
            curl_easy_setopt(e, CURLOPT_URL, server.url().c_str());
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 120000L);
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
            curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &smallSendBuffer);
            curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &client);
            if (c.post) {
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            }
            const auto stopOnceStuck = [&] {
                if (client < 0 || !server.clientStuck(client)) {
                    return false;
                }
                EXPECT_TRUE(server.readAllWritten(client));
                return true;
            };
            end = curl::runTransfer(multi.get(), e, stopOnceStuck, 50);
        }
        EXPECT_EQ(end.how, curl::TransferEnd::How::Stopped);
        EXPECT_EQ(server.readToEnd(), 0u) << "bytes written after the stop";
    }
}

}  // namespace

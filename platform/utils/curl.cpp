#include "qo_common/utils/curl.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/utils/CurlTransfer.h"

namespace curl {

namespace {

// How often a request asks whether to give up when nothing wakes it.
constexpr int kAbandonPollMs = 100;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

size_t discardBody(char* /*data*/, size_t size, size_t count, void* /*user*/) {
    return size * count;
}

template <typename Value>
void setOption(CURL* handle, CURLoption option, Value value, const std::string& url) {
    CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK) {
        throw std::runtime_error("curl: cannot set up request to " + url + ": " + curl_easy_strerror(code));
    }
}

}  // namespace

void globalInit() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) {
        throw std::runtime_error(std::string("curl: global initialisation failed: ") +
                                 curl_easy_strerror(result));
    }
}

long send(const std::string& url, long connectTimeoutMs, long totalTimeoutMs,
          const std::function<bool()>& abandon) {
    globalInit();
    if (abandon && abandon()) {
        throw Abandoned("curl: GET " + url + " abandoned before it was sent");
    }
    // Outlives the handles, which may still write into it.
    char error[CURL_ERROR_SIZE] = {0};
    Easy handle(curl_easy_init());
    Multi multi(curl_multi_init());
    if (!handle || !multi) {
        throw std::runtime_error("curl: cannot create a request to " + url);
    }
    CURL* h = handle.get();
    setOption(h, CURLOPT_URL, url.c_str(), url);
    setOption(h, CURLOPT_NOSIGNAL, 1L, url);
    // Ending the request must not wait for a name look-up the DNS server never answers.
    setOption(h, CURLOPT_QUICK_EXIT, 1L, url);
    setOption(h, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs, url);
    setOption(h, CURLOPT_TIMEOUT_MS, totalTimeoutMs, url);
    setOption(h, CURLOPT_HTTPGET, 1L, url);
    // HTTP/1.1 also over TLS: a stop tells a request that has left whole by what libcurl wrote to
    // the socket, and HTTP/2 would hold written bytes in a layer of its own.
    setOption(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1), url);
    setOption(h, CURLOPT_WRITEFUNCTION, &discardBody, url);
    setOption(h, CURLOPT_ERRORBUFFER, error, url);

    // The easy handle leaves the multi handle before either is cleaned up.
    const TransferEnd end = runTransfer(multi.get(), h, abandon, kAbandonPollMs);
    switch (end.how) {
        case TransferEnd::How::Stopped:
            throw Abandoned("curl: GET " + url + " abandoned");
        case TransferEnd::How::NotAdded:
            throw std::runtime_error("curl: cannot start the request to " + url);
        case TransferEnd::How::MultiFailed:
            throw std::runtime_error("curl: GET " + url + " failed: " + curl_multi_strerror(end.multiCode));
        case TransferEnd::How::Done:
            break;
    }
    const CURLcode code = end.code;
    if (code != CURLE_OK) {
        std::string reason = error[0] != '\0' ? error : curl_easy_strerror(code);
        throw std::runtime_error("curl: GET " + url + " failed: " + reason);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace curl

#include "qo_common/utils/curl.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <stdexcept>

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

// The easy handle belongs to the multi handle for the scope of one transfer.
class Attached {
  public:
    Attached(CURLM* multi, CURL* easy, const std::string& url) : multi_(multi), easy_(easy) {
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            throw std::runtime_error("curl: cannot start the request to " + url);
        }
    }
    ~Attached() { curl_multi_remove_handle(multi_, easy_); }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

  private:
    CURLM* multi_;
    CURL* easy_;
};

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

bool abandoned(const std::function<bool()>& abandon) {
    return abandon && abandon();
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
    if (abandoned(abandon)) {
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
    setOption(h, CURLOPT_WRITEFUNCTION, &discardBody, url);
    setOption(h, CURLOPT_ERRORBUFFER, error, url);

    CURLcode code = CURLE_OK;
    {
        // Removed from the multi handle before either handle is cleaned up.
        Attached transfer(multi.get(), h, url);
        for (bool done = false; !done;) {
            int running = 0;
            if (const CURLMcode m = curl_multi_perform(multi.get(), &running); m != CURLM_OK) {
                throw std::runtime_error("curl: GET " + url + " failed: " + curl_multi_strerror(m));
            }
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == h) {
                    code = message->data.result;
                    done = true;
                }
            }
            if (done) {
                break;
            }
            if (abandoned(abandon)) {
                throw Abandoned("curl: GET " + url + " abandoned");
            }
            curl_multi_poll(multi.get(), nullptr, 0, kAbandonPollMs, nullptr);
        }
    }
    if (code != CURLE_OK) {
        std::string reason = error[0] != '\0' ? error : curl_easy_strerror(code);
        throw std::runtime_error("curl: GET " + url + " failed: " + reason);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace curl

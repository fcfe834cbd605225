#pragma once

#include <curl/curl.h>

#include <array>

namespace curl {

// Tells whether libcurl has written the whole request of `easy` (head and body) to its socket. For
// its life it holds CURLOPT_DEBUGFUNCTION, CURLOPT_DEBUGDATA and CURLOPT_VERBOSE of `easy`, in place
// of any a caller set, and clears them when it goes. Exact for HTTP/1.x, which our callers ask for:
// HTTP/2 keeps bytes written to it in a layer of its own. Never throws.
class CurlRequestWatch {
  public:
    explicit CurlRequestWatch(CURL* easy);
    ~CurlRequestWatch();
    CurlRequestWatch(const CurlRequestWatch&) = delete;
    CurlRequestWatch& operator=(const CurlRequestWatch&) = delete;

    // False while any byte of the request is still to be written, when libcurl does not know the
    // body's size (a chunked body), and when the watch could not be set up.
    bool leftWhole() const;

  private:
    static int seen(CURL* easy, curl_infotype type, char* data, size_t size, void* self);
    void headWritten(const char* data, size_t size);

    CURL* easy_;
    bool watching_ = false;
    std::array<char, 4> tail_{};  // the last bytes of the head written so far
    bool headEnded_ = false;
};

}  // namespace curl

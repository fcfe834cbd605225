#include "platform/utils/CurlRequestWatch.h"

#include <algorithm>
#include <cstring>

namespace curl {

CurlRequestWatch::CurlRequestWatch(CURL* easy) : easy_(easy) {
    // Verbose last: without our function libcurl would print to stderr.
    watching_ = curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &CurlRequestWatch::seen) == CURLE_OK &&
                curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this) == CURLE_OK &&
                curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L) == CURLE_OK;
}

CurlRequestWatch::~CurlRequestWatch() {
    curl_easy_setopt(easy_, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy_, CURLOPT_DEBUGFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_DEBUGDATA, nullptr);
}

int CurlRequestWatch::seen(CURL* /*easy*/, curl_infotype type, char* data, size_t size, void* self) {
    // libcurl reports here the head bytes each write took, also those of a head too large for the
    // socket that it writes on through its upload path; its upload counter leaves them out.
    if (type == CURLINFO_HEADER_OUT) {
        static_cast<CurlRequestWatch*>(self)->headWritten(data, size);
    }
    return 0;
}

void CurlRequestWatch::headWritten(const char* data, size_t size) {
    // A write that took nothing of a new head (a tunnel's head went before it) has not ended it.
    if (size == 0) {
        headEnded_ = false;
        return;
    }
    const size_t taken = std::min(size, tail_.size());
    std::memmove(tail_.data(), tail_.data() + taken, tail_.size() - taken);
    std::memcpy(tail_.data() + tail_.size() - taken, data + size - taken, taken);
    // A head ends with its blank line and holds no other.
    headEnded_ = std::memcmp(tail_.data(), "\r\n\r\n", tail_.size()) == 0;
}

bool CurlRequestWatch::leftWhole() const {
    curl_off_t length = -1;
    curl_off_t written = -1;
    // libcurl learns the upload size as it builds the request and writes the head's first part in
    // the same step; it forgets it when a request must be sent again. A body counts once after the
    // head, so its last byte written means the whole request has gone.
    return watching_ && headEnded_ &&
           curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &length) == CURLE_OK &&
           curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &written) == CURLE_OK && length >= 0 &&
           written == length;
}

}  // namespace curl

#pragma once

#include <curl/curl.h>

#include <functional>

namespace curl {

// How a transfer driven by runTransfer ended.
struct TransferEnd {
    enum class How { Done, Stopped, NotAdded, MultiFailed };
    How how = How::Done;
    CURLcode code = CURLE_OK;        // the transfer's own result, when Done
    CURLMcode multiCode = CURLM_OK;  // libcurl's error, when NotAdded or MultiFailed
};

// Drives the transfer of `easy` on `multi` until it ends or `stop` answers true; `stop` is asked
// before the transfer starts and after every wait, and a wait lasts at most `pollMs`. Once `stop`
// answers true, no byte more of the request is written. If the whole request (head and body) had
// already been written, what has arrived is read without waiting: a transfer that ends there is
// Done, so an answer the server gave as the stop came is not lost; otherwise the transfer is Stopped
// at once. A body whose size libcurl does not know (chunked) never counts as written whole. A
// libcurl failure, of a step or of a wait, ends the transfer as MultiFailed. `easy` belongs to
// `multi` only for the call and is removed on every way out; with CURLOPT_QUICK_EXIT set on it,
// that removal does not wait for a name look-up the DNS server never answers. For the call,
// runTransfer holds CURLOPT_DEBUGFUNCTION, CURLOPT_DEBUGDATA and CURLOPT_VERBOSE of `easy` (a
// caller's are replaced) and clears them on the way out. Never throws.
TransferEnd runTransfer(CURLM* multi, CURL* easy, const std::function<bool()>& stop, int pollMs);

}  // namespace curl

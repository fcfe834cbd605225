#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace curl {

// Initialises libcurl once for the process (later calls do nothing). Call it in main before any
// thread starts; send() calls it too. Throws std::runtime_error when libcurl cannot start.
void globalInit();

// Thrown by send() when its `abandon` check said to give the request up.
class Abandoned : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One GET request to `url` with connect and total time-outs in ms (0: libcurl's default, which is
// 300 s to connect and no total limit). The body is discarded. Returns the HTTP status; throws
// std::runtime_error with the URL and the reason on a transport error or a time-out. A name
// look-up that hangs is held to the connect time-out. `abandon`, when given, is asked before the
// request and then every 100 ms; once it answers true the request ends and curl::Abandoned is
// thrown. Safe from any thread (no signals are used).
long send(const std::string& url, long connectTimeoutMs = 2000, long totalTimeoutMs = 5000,
          const std::function<bool()>& abandon = {});

}  // namespace curl

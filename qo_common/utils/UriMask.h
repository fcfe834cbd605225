#pragma once

#include <string>

// Keeps credentials out of what the service prints and serves: camera and server URIs often carry
// a user name and password ("rtsp://admin:secret@10.0.0.5/stream"), and log lines and "/status"
// are read by people and systems that must not learn them.
class UriMask {
  public:
    // The text with the user information of every URI in it replaced by "***":
    // "rtsp://user:pass@host/x" gives "rtsp://***@host/x". A URI is a scheme (a letter, then
    // letters, digits, '+', '-' or '.') followed by "://"; its authority ends at '/', '?', '#', a
    // blank, a quote or '<' / '>', and the user information is what comes before the authority's
    // last '@'. '@' in a path or query, and text without a scheme (file paths), are left as they
    // are. Works on a lone URI as on a whole message or JSON text.
    static std::string hideCredentials(const std::string& text);
};

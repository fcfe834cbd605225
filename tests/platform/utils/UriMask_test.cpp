#include "qo_common/utils/UriMask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct MaskCase {
    const char* what;
    std::string text;
    std::string expected;
};

TEST(UriMask, HidesTheUserInformationOfEveryUri) {
    const std::vector<MaskCase> cases = {
        {"no user info", "rtsp://cam.local:554/stream1", "rtsp://cam.local:554/stream1"},
        {"user only", "rtsp://admin@cam.local/stream1", "rtsp://***@cam.local/stream1"},
        {"user and password", "rtsp://user:pass@host", "rtsp://***@host"},
        {"password with '@' and ':'", "rtsp://user:p@ss:w0rd@10.0.0.5:554/s", "rtsp://***@10.0.0.5:554/s"},
        {"percent-encoded user", "http://a%40b:pw@server/x", "http://***@server/x"},
        {"IPv6 host", "rtsp://u:p@[::1]:8554/live", "rtsp://***@[::1]:8554/live"},
        {"'@' in the path", "rtsp://host/stream@main", "rtsp://host/stream@main"},
        {"'@' in the query", "http://host?user=a@b.c", "http://host?user=a@b.c"},
        {"'@' in the fragment", "http://host#a@b", "http://host#a@b"},
        {"no scheme", "user:pass@host/path", "user:pass@host/path"},
        {"file path with '@'", "/videos/cam@2.mp4", "/videos/cam@2.mp4"},
        {"empty scheme", "://user:pass@host", "://user:pass@host"},
        {"empty user info", "rtsp://@host/x", "rtsp://@host/x"},
        {"empty authority", "file:///data/a@b.mp4", "file:///data/a@b.mp4"},
        {"separator at the end", "rtsp://", "rtsp://"},
        {"empty text", "", ""},
        {"scheme after punctuation", "open 'rtsp://u:p@h/x': refused", "open 'rtsp://***@h/x': refused"},
        {"two URIs in one message", "POST http://a:b@h1/x failed, then tcp://c:d@h2:9",
         "POST http://***@h1/x failed, then tcp://***@h2:9"},
        {"URI right after another's authority", "a://b://u:p@h", "a://b://***@h"},
        {"inside a JSON text", R"({"uri":"rtsp://u:p@h/s","lastError":"cannot open rtsp://u:p@h/s: open"})",
         R"({"uri":"rtsp://***@h/s","lastError":"cannot open rtsp://***@h/s: open"})"},
        {"'@' after the URI", "rtsp://host/x mail me@example.org", "rtsp://host/x mail me@example.org"},
        {"'@' after a blank", "rtsp://host, see a@b", "rtsp://host, see a@b"},
        // Unencoded '/', '?' or '#' in a password would end the authority early.
        {"'#' in the password", "rtsp://admin:pa#ss@cam/live", "rtsp://***@cam/live"},
        {"'/' in the password", "rtsp://admin:pa/ss@cam/live", "rtsp://***@cam/live"},
        {"'?' and '@' in the password", "rtsp://admin:p?a@ss@cam:554/live", "rtsp://***@cam:554/live"},
        {"digits and '/' in the password", "rtsp://admin:12/34@cam/live", "rtsp://***@cam/live"},
        {"'/' in the password, in a message", "cannot open rtsp://u:p/w@h/s: refused",
         "cannot open rtsp://***@h/s: refused"},
        {"user and '@' in the path", "rtsp://admin@cam/stream@main", "rtsp://***@cam/stream@main"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UriMask::hideCredentials(c.text), c.expected) << c.what;
    }
}

TEST(UriMask, MaskedTextsStayMasked) {
    const std::string once = UriMask::hideCredentials("rtsp://user:pass@host/x");
    EXPECT_EQ(UriMask::hideCredentials(once), once);
}

}  // namespace

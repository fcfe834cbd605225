/*
 * Tests an incremental HTTP head reader that is handed the whole buffer received so far on each
 * advance() call. It answers Incomplete, Complete or Refused, with a refusal status, the sizes of
 * head and body, and the head to forward. Every table case is read twice, once in a single call
 * and once as a prefix that grows one byte per call, and the two readings must agree on every
 * field. After a Complete, the caller erases headBytes() plus bodyBytes() from its buffer and
 * calls reset() before reading a pipelined next request.
 */
#include "src/http/HttpHeadReader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using ek::HttpHeadReader;
using State = HttpHeadReader::State;

// Everything the reader reports, gathered in one place so that the whole and trickled readings can
// be compared field by field.
struct Outcome {
    State state = State::Incomplete;
    int status = 0;
    size_t headBytes = 0;
    size_t bodyBytes = 0;
    std::string forwarded;
};

Outcome outcomeOf(const HttpHeadReader& reader) {
    // The brace list follows the order of Outcome's fields, so adding a field to one means adding
    // it to the other at the same position.
    return {reader.state(), reader.refusalStatus(), reader.headBytes(), reader.bodyBytes(),
            reader.forwardedHead()};
}

Outcome readWhole(const std::string& input) {
    HttpHeadReader reader;
    // A single call with every byte at once.
    reader.advance(input);
    return outcomeOf(reader);
}

// As bytes trickle in: the buffer grows by one byte per call.
Outcome readByteByByte(const std::string& input) {
    HttpHeadReader reader;
    // The loop stops at the first state other than Incomplete, so the reader never sees bytes
    // after it has decided. For empty input the loop never runs and the default Incomplete state
    // is reported. For "GET" the calls see "G", then "GE", then "GET": the whole prefix each time,
    // not only the new byte.
    for (size_t n = 1; n <= input.size() && reader.state() == State::Incomplete; ++n) {
        reader.advance(std::string_view(input).substr(0, n));
    }
    return outcomeOf(reader);
}

std::string headerLines(size_t count) {
    // Distinct names, for example count 2 gives "X-Line-0: v\r\nX-Line-1: v\r\n", so no line
    // repeats another.
    std::string lines;
    for (size_t i = 0; i < count; ++i) {
        lines += "X-Line-" + std::to_string(i) + ": v\r\n";
    }
    return lines;
}

struct HeadCase {
    std::string name;
    std::string input;
    State state;
    // status, bodyBytes and forwarded keep their defaults unless a case sets them, and an empty
    // forwarded skips that check.
    int status = 0;                          // when Refused
    size_t bodyBytes = 0;                    // when Complete
    std::optional<std::string> forwarded{};  // when Complete and checked
};

const std::string kGet = "GET /api/ping HTTP/1.1\r\n";

std::vector<HeadCase> headCases() {
    // 20000 bytes passes both the line limit and the head limit without ever ending a line.
    const std::string huge(20000, 'a');
    // The forwarded heads show how the reader rewrites a head. Content-Length: 0 is added when the
    // head has none. Bare LF becomes CRLF. Leading blank lines are dropped. Expect is removed.
    // Header names and values such as "005" are kept as they were sent. A repeated equal
    // Content-Length is accepted, while differing values are refused with 400.
    return {
        {"plain GET", kGet + "Host: a\r\n\r\n", State::Complete, 0, 0,
         kGet + "Host: a\r\nContent-Length: 0\r\n\r\n"},
        {"bare LF line ends", "GET / HTTP/1.0\nHost: a\n\n", State::Complete, 0, 0,
         "GET / HTTP/1.0\r\nHost: a\r\nContent-Length: 0\r\n\r\n"},
        {"blank lines before the request line", "\r\n\r\n" + kGet + "\r\n", State::Complete, 0, 0,
         kGet + "Content-Length: 0\r\n\r\n"},
        {"POST without a length (curl -X POST)",
         "POST /api/inference?enabled=false HTTP/1.1\r\nAccept: */*\r\n\r\n", State::Complete, 0, 0,
         "POST /api/inference?enabled=false HTTP/1.1\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n"},
        {"POST with a body", "POST /t HTTP/1.1\r\ncontent-length: 005\r\n\r\n", State::Complete, 0, 5,
         "POST /t HTTP/1.1\r\ncontent-length: 005\r\n\r\n"},
        {"same length twice", "POST /t HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
         State::Complete, 0, 3},
        {"body at the limit", "POST /t HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n", State::Complete, 0,
         1048576},
        {"Expect is answered, not forwarded",
         "POST /t HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", State::Complete, 0, 2,
         "POST /t HTTP/1.1\r\nContent-Length: 2\r\n\r\n"},
        {"100 header lines", kGet + headerLines(100) + "\r\n", State::Complete},
        {"head not ended", kGet + "Host: a\r\n", State::Incomplete},
        {"nothing yet", "", State::Incomplete},

        {"101 header lines", kGet + headerLines(101) + "\r\n", State::Refused, 431},
        {"header lines that never end", kGet + headerLines(2000), State::Refused, 431},
        {"blank lines that never end", std::string(40000, '\n'), State::Refused, 431},
        {"one endless header line", kGet + "X: " + huge, State::Refused, 431},
        {"a header line over 8 KiB", kGet + "X: " + std::string(8200, 'a') + "\r\n\r\n", State::Refused, 431},
        {"an endless request line", "GET /" + huge, State::Refused, 414},
        {"a request line over 8 KiB", "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", State::Refused,
         414},
        {"chunked body", "POST /t HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", State::Refused, 411},
        {"any transfer coding", "POST /t HTTP/1.1\r\ntransfer-encoding: identity\r\n\r\n", State::Refused,
         411},
        {"body over the limit", "POST /t HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", State::Refused, 413},
        {"length past 64 bits", "POST /t HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         State::Refused, 413},
        {"length with letters", "POST /t HTTP/1.1\r\nContent-Length: 5a\r\n\r\n", State::Refused, 400},
        {"negative length", "POST /t HTTP/1.1\r\nContent-Length: -1\r\n\r\n", State::Refused, 400},
        {"empty length", "POST /t HTTP/1.1\r\nContent-Length:  \r\n\r\n", State::Refused, 400},
        {"conflicting lengths", "POST /t HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
         State::Refused, 400},
        {"folded header line", kGet + "X: a\r\n  b\r\n\r\n", State::Refused, 400},
        {"space before the colon", kGet + "Content-Length : 5\r\n\r\n", State::Refused, 400},
        {"no field name", kGet + ": a\r\n\r\n", State::Refused, 400},
        {"no colon", kGet + "Host a\r\n\r\n", State::Refused, 400},
        {"control character in a value",
         kGet + "X: a\x01"
                "b\r\n\r\n",
         State::Refused, 400},
        {"NUL in a value", kGet + std::string("X: a\0b\r\n\r\n", 9), State::Refused, 400},
        {"bare CR in a value", kGet + "X: a\rb\r\n\r\n", State::Refused, 400},
        {"two-part request line", "GET /\r\n\r\n", State::Refused, 400},
        {"double space in the request line", "GET  / HTTP/1.1\r\n\r\n", State::Refused, 400},
        {"tab in the method", "G\tET / HTTP/1.1\r\n\r\n", State::Refused, 400},
        {"not HTTP", "GET / FTP/1.0\r\n\r\n", State::Refused, 400},
        {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", State::Refused, 505},
    };
}

TEST(HttpHeadReaderTest, ChecksAndForwardsHeadsWhetherWholeOrByteByByte) {
    for (const auto& c : headCases()) {
        SCOPED_TRACE(c.name);
        const Outcome whole = readWhole(c.input);
        EXPECT_EQ(whole.state, c.state);
        if (c.state == State::Refused) {
            EXPECT_EQ(whole.status, c.status);
            EXPECT_EQ(whole.forwarded, "");
        }
        if (c.state == State::Complete) {
            EXPECT_EQ(whole.bodyBytes, c.bodyBytes);
            // Every Complete case ends exactly at its blank line and carries no body bytes, so the
            // head is the whole input.
            EXPECT_EQ(whole.headBytes, c.input.size());
            if (c.forwarded) {
                EXPECT_EQ(whole.forwarded, *c.forwarded);
            }
        }
        // Growing the buffer one byte at a time must not change any result, including the refusal
        // status and the forwarded head.
        const Outcome trickled = readByteByByte(c.input);
        EXPECT_EQ(trickled.state, whole.state);
        EXPECT_EQ(trickled.status, whole.status);
        EXPECT_EQ(trickled.headBytes, whole.headBytes);
        EXPECT_EQ(trickled.bodyBytes, whole.bodyBytes);
        EXPECT_EQ(trickled.forwarded, whole.forwarded);
    }
}

TEST(HttpHeadReaderTest, RefusesAnOverlongHeadBeforeItsEndArrives) {
    // The reader must refuse as soon as the limit is passed, not when the head ends.
    HttpHeadReader reader;
    std::string buffer = kGet;
    size_t fed = 0;
    // The 1 MiB cap ends the loop if the reader never refuses, so the test cannot hang. Each round
    // adds one 19-byte pad line.
    while (reader.advance(buffer) == State::Incomplete && fed < 1024 * 1024) {
        buffer += "X-Pad: 0123456789\r\n";
        fed = buffer.size();
    }
    EXPECT_EQ(reader.state(), State::Refused);
    // The buffer may pass maxHeadBytes only by the pad line that crossed it, within 64 bytes. A
    // reader that waited for the end of the head would have let the buffer grow to the cap.
    EXPECT_LE(buffer.size(), reader.limits().maxHeadBytes + 64);
    EXPECT_EQ(reader.refusalStatus(), 431);
}

TEST(HttpHeadReaderTest, ReasonsNameTheLine) {
    HttpHeadReader reader;
    reader.advance(kGet + "Host: a\r\nBad Name: x\r\n\r\n");
    EXPECT_EQ(reader.refusalReason(), "header line 2: malformed field name");
    // Small limits, so that the line count and the body size are each passed with little input.
    HttpHeadReader small(
        {.maxHeadBytes = 1024, .maxLineBytes = 512, .maxHeaderLines = 3, .maxBodyBytes = 10});
    // Four lines against a limit of 3 are refused even though the head has no blank line yet.
    small.advance(kGet + headerLines(4));
    EXPECT_EQ(small.refusalReason(), "more than 3 header lines");
    // reset() keeps the limits given at construction: the 10-byte body limit still holds below.
    small.reset();
    // 11 bytes against the 10-byte limit.
    small.advance("POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n");
    EXPECT_EQ(small.refusalReason(), "request body over 10 bytes");
}

TEST(HttpHeadReaderTest, ResetReadsThePipelinedNextRequest) {
    // A POST with the 2-byte body "hi", a complete GET /b, and the start of a GET /c that has not
    // ended.
    std::string buffer = "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhiGET /b HTTP/1.1\r\n\r\nGET /c";
    HttpHeadReader reader;
    ASSERT_EQ(reader.advance(buffer), State::Complete);
    // Removing the head and its body leaves the buffer starting at "GET /b".
    buffer.erase(0, reader.headBytes() + reader.bodyBytes());
    reader.reset();
    ASSERT_EQ(reader.advance(buffer), State::Complete);
    EXPECT_EQ(reader.forwardedHead(), "GET /b HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    // GET /b has no body, so only its head is removed.
    buffer.erase(0, reader.headBytes());
    reader.reset();
    // "GET /c" alone is a request line without an ending, so the reader waits for more.
    EXPECT_EQ(reader.advance(buffer), State::Incomplete);
}

}  // namespace

#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>

// A join (or another call that blocks until threads end) with a bound, so that a test whose
// threads do not end fails instead of hanging:
//
//   EXPECT_TRUE(endsWithin(30s, [&] { ctx.join(); }, ctx.terminate, what)) << what;
//
// `call` runs on a thread of its own and is waited for at most `limit`; true when it ended by then.
// Otherwise `unblock` is called, which must end what `call` waits for (stop the context, poison a
// queue), the call is waited for once more as long, and the result is false: the caller fails its
// test. A call that does not end even then would hang the test binary, so the process ends at once
// with `what` on stderr. Like Polling.h's waitUntil, `limit` only ends a wait a failing test would
// never see end.
inline bool endsWithin(std::chrono::seconds limit, const std::function<void()>& call,
                       const std::function<void()>& unblock, const std::string& what) {
    auto ended = std::async(std::launch::async, call);
    if (ended.wait_for(limit) == std::future_status::ready) {
        ended.get();
        return true;
    }
    std::fprintf(stderr, "endsWithin: not ended within %lld s (%s); unblocking\n",
                 static_cast<long long>(limit.count()), what.c_str());
    unblock();
    if (ended.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "FATAL: %s, not even after it was unblocked; the test binary ends here\n",
                     what.c_str());
        std::fflush(stderr);
        std::quick_exit(EXIT_FAILURE);
    }
    ended.get();
    return false;
}

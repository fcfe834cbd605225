/*
 * Keeps lock-free counters of trigger intake and builds the status document's "triggers" object
 * from them. onReceived is called once per incoming trigger and records the first and latest
 * times; json() reads every counter and turns them into accepted, dropped and per-reason figures.
 */
#include "src/TriggerStatistics.h"

#include <string>

#include "qo_common/utils/CommonUtils.h"

namespace ek {
namespace {

std::string timeText(int64_t ms) {
    // A stored 0 means no trigger yet and is shown as an empty string, not as a time at the epoch.
    return ms == 0 ? std::string() : CommonUtils::format(ms, "%Y-%m-%dT%H:%M:%S.%ms%z");
}

}  // namespace

void TriggerStatistics::onReceived() {
    const int64_t now = CommonUtils::getTs();
    ++received;
    int64_t none = 0;
    // Only the first trigger stores its time: the exchange succeeds only while the value is still
    // 0.
    firstTriggerTs.compare_exchange_strong(none, now);
    lastTriggerTs = now;
}

nlohmann::json TriggerStatistics::json() const {
    const int64_t noCameras = droppedNoCameras.load();
    // Read before "accepted": a duplicate or a drop at the stop is counted after its launch was,
    // so the difference below never goes negative.
    const int64_t duplicate = droppedDuplicate.load();
    const int64_t atStop = droppedAtStop.load();
    const int64_t launched = accepted.load();
    const int64_t overflow = droppedQueueOverflow.load();
    const int64_t threadLimit = droppedThreadLimit.load();
    const int64_t noBuilder = droppedNoBuilder.load();
    // With 10 launched, 2 duplicates and 1 dropped at the stop, "accepted" is 10 - 2 - 1 = 7 and
    // "dropped" counts those 3 along with the other reasons.
    return {
        {"firstTrigger", timeText(firstTriggerTs.load())},
        {"lastTrigger", timeText(lastTriggerTs.load())},
        {"currentTime", timeText(CommonUtils::getTs())},
        {"received", received.load()},
        {"accepted", launched - duplicate - atStop},
        {"dropped", noCameras + duplicate + overflow + threadLimit + noBuilder + atStop},
        {"droppedByReason",
         {{"noOnlineCameras", noCameras},
          {"duplicate", duplicate},
          {"queueOverflow", overflow},
          {"threadLimit", threadLimit},
          {"builderNotFound", noBuilder},
          {"atStop", atStop}}},
    };
}

}  // namespace ek

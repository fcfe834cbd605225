/*
 * Reads a poster's configuration, opens its on-disk spool and starts the delivery that sends
 * spooled requests over HTTP. post encodes an event into a ready request, either a JSON body or a
 * multipart body, appends it to the spool and then wakes the delivery; the sending itself happens
 * in the delivery, not in post. One Counters instance is shared by the poster and the delivery,
 * and statistics reports it together with the spool's size and the age of its oldest request.
 * After stop, post still spools but wakes nothing.
 */
#include "qo_common/event_poster/QEVAEventPoster.h"

#include <curl/curl.h>
#include <sys/statvfs.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "platform/event_poster/EventSpool.h"
#include "platform/event_poster/QEVAEventEncoder.h"
#include "platform/event_poster/QEVAHttpClient.h"
#include "platform/event_poster/SpoolDelivery.h"
#include "qo_common/logger/log.h"
#include "qo_common/utils/CommonUtils.h"
#include "qo_common/utils/ConfigReader.h"

using nlohmann::json;

// Deriving from the delivery's counter set lets one instance be handed to SpoolDelivery and still
// be read here for statistics.
struct QEVAEventPoster::Counters : SpoolDelivery::Counters {};

namespace {

// Only the five listed protocol numbers are accepted, with Latest's number as the default; any
// other value goes to keys.fail with the accepted list.
ek::Protocols protocolOf(const ek::ConfigReader& keys) {
    const auto value = keys.integer<int>("protocolVersion", static_cast<int>(ek::Protocols::Latest));
    for (auto p : {ek::Protocols::Version1_3, ek::Protocols::Version1_4, ek::Protocols::Version1_5,
                   ek::Protocols::Version2_3, ek::Protocols::Version2_4}) {
        if (static_cast<int>(p) == value) {
            return p;
        }
    }
    keys.fail("protocolVersion",
              ek::ConfigReader::expected("103, 104, 105, 203 or 204", *keys.find("protocolVersion")));
}

constexpr uint64_t kMiB = 1024 * 1024;

// Free bytes of the file system that holds `directory`, or nothing when it cannot be asked.
std::optional<uint64_t> freeBytesOf(const std::string& directory) {
    // f_bavail counts blocks free to unprivileged processes, so the result is what the spool can
    // use; for example, 1000 blocks of 4096 bytes give 4,096,000.
    struct statvfs fs {};
    if (::statvfs(directory.c_str(), &fs) != 0) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

}  // namespace

std::string QEVAEventPoster::spoolPathOf(const json& poster) {
    const auto keys = ek::ConfigReader::objectAt(poster, "");
    return keys.text("spoolPath", "spool/" + keys.text("name", "") + "/", ek::ConfigReader::NonEmpty);
}

// If curl_global_init fails, the throw leaves the once_flag unset, so a later call tries again.
void QEVAEventPoster::globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("libcurl: curl_global_init failed");
        }
    });
}

// The order matters: the spool is indexed before the counters exist, its start drops are counted
// after, and the client and delivery come last, so the delivery starts over an already indexed
// spool.
QEVAEventPoster::QEVAEventPoster(const json& poster, RetryPause pause) {
    const auto keys = ek::ConfigReader::objectAt(poster, "");
    name = keys.text("name", "");
    url = keys.requiredText("url", ek::ConfigReader::NonEmpty);
    protocolVersion = protocolOf(keys);
    postImages = keys.boolean("postImages", postImages);
    separatedImages = keys.boolean("separatedImages", separatedImages);
    sendData = keys.boolean("sendData", sendData);
    postTriggers = keys.boolean("postTriggers", postTriggers);
    frameFormat = keys.choice("frameFormat", frameFormat, {"jpeg", "none"});
    plateFormat = keys.choice("plateFormat", plateFormat, {"jpeg", "none"});
    resizeEnabled = keys.boolean("resizeEnabled", resizeEnabled);
    imgWidth = keys.integer<int>("imageWidth", imgWidth, 1, 65535);
    resizeConfidence = keys.number<float>("resizeConfidence", resizeConfidence);
    lprJPEGQuality = keys.integer<int>("lprJPEGQuality", lprJPEGQuality, 1, 100);
    ovJPEGQuality = keys.integer<int>("ovJPEGQuality", ovJPEGQuality, 1, 100);
    plateJPEGQuality = keys.integer<int>("plateJPEGQuality", plateJPEGQuality, 1, 100);
    connectTimeoutMs = keys.integer<long>("connectTimeoutMs", connectTimeoutMs, 1, 3600000);
    timeoutMs = keys.integer<long>("timeoutMs", timeoutMs, 1, 3600000);
    spoolPath = spoolPathOf(poster);
    spoolMaxMB = keys.integer<int64_t>("spoolMaxMB", spoolMaxMB, 1, 1000000);
    try {
        // Any failure to make, read or lock the spool is reported as a configuration error of
        // "spoolPath". Even the largest allowed bound, 1,000,000 MiB, fits in uint64_t once
        // multiplied by kMiB.
        spool_ = std::make_unique<EventSpool>(spoolPath, static_cast<uint64_t>(spoolMaxMB) * kMiB);
    } catch (const std::exception& e) {
        keys.fail("spoolPath", e.what());
    }
    counters_ = std::make_unique<Counters>();
    for (const auto& drop : spool_->takeDropped()) {
        ++counters_->dropped;
        SpoolDelivery::logDrop(name, drop);
    }
    warnWhenTheDiskIsSmaller();
    if (const size_t waiting = spool_->count(); waiting > 0) {
        ILog::Info("EventPoster %s: %lu events of an earlier run in spool %s, delivered first", name.c_str(),
                   static_cast<unsigned long>(waiting), spoolPath.c_str());
    }
    client_ = std::make_unique<QEVAHttpClient>(connectTimeoutMs, timeoutMs);
    delivery_ = std::make_unique<SpoolDelivery>(name, *spool_, *client_, *counters_,
                                                SpoolDelivery::Backoff{pause.firstMs, pause.maxMs}, url);
}

QEVAEventPoster::~QEVAEventPoster() {
    stop();
}

// The delivery holds a reference to the client, so it is stopped and released first. The mutex
// keeps post's wake from racing this reset, and a second call finds delivery_ empty and does
// nothing.
void QEVAEventPoster::stop() {
    std::lock_guard<std::mutex> guard(stopMutex_);
    if (delivery_) {
        delivery_->stop();
        delivery_.reset();
        // Closes the kept-alive connection now rather than when the last owner lets go.
        client_.reset();
    }
}

// The bound then promises room the disk does not have: there the oldest events give way first.
void QEVAEventPoster::warnWhenTheDiskIsSmaller() const {
    // The spool's own bytes count as room because they already lie within the bound. For example,
    // a 100 MiB bound, 60 MiB free and 30 MiB spooled give 100 > 90, which warns of 90 MB.
    const auto free = freeBytesOf(spoolPath);
    const uint64_t bound = static_cast<uint64_t>(spoolMaxMB) * kMiB;
    if (free && bound > *free + spool_->bytes()) {
        ILog::Warning(
            "EventPoster %s: \"spoolMaxMB\" %ld is more than the %lu MB free for spool %s; on a full disk "
            "the "
            "oldest events are dropped first",
            name.c_str(), static_cast<long>(spoolMaxMB),
            static_cast<unsigned long>((*free + spool_->bytes()) / kMiB), spoolPath.c_str());
    }
}

// A request that could not be spooled is counted as dropped once here. Requests evicted during
// that append were already counted in spool.
void QEVAEventPoster::post(const QEVAEvent& event) {
    try {
        spool(event);
    } catch (...) {
        ++counters_->dropped;  // not spooled: the caller logs why
        throw;
    }
    std::lock_guard<std::mutex> guard(stopMutex_);
    if (delivery_) {
        delivery_->wake();
    }
}

void QEVAEventPoster::spool(const QEVAEvent& event) {
    EncodedEvent encoded = QEVAEventEncoder(*this).encode(event);
    SpooledRequest request;
    request.url = url;
    request.guid = event.guid;
    request.lane = event.laneName;
    // The plate is the first recognition's number, or a placeholder when there is none.
    request.plate = event.evts.empty() || !event.evts.front() ? "<no recognition>" : event.evts.front()->num;
    request.spooledAt = CommonUtils::getTs();
    // Texts from cameras and triggers may hold bytes that are not UTF-8; they must not stop the post.
    std::string document = encoded.document.dump(-1, ' ', false, json::error_handler_t::replace);
    // In multipart form, the event document is the first part, named "event", followed by the
    // encoder's parts in their order.
    if (!separatedImages) {
        request.contentType = "application/json";
        request.body = std::move(document);
    } else {
        std::vector<HttpPart> parts;
        parts.reserve(encoded.parts.size() + 1);
        parts.push_back({"event", "", "application/json", std::move(document)});
        for (auto& p : encoded.parts) {
            parts.push_back(std::move(p));
        }
        std::tie(request.body, request.contentType) = QEVAHttpClient::multipart(parts);
    }
    const EventSpool::Appended appended = spool_->append(request);
    for (const auto& drop : appended.drops) {
        ++counters_->dropped;
        SpoolDelivery::logDrop(name, drop);
    }
    if (!appended.error.empty()) {
        throw std::runtime_error(appended.error);
    }
    // A request larger than the whole bound leaves spooled false with no error. It already appears
    // among the drops and has been counted there.
    if (appended.spooled) {
        ++counters_->spooled;
    }
}

json QEVAEventPoster::statistics() const {
    const auto oldest = spool_->oldest();
    return {{"spooled", counters_->spooled.load()},
            {"delivered", counters_->delivered.load()},
            {"retried", counters_->retried.load()},
            {"refused", counters_->refused.load()},
            {"dropped", counters_->dropped.load()},
            {"spoolEvents", spool_->count()},
            {"spoolBytes", spool_->bytes()},
            {"oldestAgeMs", oldest ? std::max<int64_t>(0, CommonUtils::getTs() - oldest->spooledAt) : 0}};
}

void QEVAEventPoster::countDropped() {
    ++counters_->dropped;
}

size_t QEVAEventPoster::spooledEvents() const {
    return spool_->count();
}

// nlohmann::json keeps object keys sorted, so the line reads in key order, for example "delivered
// = 3, dropped = 0, oldestAgeMs = 0, ...".
std::string QEVAEventPoster::statisticsLine() const {
    const json s = statistics();
    std::string line;
    for (const auto& [key, value] : s.items()) {
        line += (line.empty() ? "" : ", ") + key + " = " + value.dump();
    }
    return line;
}

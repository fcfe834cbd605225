/*
 * Builds the configured sinks, then formats each message once and hands the line to every sink
 * while holding `mutexMessage`, so every sink gets lines from different threads in the same order.
 * `end` closes the sinks once under the same lock and reports the lines lost on the way to the
 * server. `file_` and `server_` point into `sinks_`, which owns the sinks.
 */
#include "Logger.h"

#include <arpa/inet.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "FileSink.h"
#include "HttpSink.h"
#include "StderrSink.h"
#include "UdpSink.h"
#include "qo_common/utils/JsonBrief.h"

Logger::Logger(const Options& options) : level_(options.level), sender_(options.sender) {
    if (options.port < 0 || options.port > 65535) {
        // Checked before any sink is made, so a bad port throws with no file opened and no thread
        // started.
        throw std::invalid_argument("Log server port out of range: " + std::to_string(options.port));
    }
    if (options.file) {
        sinks_.push_back(std::make_unique<FileSink>(options.filePath));
        file_ = sinks_.back().get();
    }
    // An empty ip or port 0 turns the log server off rather than being an error.
    if (!options.ip.empty() && options.port != 0) {
        in_addr address{};
        // `inet_pton` returns 1 only for IPv4 text in dotted form, so a host name is refused here
        // instead of being looked up.
        if (inet_pton(AF_INET, options.ip.c_str(), &address) != 1) {
            throw std::runtime_error("Log server address is not an IPv4 address: '" +
                                     ek::briefText(options.ip) + "'");
        }
        if (options.http) {
            sinks_.push_back(std::make_unique<HttpSink>(options.ip, options.port));
        } else {
            sinks_.push_back(std::make_unique<UdpSink>(options.ip, options.port));
        }
        server_ = sinks_.back().get();
        serverAddress_ = options.ip + ":" + std::to_string(options.port);
    }
    // Standard error is added only here, so every logger has at least one sink.
    if (sinks_.empty()) {
        sinks_.push_back(std::make_unique<StderrSink>());
    }
}

Logger::~Logger() {
    end();
}

void Logger::end() {
    std::lock_guard<std::mutex> lock(mutexMessage);
    // A second call, such as the destructor after `Log::End`, returns without closing again.
    if (ended_) {
        return;
    }
    ended_ = true;
    for (auto& sink : sinks_) {
        sink->close();
    }
    // Reported after the sinks close, so the lines that closing gave up are included.
    reportLostLines();
}

void Logger::reportLostLines() {
    const uint64_t lost = server_ != nullptr ? server_->failures() : 0;
    if (lost == 0) {
        return;
    }
    try {
        const std::string text =
            line(std::to_string(lost) + " log lines were not sent to the log server " + serverAddress_,
                 LevelWarning);
        // When the file sink refuses the line too, standard error takes it.
        if (file_ == nullptr || !file_->write(text)) {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
    } catch (const std::exception& e) {
        // Building the line failed, so a plain fprintf that builds no std::string still reports
        // the count.
        std::fprintf(stderr, "%llu log lines were not sent to the log server (%s)\n",
                     static_cast<unsigned long long>(lost), e.what());
    }
}

const char* Logger::levelName(int level) {
    switch (level) {
        case LevelError:
            return "Error";
        case LevelWarning:
            return "Warning";
        case LevelInfo:
            return "Info";
        case LevelDebug:
            return "Debug";
        default:
            return "Level?";
    }
}

std::string Logger::line(const std::string& message, int level) const {
    return GetCurTimeString() + " [" + levelName(level) + "] " + sender_ + ": " + message;
}

bool Logger::SendLog(const std::string& message, int level, int /*reserved*/) {
    if (level > level_) {
        // A filtered message is not a failure, so the answer is true.
        return true;
    }
    try {
        // Formatted before the lock is taken, so building the line does not hold up other threads.
        const std::string text = line(message, level);
        std::lock_guard<std::mutex> lock(mutexMessage);
        bool delivered = true;
        for (auto& sink : sinks_) {
            // `write` comes before `&&`, so every sink gets the line even after one has failed.
            delivered = sink->write(text) && delivered;
        }
        return delivered;
    } catch (const std::exception&) {
        // Out of memory or a clock that cannot be read: the message is lost, and counted.
        ++failedFormatting_;
        return false;
    }
}

void Logger::PostMessage() {
    for (auto& sink : sinks_) {
        // Flushes without `mutexMessage`, so other threads can go on logging while it waits.
        sink->flush();
    }
}

uint64_t Logger::failedSends() const {
    // Adds the lines lost in formatting to each sink's own count. These are atomics, so they are
    // read without the lock.
    uint64_t total = failedFormatting_.load();
    for (const auto& sink : sinks_) {
        total += sink->failures();
    }
    return total;
}

/*
 * Runs an HTTP server on a thread of its own that accepts a POST on any path, counts it, and then
 * either answers as the chosen failure mode says or validates the event and stores it. The
 * constructor binds the port, start() runs the loop and returns once it serves, and stop() frees
 * held requests before it stops and joins the thread. The counters are atomics that other threads
 * read. holdMutex_, released_ and stopping_ together keep hold-mode handlers waiting until stop.
 */
#include "tools/event_sink/EventSink.h"

#include <chrono>
#include <map>
#include <stdexcept>

using nlohmann::json;

// store_ can use options_ because options_ is declared before it in the class, so it is
// constructed first.
EventSink::EventSink(Options options)
    : options_(std::move(options)), store_(options_.folder, options_.summaryOut, options_.clipPrefix) {
    // A body larger than this (64 MiB by default) is turned away by the library before handle
    // runs.
    server_.set_payload_max_length(options_.maxBodyBytes);
    // An idle kept-alive connection holds a server thread, and so the stop, for this long.
    server_.set_keep_alive_timeout(1);
    // Without it an answer written in two parts waits for the client's delayed ACK (tens of ms).
    server_.set_tcp_nodelay(true);
    server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    });
    // With port 0 the library picks a free port and returns it; with a given port a successful
    // bind keeps that port. Either kind of failure leaves port_ at -1 or 0.
    port_ = options_.port == 0 ? server_.bind_to_any_port(options_.host)
                               : (server_.bind_to_port(options_.host, options_.port) ? options_.port : -1);
    if (port_ <= 0) {
        throw std::runtime_error("event_sink: cannot listen on " + options_.host + ":" +
                                 std::to_string(options_.port));
    }
}

EventSink::~EventSink() {
    stop();
}

void EventSink::start() {
    // A second start while the server thread still exists does nothing.
    if (thread_.joinable()) {
        return;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is ignored by the HTTP library until its loop runs, so wait for that moment here.
    while (!server_.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// stopping_ is set under holdMutex_, so a handler about to wait cannot miss the notify. Held
// handlers are freed before the server stops, so the join does not wait on them.
void EventSink::stop() {
    {
        std::lock_guard<std::mutex> guard(holdMutex_);
        stopping_ = true;
    }
    released_.notify_all();
    // A second call, such as the destructor's after an explicit stop, finds no thread and only
    // sets the flag again.
    if (thread_.joinable()) {
        server_.stop();
        thread_.join();
    }
}

void EventSink::answer(httplib::Response& response, int status, const json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

void EventSink::handle(const httplib::Request& request, httplib::Response& response) {
    // Every request is counted first, held ones included; numbers start at 1, so a failFirst of 2
    // fails requests 1 and 2.
    const size_t number = ++received_;
    if (options_.hold) {
        std::unique_lock<std::mutex> lock(holdMutex_);
        released_.wait(lock, [this] { return stopping_; });
        return;
    }
    // fail is checked before refuse, so with both set the answer is 500.
    if (options_.fail || number <= options_.failFirst) {
        ++refused_;
        answer(response, 500, {{"error", "event_sink runs in failure mode"}});
        return;
    }
    if (options_.refuse) {
        ++refused_;
        answer(response, 400, {{"error", "event_sink refuses every event"}});
        return;
    }
    const std::string type = request.get_header_value("Content-Type");
    const bool multipart = request.is_multipart_form_data();
    // A prefix match, so "application/json; charset=utf-8" is accepted too.
    if (!multipart && type.rfind("application/json", 0) != 0) {
        ++refused_;
        answer(response, 415,
               {{"error",
                 "Content-Type must be application/json or multipart/form-data, not \"" + type + "\""}});
        return;
    }
    try {
        std::string text = request.body;
        std::map<std::string, std::string> parts;
        if (multipart) {
            // The "event" part is required, and every other part must be a JPEG with a name used
            // only once.
            if (!request.has_file("event")) {
                throw ValidationError("the multipart request has no part named \"event\"");
            }
            text = request.get_file_value("event").content;
            for (const auto& [name, part] : request.files) {
                if (name == "event") {
                    continue;
                }
                if (part.content_type != "image/jpeg") {
                    throw ValidationError("part " + name + ": Content-Type must be image/jpeg, not \"" +
                                          part.content_type + "\"");
                }
                if (!parts.emplace(name, part.content).second) {
                    throw ValidationError("part " + name + " appears twice");
                }
            }
        }
        json event;
        try {
            event = json::parse(text);
        } catch (const json::parse_error& e) {
            throw ValidationError(std::string("the event document is not JSON: ") + e.what());
        }
        // The validator gets the image parts only for multipart requests and null for inline ones;
        // the images it returns go to the store.
        auto images = validator_.validate(event, multipart ? &parts : nullptr);
        // The guid is read before store() takes over the event.
        std::string guid = event.at("guid").get<std::string>();
        store_.store(std::move(event), images, multipart);
        ++stored_;
        answer(response, 200, {{"result", "stored"}, {"guid", guid}});
    } catch (const ValidationError& e) {
        ++refused_;
        if (options_.summaryOut != nullptr) {
            std::fprintf(options_.summaryOut, "refused: %s\n", e.what());
            std::fflush(options_.summaryOut);
        }
        answer(response, 400, {{"error", e.what()}});
    }
}

#include "platform/utils/CurlTransfer.h"

#include "platform/utils/CurlRequestWatch.h"

namespace curl {
namespace {

// `easy` belongs to `multi` for the scope of one transfer.
class Attached {
  public:
    Attached(CURLM* multi, CURL* easy)
        : multi_(multi), easy_(easy), code_(curl_multi_add_handle(multi, easy)) {}
    ~Attached() {
        if (code_ == CURLM_OK) {
            curl_multi_remove_handle(multi_, easy_);
        }
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
    CURLMcode code() const { return code_; }

  private:
    CURLM* multi_;
    CURL* easy_;
    CURLMcode code_;
};

// One step of the transfer without waiting: true once `easy` has ended (its result in `end`), or
// when libcurl failed (`end.how` MultiFailed).
bool step(CURLM* multi, CURL* easy, TransferEnd& end) {
    int running = 0;
    if (const CURLMcode m = curl_multi_perform(multi, &running); m != CURLM_OK) {
        end.how = TransferEnd::How::MultiFailed;
        end.multiCode = m;
        return true;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
            end.code = message->data.result;
            done = true;
        }
    }
    return done;
}

}  // namespace

TransferEnd runTransfer(CURLM* multi, CURL* easy, const std::function<bool()>& stop, int pollMs) {
    TransferEnd end;
    // Set up before `easy` joins `multi` and cleared only after it has left.
    const CurlRequestWatch request(easy);
    const Attached transfer(multi, easy);
    if (transfer.code() != CURLM_OK) {
        end.how = TransferEnd::How::NotAdded;
        end.multiCode = transfer.code();
        return end;
    }
    if (stop && stop()) {
        end.how = TransferEnd::How::Stopped;
        return end;
    }
    for (;;) {
        if (step(multi, easy, end)) {
            return end;
        }
        if (const CURLMcode m = curl_multi_poll(multi, nullptr, 0, pollMs, nullptr); m != CURLM_OK) {
            end.how = TransferEnd::How::MultiFailed;
            end.multiCode = m;
            return end;
        }
        if (stop && stop()) {
            // An answer already on the socket counts: the server has taken the request. A step
            // also writes, so it is taken only when nothing of the request is left to write.
            if (!request.leftWhole() || !step(multi, easy, end)) {
                end.how = TransferEnd::How::Stopped;
            }
            return end;
        }
    }
}

}  // namespace curl

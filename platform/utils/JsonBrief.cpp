/*
 * briefJson renders a JSON value as a short one-line preview: its type name, then text from
 * BriefWriter, which stops adding members once its output passes the budget and collapses
 * containers nested three deep, cut at last to maxChars on a UTF-8 boundary. briefText copies text
 * one character at a time, turning malformed UTF-8 bytes and control characters into '?', and ends
 * with "..." before a character would go past maxChars input bytes.
 */
#include "qo_common/utils/JsonBrief.h"

#include <algorithm>
#include <string_view>

namespace ek {
namespace {

// The top value is level 0, so containers at levels 0 to 2 show their members and deeper ones
// print as "{...}" or "[...]".
constexpr int kMaxLevels = 3;

using nlohmann::json;

// A string as JSON text, its content first cut to `limit` bytes so that a huge string is never
// copied whole.
std::string quoted(std::string_view text, size_t limit) {
    const bool cut = text.size() > limit;
    const json value = std::string(cut ? text.substr(0, limit) : text);
    // The replace handler turns invalid UTF-8, including a sequence split by the cut, into U+FFFD
    // instead of throwing.
    std::string out = value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (cut) {
        // Puts the ellipsis inside the closing quote: "abcdef" with limit 3 gives "abc...".
        out.insert(out.size() - 1, "...");
    }
    return out;
}

class BriefWriter {
  public:
    explicit BriefWriter(size_t budget) : budget_(budget) {}

    void write(const json& value, int level) {
        // Once the output has passed the budget nothing more is added; it may overshoot by the
        // last piece written, which truncated removes later.
        if (full()) {
            return;
        }
        switch (value.type()) {
            case json::value_t::object:
                writeObject(value, level);
                break;
            case json::value_t::array:
                writeArray(value, level);
                break;
            case json::value_t::string:
                // A string may use the whole budget, so one long string can fill the output by
                // itself.
                out_ += quoted(value.get_ref<const std::string&>(), budget_);
                break;
            case json::value_t::binary:
                out_ += "<binary>";
                break;
            default:
                // Scalars: their dump neither recurses nor grows.
                out_ += value.dump();
                break;
        }
    }

    std::string take() { return std::move(out_); }

  private:
    // Strictly greater: output exactly at the budget still takes one more piece.
    bool full() const { return out_.size() > budget_; }

    void writeObject(const json& value, int level) {
        if (value.empty()) {
            out_ += "{}";
            return;
        }
        if (level >= kMaxLevels) {
            out_ += "{...}";
            return;
        }
        out_ += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            // Checked before each member, so a container once opened is always closed in the
            // writer's output.
            if (full()) {
                out_ += "...";
                break;
            }
            if (!first) {
                out_ += ',';
            }
            first = false;
            out_ += quoted(it.key(), budget_);
            out_ += ':';
            write(it.value(), level + 1);
        }
        out_ += '}';
    }

    void writeArray(const json& value, int level) {
        if (value.empty()) {
            out_ += "[]";
            return;
        }
        if (level >= kMaxLevels) {
            out_ += "[...]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& element : value) {
            if (full()) {
                out_ += "...";
                break;
            }
            if (!first) {
                out_ += ',';
            }
            first = false;
            write(element, level + 1);
        }
        out_ += ']';
    }

    size_t budget_;
    std::string out_;
};

// Cuts to `maxChars` bytes without splitting a UTF-8 sequence.
std::string truncated(std::string text, size_t maxChars) {
    if (text.size() <= maxChars) {
        return text;
    }
    size_t cut = maxChars;
    // Steps back over continuation bytes (10xxxxxx) so the cut lands before a lead byte: "abé" is
    // 61 62 C3 A9, and maxChars 3 finds A9 at index 3, steps back to 2 and gives "ab...". The
    // result can be three bytes over maxChars.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    text.resize(cut);
    return text + "...";
}

// Length of the well-formed UTF-8 character that `text` starts with, or 0 when it starts with
// none (a stray continuation byte, an overlong form, a surrogate, a cut sequence).
size_t utf8Length(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads text[0], so text must not be empty; briefText calls it only with at least one byte
    // left.
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    // C0 and C1 could only start overlong two-byte forms and F5 to FF start nothing valid, so they
    // leave length 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    }
    if (length == 0 || text.size() < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    // Limits on the second byte: E0 below A0 and F0 below 90 are overlong, ED above 9F encodes a
    // surrogate, F4 above 8F goes past U+10FFFF.
    const bool outOfRange = (lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F) ||
                            (lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F);
    return outOfRange ? 0 : length;
}

// C0, DEL, C1 (U+0080 to U+009F) and the line and paragraph separators U+2028 and U+2029: each can
// end or rewrite a line in a log, a terminal or a viewer.
bool isControl(std::string_view character) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(character[i]); };
    switch (character.size()) {
        case 1:
            return byte(0) < 0x20 || byte(0) == 0x7f;
        case 2:
            // C2 80 to C2 9F encode U+0080 to U+009F.
            return byte(0) == 0xC2 && byte(1) <= 0x9F;
        case 3:
            // E2 80 A8 and E2 80 A9 encode U+2028 and U+2029.
            return byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9);
        default:
            return false;
    }
}

}  // namespace

std::string briefJson(const nlohmann::json& value, size_t maxChars) {
    if (value.is_null()) {
        return "null";
    }
    BriefWriter writer(maxChars);
    writer.write(value, 0);
    // The type name, such as "object", comes before the cut text, so the result can exceed
    // maxChars by the name, a space and "...".
    return std::string(value.type_name()) + " " + truncated(writer.take(), maxChars);
}

std::string briefText(std::string_view text, size_t maxChars) {
    std::string out;
    out.reserve(std::min(text.size(), maxChars) + 3);
    size_t at = 0;
    while (at < text.size()) {
        const std::string_view rest = text.substr(at);
        const size_t length = utf8Length(rest);
        // Each unit of input turns into at most as many output bytes as it took, so the output
        // never grows past the bytes consumed.
        const size_t taken = length == 0 ? 1 : length;  // a stray byte stands alone
        // Stops before a character that would cross maxChars, never splitting it: "abé" with
        // maxChars 3 has at 2 and taken 2, 4 > 3, so it returns "ab...".
        if (at + taken > maxChars) {
            return out + "...";
        }
        if (length == 0 || isControl(rest.substr(0, length))) {
            out += '?';
        } else {
            out += rest.substr(0, length);
        }
        at += taken;
    }
    return out;
}

}  // namespace ek

#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace ek {

// A JSON value as an error message may show it: its type, then a rendering cut to about
// `maxChars` characters, e.g. `string "1"`, `number 1e+300`, `array [[[...]]]...`.
//
// Safe on any value, also an untrusted one: containers are shown at most three levels deep and
// only as far as the budget reaches (the JSON library's dump() recurses once per level and copies
// the whole value), and invalid UTF-8 in strings is replaced. Never throws for a value.
std::string briefJson(const nlohmann::json& value, size_t maxChars = 60);

// A text from outside (a path, a name) as a log line or message may quote it: at most `maxChars`
// bytes of it, cut between two characters, with "..." after it when cut. Each control character
// (C0, DEL, C1, U+2028, U+2029) and each byte that is not well-formed UTF-8 is shown as one '?', so
// that the text can never end a log line and forge the next. Never throws but for memory.
std::string briefText(std::string_view text, size_t maxChars = 200);

}  // namespace ek

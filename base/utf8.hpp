#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at the start of `text`. An invalid or truncated
// sequence decodes as kReplacementChar with width 1, so every byte that is not
// part of a valid UTF-8 sequence counts as one character (as Go does).
struct DecodedRune {
  char32_t rune;
  size_t width;  // 0 only for empty input
};
DecodedRune decodeRune(std::string_view text);

// Number of characters in `text` by the rule of decodeRune.
size_t runeCount(std::string_view text);

void appendUtf8(std::string& out, char32_t rune);

// `text` with every byte that is not part of a valid UTF-8 sequence replaced
// by U+FFFD.
std::string toValidUtf8(std::string_view text);

// `text` padded on the right with spaces to `width` characters; never cut.
std::string padRight(std::string_view text, size_t width);

}  // namespace base

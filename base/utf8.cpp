/*
 * Decodes and encodes UTF-8 by the rule that each byte outside a valid sequence counts as one
 * character. decodeRune is the core, and runeCount, toValidUtf8 and padRight each walk text with
 * it, taking ASCII bytes directly and calling it only on bytes at or above 0x80.
 */
#include "base/utf8.hpp"

namespace base {

DecodedRune decodeRune(std::string_view text) {
  if (text.empty()) return {kReplacementChar, 0};
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  const DecodedRune invalid{kReplacementChar, 1};
  size_t need = 0;
  char32_t rune = 0;
  // Only the byte after the lead has bounds that depend on the lead; later bytes are always 0x80
  // to 0xBF.
  char32_t lower = 0x80;
  char32_t upper = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    rune = b0 & 0x0F;
    // E0 with a second byte below A0 would encode a value under 0x800, which two bytes already
    // cover.
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lower = 0x90;
    // F4 with a second byte above 8F would pass U+10FFFF.
    if (b0 == 0xF4) upper = 0x8F;
  } else {
    // 0x80 to 0xC1, and 0xF5 and up, never start a valid sequence.
    return invalid;
  }
  if (text.size() < need + 1) return invalid;
  for (size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(i);
    const char32_t lo = i == 1 ? lower : 0x80;
    const char32_t hi = i == 1 ? upper : 0xBF;
    if (b < lo || b > hi) return invalid;
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, need + 1};
}

size_t runeCount(std::string_view text) {
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    i += b < 0x80 ? 1 : decodeRune(text.substr(i)).width;
    ++count;
  }
  return count;
}

void appendUtf8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const DecodedRune decoded = decodeRune(text.substr(i));
    // A real U+FFFD in the input decodes with width 3 and is copied as is, so only invalid bytes
    // are replaced.
    if (decoded.rune == kReplacementChar && decoded.width == 1) {
      appendUtf8(out, kReplacementChar);
    } else {
      out.append(text.substr(i, decoded.width));
    }
    i += decoded.width;
  }
  return out;
}

std::string padRight(std::string_view text, size_t width) {
  std::string out(text);
  const size_t count = runeCount(text);
  if (count < width) out.append(width - count, ' ');
  return out;
}

}  // namespace base

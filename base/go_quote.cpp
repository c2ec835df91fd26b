/*
 * Builds Go-style quoted strings by decoding the text one character at a time with decodeRune and
 * escaping each character through a shared helper. The helper picks one form per character: a
 * backslash before the quote sign or a backslash, the character itself when the table check counts
 * it printable, a named escape, or a hexadecimal escape sized to the value. goQuoteBack scans the
 * whole text first and hands it to goQuote when backquotes cannot hold it.
 */
#include "base/go_quote.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.hpp"

namespace base {
namespace {

// Ranges of characters that are not printable beyond ASCII: controls, format
// characters, separators other than the ASCII space, private use,
// non-characters and the unassigned planes.
constexpr std::array<std::pair<char32_t, char32_t>, 29> kNotPrintable{{
    {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2},
    {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},
    {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF},
    {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0xE00FF}, {0xE01F0, 0x10FFFF},
}};

// Emits exactly `digits` lower-case nibbles, most significant first, padding with zeros: 0xAD with
// 4 digits gives "00ad".
void appendHex(std::string& out, char32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(value >> shift) & 0xF];
  }
}

// The order matters: the quote sign and backslash are escaped before the printable check, since
// both are printable and would otherwise pass through bare.
void appendEscapedRune(std::string& out, char32_t rune, char quote) {
  if (rune == static_cast<char32_t>(quote) || rune == '\\') {
    out += '\\';
    out += static_cast<char>(rune);
    return;
  }
  if (isGoPrintable(rune)) {
    appendUtf8(out, rune);
    return;
  }
  switch (rune) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // Unnamed ASCII controls and DEL take two digits (0x01 gives \x01), the rest of the basic plane
  // four, anything above it eight.
  if (rune < ' ' || rune == 0x7F) {
    out += "\\x";
    appendHex(out, rune, 2);
  } else if (rune < 0x10000) {
    out += "\\u";
    appendHex(out, rune, 4);
  } else {
    out += "\\U";
    appendHex(out, rune, 8);
  }
}

}  // namespace

bool isGoPrintable(char32_t rune) {
  // ASCII is settled here without the table: only space through tilde are printable.
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  if (rune > 0x10FFFF) return false;
  return std::none_of(kNotPrintable.begin(), kNotPrintable.end(), [rune](const auto& range) {
    return rune >= range.first && rune <= range.second;
  });
}

std::string goQuote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const DecodedRune decoded = decodeRune(text.substr(i));
    // Only width 1 marks a byte that is not valid UTF-8; that byte is written as \x plus its
    // value, while a genuine replacement character spans three bytes and is quoted normally.
    if (decoded.rune == kReplacementChar && decoded.width == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else {
      appendEscapedRune(out, decoded.rune, '"');
    }
    i += decoded.width;
  }
  out += '"';
  return out;
}

std::string goQuoteRune(char32_t rune) {
  std::string out = "'";
  // The single quote is the quote sign here, so '\'' comes out as '\'' while a double quote stays
  // bare.
  appendEscapedRune(out, rune, '\'');
  out += '\'';
  return out;
}

std::string goQuoteBack(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const DecodedRune decoded = decodeRune(text.substr(i));
    const char32_t r = decoded.rune;
    const bool invalid = r == kReplacementChar && decoded.width == 1;
    // A raw string cannot carry invalid bytes, a backquote, a byte order mark, controls other than
    // tab, or DEL; any one of them sends the whole text to goQuote. Other non-printable characters
    // stay bare between backquotes.
    if (invalid || r == '`' || r == 0xFEFF || (r < ' ' && r != '\t') || r == 0x7F) {
      return goQuote(text);
    }
    i += decoded.width;
  }
  return "`" + std::string(text) + "`";
}

}  // namespace base

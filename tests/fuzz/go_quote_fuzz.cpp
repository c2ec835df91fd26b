// Go-style quoting and the UTF-8 helpers on any text: a quoted form holds
// only printable characters and reads back as the text it quoted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/go_quote.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// Reads a Go quoted string ("..." or `...`, or '...' holding one character)
// back into its bytes; nullopt when it is not one.
std::optional<std::string> unquote(std::string_view quoted) {
  // At least the two delimiters must be present, and both ends must match. A lone `"` (size 1) is
  // refused, while `""` reads back as the empty string.
  if (quoted.size() < 2 || quoted.front() != quoted.back()) return std::nullopt;
  const char quote = quoted.front();
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  // A backquoted form has no escapes, so its inside is taken byte for byte. A backquote inside it
  // would have ended the form early, so it is refused.
  if (quote == '`') {
    if (inner.find('`') != std::string_view::npos) return std::nullopt;
    return std::string(inner);
  }
  // Only `"` and `'` remain as delimiters. Anything else, such as `||`, is not a quoted form.
  if (quote != '"' && quote != '\'') return std::nullopt;
  std::string out;
  for (size_t i = 0; i < inner.size();) {
    const char c = inner[i];
    // An unescaped delimiter inside means the quoted form ended before its last byte.
    if (c == quote) return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash as the last inner byte has no escape letter after it.
    if (i + 1 >= inner.size()) return std::nullopt;
    const char kind = inner[i + 1];
    // This skips both the backslash and the letter, so the hex loop below starts on the first
    // digit.
    i += 2;
    int digits = 0;
    switch (kind) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      // A quote may be escaped only when it is the delimiter in use, so `\'` inside `"..."` is
      // refused.
      case '"': case '\'':
        if (kind != quote) return std::nullopt;
        out += kind;
        continue;
      // These three fall through to the hex reading with 2, 4 or 8 digits. The single-letter
      // escapes above `continue` straight to the next byte.
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (i + static_cast<size_t>(digits) > inner.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (int d = 0; d < digits; ++d) {
      const int v = base::hexDigitValue(inner[i++]);
      if (v < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(v);
    }
    if (kind == 'x') {
      out += static_cast<char>(value);
    } else {
      // Code points above U+10FFFF and the surrogate range cannot be encoded in UTF-8, so such
      // escapes are refused.
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
      base::appendUtf8(out, value);
    }
  }
  return out;
}

// Walks the text one decoded character at a time and fails on the first byte that does not decode
// or on a character that is not printable.
bool allPrintable(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const base::DecodedRune decoded = base::decodeRune(text.substr(i));
    // U+FFFD itself takes three bytes in UTF-8. A replacement of width 1 therefore marks a byte
    // that did not decode, not a real U+FFFD in the text.
    if (decoded.rune == base::kReplacementChar && decoded.width == 1) return false;
    if (!base::isGoPrintable(decoded.rune)) return false;
    i += decoded.width;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Any input, valid UTF-8 or not, must quote to printable text that unquotes to exactly the input
  // bytes.
  const std::string quoted = base::goQuote(text);
  fuzz::check(allPrintable(quoted), "goQuote", "holds a character that is not printable");
  fuzz::check(unquote(quoted) == std::string(text), "goQuote", "does not read back as the text");
  fuzz::check(unquote(base::goQuoteBack(text)) == std::string(text), "goQuoteBack",
              "does not read back as the text");

  // Character by character: widths add up, every valid character encodes
  // back to its bytes and quotes as one printable character.
  size_t runes = 0;
  std::string valid;
  for (size_t i = 0; i < text.size();) {
    const base::DecodedRune decoded = base::decodeRune(text.substr(i));
    // Each step must consume 1 to 4 bytes inside the text. Otherwise the loop could stall or read
    // past the end.
    fuzz::check(decoded.width >= 1 && decoded.width <= 4 && i + decoded.width <= size,
                "decodeRune", "gives a width outside the text");
    std::string encoded;
    base::appendUtf8(encoded, decoded.rune);
    // For an undecodable byte, `encoded` is the three bytes of U+FFFD, which cannot equal the one
    // input byte, so the byte comparison is skipped.
    const bool invalid = decoded.rune == base::kReplacementChar && decoded.width == 1;
    fuzz::check(invalid || encoded == text.substr(i, decoded.width), "appendUtf8",
                "does not give back the decoded bytes");
    // This builds the expected repair: every valid character is kept as is, and each bad byte
    // becomes U+FFFD.
    valid += encoded;
    const std::string rune = base::goQuoteRune(decoded.rune);
    fuzz::check(allPrintable(rune), "goQuoteRune", "holds a character that is not printable");
    fuzz::check(unquote(rune) == encoded, "goQuoteRune", "does not read back as the character");
    i += decoded.width;
    ++runes;
  }
  fuzz::check(base::runeCount(text) == runes, "runeCount", "disagrees with decodeRune");
  const std::string repaired = base::toValidUtf8(text);
  fuzz::check(repaired == valid, "toValidUtf8", "is not the decoded characters");
  fuzz::check(base::toValidUtf8(repaired) == repaired, "toValidUtf8", "changes valid text");
  // Padding counts characters, not bytes, and never shortens: a 3-character text pads to 40, while
  // a 50-character text stays at 50.
  fuzz::check(base::runeCount(base::padRight(text, 40)) == std::max<size_t>(runes, 40),
              "padRight", "gives the wrong width");
  return 0;
}

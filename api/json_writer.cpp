/*
 * Writes JSON text for request bodies. appendJsonString scans the input, copies runs of unchanged
 * bytes in bulk and stops only where an escape is needed. jsonString builds on it. JsonObject
 * keeps its members in a sorted map, so setting a key again replaces its value in place. write
 * emits the members in key order, picking each value's form from its variant alternative.
 */
#include "api/json_writer.hpp"

#include <charconv>

#include "base/utf8.hpp"

namespace api {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// ASCII bytes written unchanged: printable characters and DEL, except the
// quote, the backslash and the three HTML characters.
constexpr bool isPlainAscii(unsigned char c) {
  // Bytes from 0x80 upward fail here and go to the UTF-8 path; DEL (0x7F) passes.
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c < 0x80;
}

void appendAsciiEscape(std::string& out, unsigned char c) {
  out += '\\';
  switch (c) {
    case '"':
    case '\\':
      out += static_cast<char>(c);
      break;
    case '\b':
      out += 'b';
      break;
    case '\f':
      out += 'f';
      break;
    case '\n':
      out += 'n';
      break;
    case '\r':
      out += 'r';
      break;
    case '\t':
      out += 't';
      break;
    default:
      out += "u00";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
      break;
  }
}

template <typename T>
void appendDecimal(std::string& out, T value) {
  // The longest decimal of a 64-bit value has 20 characters (-9223372036854775808 or
  // 18446744073709551615), so to_chars always fits.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (isPlainAscii(c)) {
      ++i;
      continue;
    }
    // An ASCII byte that needs escaping: the pending run up to it is copied first, then its
    // escape.
    if (c < 0x80) {
      out.append(text, start, i - start);
      appendAsciiEscape(out, c);
      start = ++i;
      continue;
    }
    const base::DecodedRune decoded = base::decodeRune(text.substr(i));
    // An encoded U+FFFD is three bytes long, so only a one-byte replacement result counts as
    // invalid input; a literal U+FFFD is copied as is.
    const bool invalid = decoded.rune == base::kReplacementChar && decoded.width == 1;
    if (invalid || decoded.rune == 0x2028 || decoded.rune == 0x2029) {
      out.append(text, start, i - start);
      out += invalid ? "\\ufffd" : (decoded.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += decoded.width;
      start = i;
      continue;
    }
    // A valid rune stays in the pending run and is copied with it later.
    i += decoded.width;
  }
  out.append(text, start, text.size() - start);
  out += '"';
}

std::string jsonString(std::string_view text) {
  std::string out;
  // Room for the quotes and unescaped text; escapes may still grow the string.
  out.reserve(text.size() + 2);
  appendJsonString(out, text);
  return out;
}

JsonObject& JsonObject::set(std::string_view key, std::string_view value) {
  return put(key, Value(std::string(value)));
}

JsonObject& JsonObject::set(std::string_view key, bool value) { return put(key, Value(value)); }

JsonObject& JsonObject::set(std::string_view key, List value) {
  return put(key, Value(std::move(value)));
}

JsonObject& JsonObject::put(std::string_view key, Value value) {
  // The transparent std::less<> comparator lets a string_view key be looked up without building a
  // std::string.
  const auto found = members_.find(key);
  if (found != members_.end()) {
    found->second = std::move(value);
  } else {
    members_.emplace(std::string(key), std::move(value));
  }
  return *this;
}

bool JsonObject::contains(std::string_view key) const {
  return members_.find(key) != members_.end();
}

std::string JsonObject::write() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members_) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
    if (const auto* text = std::get_if<std::string>(&value)) {
      appendJsonString(out, *text);
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      appendDecimal(out, *number);
    } else if (const auto* unsignedNumber = std::get_if<std::uint64_t>(&value)) {
      appendDecimal(out, *unsignedNumber);
    } else if (const auto* flag = std::get_if<bool>(&value)) {
      out += *flag ? "true" : "false";
    } else {
      out += '[';
      // The four other alternatives were tested above, so the value is a List here.
      const List& list = std::get<List>(value);
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        appendJsonString(out, list[i]);
      }
      out += ']';
    }
  }
  out += '}';
  return out;
}

}  // namespace api

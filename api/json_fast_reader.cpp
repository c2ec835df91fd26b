#include "api/json_fast_reader.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace api {
namespace {

constexpr size_t kMaxFastDepth = 512;
// Numbers up to this length without an exponent are all within the float64
// range, so none of them needs the reference reader's range check.
constexpr size_t kMaxFastNumber = 300;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code unit of the four hex digits at `at`, or -1.
long hexUnit(const char* at) {
  long unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = base::hexDigitValue(at[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Marks the bytes of `word` that end a plain run of string text: '"', '\\',
// control characters and bytes beyond ASCII. Marks past the first marked
// byte may be wrong (borrows), the lowest one is exact.
std::uint64_t stopBytes(std::uint64_t word) {
  const auto zeroBytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;
  return zeroBytes(word ^ (kOnes * '"')) | zeroBytes(word ^ (kOnes * '\\')) | control |
         (word & kHighs);
}

bool isStopByte(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// Reads one body; its readers return false to defer.
class FastReader {
 public:
  FastReader(std::string_view body, JsonEvents& events)
      : at_(body.data()), end_(body.data() + body.size()), events_(events) {}

  bool read() {
    skipSpace();
    if (!value(0)) return false;
    skipSpace();
    return at_ == end_;
  }

 private:
  void skipSpace() {
    while (at_ != end_ && isSpace(*at_)) ++at_;
  }

  bool value(size_t depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return stringValue();
      case 't':
        if (!literal("true")) return false;
        events_.boolean(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        events_.boolean(false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        events_.null();
        return true;
      default:
        return number();
    }
  }

  bool object(size_t depth) {
    if (depth > kMaxFastDepth) return false;
    ++at_;
    events_.beginObject();
    skipSpace();
    if (at_ != end_ && *at_ == '}') {
      ++at_;
      events_.endObject();
      return true;
    }
    while (true) {
      if (at_ == end_ || *at_ != '"' || !string(key_)) return false;
      events_.key(key_);
      skipSpace();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      skipSpace();
      if (!value(depth)) return false;
      skipSpace();
      if (at_ == end_) return false;
      if (*at_ == '}') {
        ++at_;
        events_.endObject();
        return true;
      }
      if (*at_ != ',') return false;
      ++at_;
      skipSpace();
    }
  }

  bool array(size_t depth) {
    if (depth > kMaxFastDepth) return false;
    ++at_;
    events_.beginArray();
    skipSpace();
    if (at_ != end_ && *at_ == ']') {
      ++at_;
      events_.endArray();
      return true;
    }
    while (true) {
      if (!value(depth)) return false;
      skipSpace();
      if (at_ == end_) return false;
      if (*at_ == ']') {
        ++at_;
        events_.endArray();
        return true;
      }
      if (*at_ != ',') return false;
      ++at_;
      skipSpace();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - at_) < word.size() ||
        std::memcmp(at_, word.data(), word.size()) != 0) {
      return false;
    }
    at_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)? ; the character after it is left to the caller.
  bool number() {
    const char* start = at_;
    const char* p = at_;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == end_ || !isDigit(*p)) return false;
    const char* digits = p;
    if (*p == '0') {
      ++p;
    } else {
      while (p != end_ && isDigit(*p)) ++p;
    }
    const char* digitsEnd = p;
    bool fraction = false;
    if (p != end_ && *p == '.') {
      ++p;
      const char* fractionStart = p;
      while (p != end_ && isDigit(*p)) ++p;
      if (p == fractionStart) return false;
      fraction = true;
    }
    // An exponent may take the value beyond float64: the reference reader checks that.
    if (p != end_ && (*p == 'e' || *p == 'E')) return false;
    const auto length = static_cast<size_t>(p - start);
    if (length > kMaxFastNumber) return false;
    at_ = p;
    std::optional<std::int64_t> integer;
    if (!fraction) integer = toInt64(digits, digitsEnd, negative);
    events_.number({std::string_view(start, length), integer, true});
    return true;
  }

  static std::optional<std::int64_t> toInt64(const char* digits, const char* end, bool negative) {
    // 2^63 has 19 digits; 19 digits always fit an unsigned 64-bit value.
    if (end - digits > 19) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (const char* p = digits; p != end; ++p) {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
      if (magnitude > kMax) return std::nullopt;
      return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax + 1) return std::nullopt;
    if (magnitude == 0) return 0;
    return -static_cast<std::int64_t>(magnitude - 1) - 1;
  }

  bool stringValue() {
    Literal literal;
    if (!scan(literal)) return false;
    // Sized to its text, so that a receiver may keep the buffer.
    std::string text = literal.escaped ? std::string() : std::string(literal.begin, literal.close);
    if (literal.escaped && !unescape(literal.begin, literal.close, text)) return false;
    events_.string(text);
    return true;
  }

  bool string(std::string& out) {
    Literal literal;
    if (!scan(literal)) return false;
    if (literal.escaped) return unescape(literal.begin, literal.close, out);
    out.assign(literal.begin, literal.close);
    return true;
  }

  // The text of a string literal between its quotes.
  struct Literal {
    const char* begin = nullptr;
    const char* close = nullptr;  // the closing quote
    bool escaped = false;         // it holds a backslash
  };

  // Finds the end of the string literal at at_ and moves past it, checking
  // all but its escapes.
  bool scan(Literal& literal) {
    const char* begin = at_ + 1;
    const char* p = begin;
    bool escaped = false;
    while (true) {
      p = plainRun(p);
      if (p == end_) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') break;
      if (c == '\\') {
        // The escape itself is checked while decoding.
        if (end_ - p < 2) return false;
        escaped = true;
        p += 2;
      } else if (c < 0x20) {
        return false;
      } else {
        const size_t width = utf8Width(p);
        if (width == 0) return false;
        p += width;
      }
    }
    at_ = p + 1;
    literal = {begin, p, escaped};
    return true;
  }

  // The first byte from `p` on that ends a plain run, or end_.
  const char* plainRun(const char* p) const {
    if constexpr (std::endian::native == std::endian::little) {
      while (end_ - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if (const std::uint64_t stops = stopBytes(word); stops != 0) {
          return p + std::countr_zero(stops) / 8;
        }
        p += 8;
      }
    }
    while (p != end_ && !isStopByte(static_cast<unsigned char>(*p))) ++p;
    return p;
  }

  // The length of the well-formed UTF-8 sequence at `p`, or 0.
  size_t utf8Width(const char* p) const {
    const auto available = static_cast<size_t>(end_ - p);
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
    const unsigned char lead = byte(0);
    size_t width = 0;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
      return 0;
    }
    if (available < width || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < width; ++i) {
      if (!isContinuation(byte(i))) return 0;
    }
    return width;
  }

  // Decodes the text of a string literal between its quotes, which holds
  // at least one escape and no quote but escaped ones.
  static bool unescape(const char* p, const char* close, std::string& out) {
    out.clear();
    out.reserve(static_cast<size_t>(close - p));
    while (p != close) {
      const char* slash = std::find(p, close, '\\');
      out.append(p, slash);
      if (slash == close) break;
      // The scan saw a character after every backslash.
      switch (slash[1]) {
        case '"':
        case '\\':
        case '/':
          out += slash[1];
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          if (close - slash < 6) return false;
          long rune = hexUnit(slash + 2);
          if (rune < 0 || (rune >= 0xDC00 && rune <= 0xDFFF)) return false;
          if (rune >= 0xD800 && rune <= 0xDBFF) {
            // Only a low surrogate escape right after it makes a pair.
            if (close - slash < 12 || slash[6] != '\\' || slash[7] != 'u') return false;
            const long low = hexUnit(slash + 8);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
            p = slash + 12;
          } else {
            p = slash + 6;
          }
          base::appendUtf8(out, static_cast<char32_t>(rune));
          continue;
        }
        default:
          return false;
      }
      p = slash + 2;
    }
    return true;
  }

  const char* at_;
  const char* end_;
  JsonEvents& events_;
  std::string key_;
};

}  // namespace

FastRead readJsonFast(std::string_view body, JsonEvents& events) {
  // Braces inside strings count too: the hint may only be too large.
  events.sizeHint(static_cast<size_t>(std::count(body.begin(), body.end(), '{')), body.size());
  FastReader reader(body, events);
  return reader.read() ? FastRead::Read : FastRead::Deferred;
}

}  // namespace api

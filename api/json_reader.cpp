#include "api/json_reader.hpp"

#include <charconv>
#include <cstddef>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/go_quote.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace api {
namespace {

// The service's decoder refuses input nested deeper than this.
constexpr size_t kMaxDepth = 10000;

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscape = "\\ufffd";
// Stands in for a number beyond the float64 range, which the JSON library
// refuses outright; the number's reader is told the truth.
constexpr std::string_view kOverflowStandIn = "0.5";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNumberChar(char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The code unit of the \uXXXX escape at `at`, or -1.
long escapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = base::hexDigitValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view text) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i - start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

// Whether a JSON number's magnitude is at least 1: its first significant
// digit stands before the decimal point once the exponent is applied.
bool atLeastOne(std::string_view text) {
  long long exponent = 0;
  const size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    size_t i = e + 1;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    for (; i < text.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  const std::string_view mantissa = text.substr(0, e);
  const size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  long long position = 0;  // decimal exponent of the first significant digit, plus one
  bool found = false;
  for (size_t i = 0; i < whole.size() && !found; ++i) {
    if (whole[i] >= '1' && whole[i] <= '9') {
      position = static_cast<long long>(whole.size() - i);
      found = true;
    }
  }
  for (size_t i = 0; i < fraction.size() && !found; ++i) {
    if (fraction[i] != '0') {
      position = -static_cast<long long>(i);
      found = true;
    }
  }
  return found && position + exponent > 0;
}

bool beyondFloat64(std::string_view text) {
  // Short numbers without an exponent are always in range.
  if (text.size() <= 300 && text.find_first_of("eE") == std::string_view::npos) return false;
  if (!isJsonNumber(text)) return false;
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out of range either way; a number too small reads as 0 and is fine.
  return result.ec == std::errc::result_out_of_range && atLeastOne(text);
}

// A number whose text the JSON library's events do not carry: beyond the
// float64 range, or the integer "-0" (reported as 0).
struct SpecialNumber {
  size_t ordinal;  // among the body's number tokens
  std::string text;
  bool finite;
};

// What a scan of the whole body finds.
struct BodyFacts {
  size_t repairs = 0;
  bool hasNul = false;
  size_t objects = 0;
  std::vector<SpecialNumber> specials;
};

// A piece of the body as the JSON library is to read it: bytes kept as they
// are, then a replacement for the part after them that needed repair.
struct Segment {
  std::string_view kept;
  std::string_view replacement;
};

// Walks the body finding what the JSON library would refuse although the
// service's decoder accepts it: invalid UTF-8 in strings, surrogate escapes
// that do not form a pair, numbers beyond float64. Hands the body out in
// segments with those parts replaced, notes the numbers whose text must be
// kept, and counts objects.
class BodyScanner {
 public:
  explicit BodyScanner(std::string_view body) : body_(body) {}

  const BodyFacts& facts() const { return facts_; }

  // The next segment; false after the last one.
  bool next(Segment& segment) {
    if (finished_) return false;
    const size_t size = body_.size();
    while (i_ < size) {
      const auto c = static_cast<unsigned char>(body_[i_]);
      if (inString_) {
        if (c == '"') {
          inString_ = false;
          ++i_;
        } else if (c == '\\') {
          if (escape(segment)) return true;
        } else if (c >= 0x80) {
          const base::DecodedRune decoded = base::decodeRune(body_.substr(i_));
          if (decoded.rune == base::kReplacementChar && decoded.width == 1) {
            return cut(segment, i_ + 1, kReplacementUtf8);
          }
          i_ += decoded.width;
        } else {
          ++i_;
        }
      } else if (c == '"') {
        inString_ = true;
        ++i_;
      } else if (c == '-' || isDigit(static_cast<char>(c))) {
        if (number(segment)) return true;
      } else {
        if (c == '{') ++facts_.objects;
        if (c == '\0') facts_.hasNul = true;
        ++i_;
      }
    }
    segment = {body_.substr(copied_), {}};
    finished_ = true;
    return true;
  }

 private:
  // Ends a segment at i_, replacing body_[i_, to).
  bool cut(Segment& segment, size_t to, std::string_view replacement) {
    segment = {body_.substr(copied_, i_ - copied_), replacement};
    copied_ = i_ = to;
    ++facts_.repairs;
    return true;
  }

  // An escape at i_. A surrogate escape stands as a pair only when a low
  // surrogate escape directly follows a high one; alone it is repaired.
  bool escape(Segment& segment) {
    const long unit = escapedUnit(body_, i_);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i_ += unit < 0 ? 2 : 6;
      return false;
    }
    if (unit < 0xDC00) {
      const long next = escapedUnit(body_, i_ + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i_ += 12;
        return false;
      }
    }
    return cut(segment, i_ + 6, kReplacementEscape);
  }

  bool number(Segment& segment) {
    size_t end = i_;
    while (end < body_.size() && isNumberChar(body_[end])) ++end;
    const std::string_view text = body_.substr(i_, end - i_);
    const size_t ordinal = numbers_++;
    if (text == "-0") {
      facts_.specials.push_back({ordinal, std::string(text), true});
    } else if (beyondFloat64(text)) {
      facts_.specials.push_back({ordinal, std::string(text), false});
      return cut(segment, end, kOverflowStandIn);
    }
    i_ = end;
    return false;
  }

  std::string_view body_;
  size_t i_ = 0;
  bool inString_ = false;
  size_t copied_ = 0;  // start of the next segment
  bool finished_ = false;
  size_t numbers_ = 0;
  BodyFacts facts_;
};

// The repaired body as an input iterator over the scanner's segments, so
// that a body needing repair is read without a copy. Only ever compared
// with the end iterator, which is default-constructed.
class RepairedInput {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  RepairedInput() = default;
  explicit RepairedInput(BodyScanner& scanner) : scanner_(&scanner) { nextSegment(); }

  reference operator*() const { return *at_; }
  RepairedInput& operator++() {
    if (++at_ == stop_) nextPiece();
    return *this;
  }
  RepairedInput operator++(int) {
    RepairedInput before = *this;
    ++*this;
    return before;
  }
  bool operator==(const RepairedInput& other) const { return at_ == other.at_; }

 private:
  void nextPiece() {
    if (!inReplacement_ && !segment_.replacement.empty()) {
      inReplacement_ = true;
      at_ = segment_.replacement.data();
      stop_ = at_ + segment_.replacement.size();
      return;
    }
    nextSegment();
  }

  void nextSegment() {
    while (scanner_->next(segment_)) {
      inReplacement_ = segment_.kept.empty();
      const std::string_view piece = inReplacement_ ? segment_.replacement : segment_.kept;
      if (!piece.empty()) {
        at_ = piece.data();
        stop_ = at_ + piece.size();
        return;
      }
    }
    at_ = stop_ = nullptr;
  }

  BodyScanner* scanner_ = nullptr;
  Segment segment_;
  bool inReplacement_ = false;
  const char* at_ = nullptr;
  const char* stop_ = nullptr;
};

// Passes the JSON library's events on, with numbers as the service reads them.
class SaxAdapter {
 public:
  using Json = nlohmann::json;

  SaxAdapter(JsonEvents& events, const std::vector<SpecialNumber>& specials)
      : events_(events), specials_(specials) {}

  bool null() {
    events_.null();
    return true;
  }
  bool boolean(bool value) {
    events_.boolean(value);
    return true;
  }
  bool number_integer(Json::number_integer_t value) {
    return integer(value, std::optional<std::int64_t>(value));
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    const bool fits = value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return integer(
        value, fits ? std::optional<std::int64_t>(static_cast<std::int64_t>(value)) : std::nullopt);
  }
  bool number_float(Json::number_float_t /*value*/, const Json::string_t& text) {
    if (const SpecialNumber* special = nextSpecial()) {
      events_.number({special->text, std::nullopt, special->finite});
      return true;
    }
    // The library writes the locale's decimal point into the token.
    if (text.find_first_not_of("0123456789eE+-.") == std::string::npos) {
      events_.number({text, std::nullopt, true});
    } else {
      std::string fixed = text;
      for (char& c : fixed) {
        if (!isNumberChar(c)) c = '.';
      }
      events_.number({fixed, std::nullopt, true});
    }
    return true;
  }
  bool string(Json::string_t& value) {
    events_.string(value);
    return true;
  }
  bool binary(Json::binary_t& /*value*/) { return true; }
  bool start_object(size_t /*elements*/) {
    if (++depth_ > kMaxDepth) return false;
    events_.beginObject();
    return true;
  }
  bool key(Json::string_t& key) {
    events_.key(key);
    return true;
  }
  bool end_object() {
    --depth_;
    events_.endObject();
    return true;
  }
  bool start_array(size_t /*elements*/) {
    if (++depth_ > kMaxDepth) return false;
    events_.beginArray();
    return true;
  }
  bool end_array() {
    --depth_;
    events_.endArray();
    return true;
  }
  bool parse_error(size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) {
    return false;
  }

 private:
  template <typename T>
  bool integer(T value, std::optional<std::int64_t> asInt64) {
    if (const SpecialNumber* special = nextSpecial()) {
      events_.number({special->text, asInt64, special->finite});
      return true;
    }
    char buffer[24];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    events_.number(
        {std::string_view(buffer, static_cast<size_t>(written.ptr - buffer)), asInt64, true});
    return true;
  }

  // The special entry of the current number token, if it has one.
  const SpecialNumber* nextSpecial() {
    const size_t ordinal = ordinal_++;
    if (next_ < specials_.size() && specials_[next_].ordinal == ordinal) return &specials_[next_++];
    return nullptr;
  }

  JsonEvents& events_;
  const std::vector<SpecialNumber>& specials_;
  size_t next_ = 0;
  size_t ordinal_ = 0;
  size_t depth_ = 0;
};

// The service's decoder checks a body byte by byte before decoding it; this
// follows its states to word an invalid body the same way.
class SyntaxChecker {
 public:
  // False once an error is found.
  bool step(unsigned char c) {
    switch (state_) {
      case State::BeginValueOrEmpty:
        if (isSpace(c)) return true;
        if (c == ']') return endValue(c);
        return beginValue(c);
      case State::BeginValue:
        return beginValue(c);
      case State::BeginStringOrEmpty:
        if (isSpace(c)) return true;
        if (c == '}') {
          stack_.back() = Parse::ObjectValue;
          return endValue(c);
        }
        return beginString(c);
      case State::BeginString:
        return beginString(c);
      case State::EndValue:
        return endValue(c);
      case State::EndTop:
        return isSpace(c) || fail(c, "after top-level value");
      case State::InString:
        if (c == '"') return to(State::EndValue);
        if (c == '\\') return to(State::InStringEsc);
        return c >= 0x20 || fail(c, "in string literal");
      case State::InStringEsc:
        if (c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't' || c == '\\' || c == '/' ||
            c == '"') {
          return to(State::InString);
        }
        if (c == 'u') return to(State::InStringEscU);
        return fail(c, "in string escape code");
      case State::InStringEscU:
      case State::InStringEscU1:
      case State::InStringEscU12:
      case State::InStringEscU123:
        if (base::hexDigitValue(static_cast<char>(c)) < 0)
          return fail(c, "in \\u hexadecimal character escape");
        state_ = state_ == State::InStringEscU123
                     ? State::InString
                     : static_cast<State>(static_cast<int>(state_) + 1);
        return true;
      case State::Neg:
        if (c == '0') return to(State::Zero);
        if (c >= '1' && c <= '9') return to(State::One);
        return fail(c, "in numeric literal");
      case State::One:
        if (isDigit(static_cast<char>(c))) return true;
        return zero(c);
      case State::Zero:
        return zero(c);
      case State::Dot:
        if (isDigit(static_cast<char>(c))) return to(State::Dot0);
        return fail(c, "after decimal point in numeric literal");
      case State::Dot0:
        if (isDigit(static_cast<char>(c))) return true;
        if (c == 'e' || c == 'E') return to(State::E);
        return endValue(c);
      case State::E:
        if (c == '+' || c == '-') return to(State::ESign);
        return eSign(c);
      case State::ESign:
        return eSign(c);
      case State::E0:
        if (isDigit(static_cast<char>(c))) return true;
        return endValue(c);
      case State::Literal:
        if (c != literal_[literalAt_]) {
          return fail(c, "in literal " + std::string(literal_) + " (expecting " +
                             base::goQuoteRune(static_cast<char32_t>(literal_[literalAt_])) + ")");
        }
        if (++literalAt_ == literal_.size()) state_ = State::EndValue;
        return true;
      case State::Error:
        return false;
    }
    return false;
  }

  // The message at the end of the input; empty when the input was valid.
  std::string finish() {
    if (state_ == State::Error) return error_;
    if (endTop_) return {};
    if (!step(' ')) return error_;
    if (endTop_) return {};
    return "unexpected end of JSON input";
  }

 private:
  enum class State {
    BeginValueOrEmpty,
    BeginValue,
    BeginStringOrEmpty,
    BeginString,
    EndValue,
    EndTop,
    InString,
    InStringEsc,
    InStringEscU,
    InStringEscU1,
    InStringEscU12,
    InStringEscU123,
    Neg,
    One,
    Zero,
    Dot,
    Dot0,
    E,
    ESign,
    E0,
    Literal,
    Error,
  };
  enum class Parse { ObjectKey, ObjectValue, ArrayValue };

  static bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  bool to(State state) {
    state_ = state;
    return true;
  }

  bool fail(unsigned char c, const std::string& context) {
    state_ = State::Error;
    error_ = "invalid character " + base::goQuoteRune(static_cast<char32_t>(c)) + " " + context;
    return false;
  }

  bool push(Parse parse, unsigned char c) {
    stack_.push_back(parse);
    return stack_.size() <= kMaxDepth || fail(c, "exceeded max depth");
  }

  void pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      state_ = State::EndTop;
      endTop_ = true;
    } else {
      state_ = State::EndValue;
    }
  }

  bool startLiteral(std::string_view literal) {
    literal_ = literal;
    literalAt_ = 1;
    return to(State::Literal);
  }

  bool beginValue(unsigned char c) {
    if (isSpace(c)) return to(State::BeginValue);
    switch (c) {
      case '{':
        state_ = State::BeginStringOrEmpty;
        return push(Parse::ObjectKey, c);
      case '[':
        state_ = State::BeginValueOrEmpty;
        return push(Parse::ArrayValue, c);
      case '"':
        return to(State::InString);
      case '-':
        return to(State::Neg);
      case '0':
        return to(State::Zero);
      case 't':
        return startLiteral("true");
      case 'f':
        return startLiteral("false");
      case 'n':
        return startLiteral("null");
      default:
        if (c >= '1' && c <= '9') return to(State::One);
        return fail(c, "looking for beginning of value");
    }
  }

  bool beginString(unsigned char c) {
    if (isSpace(c)) return to(State::BeginString);
    if (c == '"') return to(State::InString);
    return fail(c, "looking for beginning of object key string");
  }

  bool endValue(unsigned char c) {
    if (stack_.empty()) {
      state_ = State::EndTop;
      endTop_ = true;
      return isSpace(c) || fail(c, "after top-level value");
    }
    if (isSpace(c)) return to(State::EndValue);
    switch (stack_.back()) {
      case Parse::ObjectKey:
        if (c == ':') {
          stack_.back() = Parse::ObjectValue;
          return to(State::BeginValue);
        }
        return fail(c, "after object key");
      case Parse::ObjectValue:
        if (c == ',') {
          stack_.back() = Parse::ObjectKey;
          return to(State::BeginString);
        }
        if (c == '}') {
          pop();
          return true;
        }
        return fail(c, "after object key:value pair");
      case Parse::ArrayValue:
        if (c == ',') return to(State::BeginValue);
        if (c == ']') {
          pop();
          return true;
        }
        return fail(c, "after array element");
    }
    return false;
  }

  bool zero(unsigned char c) {
    if (c == '.') return to(State::Dot);
    if (c == 'e' || c == 'E') return to(State::E);
    return endValue(c);
  }

  bool eSign(unsigned char c) {
    if (isDigit(static_cast<char>(c))) return to(State::E0);
    return fail(c, "in exponent of numeric literal");
  }

  State state_ = State::BeginValue;
  std::vector<Parse> stack_;
  bool endTop_ = false;
  std::string_view literal_;
  size_t literalAt_ = 0;
  std::string error_;
};

constexpr char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

bool readJson(std::string_view body, JsonEvents& events) {
  // The JSON library skips a byte order mark; the service's decoder refuses it.
  if (body.starts_with("\xEF\xBB\xBF")) return false;
  BodyScanner scan(body);
  Segment segment;
  while (scan.next(segment)) {
  }
  const BodyFacts& facts = scan.facts();
  // The library takes a NUL byte for the end of the input.
  if (facts.hasNul) return false;
  events.sizeHint(facts.objects, body.size());
  SaxAdapter adapter(events, facts.specials);
  try {
    if (facts.repairs == 0) {
      return nlohmann::json::sax_parse(body.data(), body.data() + body.size(), &adapter);
    }
    BodyScanner repair(body);
    return nlohmann::json::sax_parse(RepairedInput(repair), RepairedInput(), &adapter);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

std::string jsonSyntaxError(std::string_view body) {
  SyntaxChecker checker;
  for (const char c : body) {
    if (!checker.step(static_cast<unsigned char>(c))) break;
  }
  return checker.finish();
}

bool equalFoldKey(std::string_view key, std::string_view fieldKey) {
  size_t i = 0;
  size_t j = 0;
  while (i < key.size()) {
    if (j == fieldKey.size()) return false;
    char folded;
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      folded = asciiUpper(static_cast<char>(c));
      ++i;
    } else {
      // Of the characters beyond ASCII only these two fold to ASCII letters.
      const base::DecodedRune decoded = base::decodeRune(key.substr(i));
      if (decoded.rune == 0x212A) {
        folded = 'K';
      } else if (decoded.rune == 0x17F) {
        folded = 'S';
      } else {
        return false;
      }
      i += decoded.width;
    }
    if (folded != asciiUpper(fieldKey[j])) return false;
    ++j;
  }
  return j == fieldKey.size();
}

}  // namespace api

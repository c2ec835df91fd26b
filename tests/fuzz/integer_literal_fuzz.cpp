// Go-style integer literals on any text, against a reading of our own made
// another way (std::from_chars on the digits once underscores are checked
// and dropped): the same value, or the same error.

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/go_quote.hpp"
#include "cli/option.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// ASCII-only lowering, so the locale plays no part.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDigitOf(char c, int base) {
  const char l = lower(c);
  // Letters map to 10 through 35 and everything else to 99, which is never below a base. So
  // `isDigitOf('8', 8)` is false and `isDigitOf('F', 16)` is true.
  const int value = l >= '0' && l <= '9' ? l - '0' : l >= 'a' && l <= 'z' ? l - 'a' + 10 : 99;
  return value < base;
}

// "value", "invalid syntax" or "value out of range".
std::string reference(std::string_view text, std::int64_t& value) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return "invalid syntax";
  int base = 10;
  bool prefixed = false;  // a 0b/0o/0x prefix, which counts as a digit
  // A prefix needs at least one byte after it. So `0x` alone falls to octal with digits "0x",
  // from_chars stops at `x`, and the result is invalid syntax.
  if (s[0] == '0' && s.size() >= 3 && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    base = lower(s[1]) == 'b' ? 2 : lower(s[1]) == 'o' ? 8 : 16;
    s.remove_prefix(2);
    prefixed = true;
  } else if (s[0] == '0') {
    base = 8;
  }
  // Digits in order; an underscore must stand between two digits.
  std::string digits;
  bool underscoresFine = true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      digits += s[i];
      continue;
    }
    // At position 0 only a prefix can stand before the underscore. `0x_1f` passes this check,
    // while `_1` and `1_` fail it.
    const bool digitBefore = i > 0 ? isDigitOf(s[i - 1], base) || (base == 16 && isDigitOf(s[i - 1], 16))
                                   : prefixed;
    const bool digitAfter = i + 1 < s.size() && (isDigitOf(s[i + 1], base) || s[i + 1] == '_');
    // `digitAfter` accepts an underscore, so a double underscore such as `1__2` is caught here, on
    // the second one.
    const bool afterUnderscore = i > 0 && s[i - 1] == '_';
    if (!digitBefore || !digitAfter || afterUnderscore) underscoresFine = false;
  }
  std::uint64_t magnitude = 0;
  const char* end = digits.data() + digits.size();
  // from_chars on the joined digits. Overflow of 64 bits is reported first, so a too-long run with
  // bad underscores, such as "99999999999999999999_", gives "value out of range".
  const auto [stop, error] = std::from_chars(digits.data(), end, magnitude, base);
  if (error == std::errc::result_out_of_range) return "value out of range";
  if (stop != end && !digits.empty()) return "invalid syntax";
  // Empty digits with a 0b or 0x prefix, such as `0x__`, is a syntax error here. An empty 0o case
  // still meets the underscore check below.
  if (digits.empty() && base != 8) return "invalid syntax";
  if (!underscoresFine) return "invalid syntax";
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // A negative number may reach 2^63 (the int64 minimum), while a positive one stops at 2^63 - 1.
  if (magnitude > (negative ? kLimit : kLimit - 1)) return "value out of range";
  // The subtraction wraps in unsigned arithmetic. For 2^63 it yields the int64 minimum when cast,
  // and smaller magnitudes give their negative.
  value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return "value";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::int64_t expected = 0;
  const std::string outcome = reference(text, expected);
  const auto parsed = cli::parseInteger(text);
  if (outcome == "value") {
    fuzz::check(parsed.has_value() && *parsed == expected, "parseInteger",
                "reads another value than the reference");
  } else {
    fuzz::check(!parsed.has_value(), "parseInteger", "accepts what the reference refuses");
    // A refusal must match word for word. For "abc" the text is `strconv.ParseInt: parsing "abc":
    // invalid syntax`.
    fuzz::check(parsed.error().message() ==
                    "strconv.ParseInt: parsing " + base::goQuote(text) + ": " + outcome,
                "parseInteger", "gives another error than the reference");
  }
  return 0;
}

/*
 * Checks the option layer's value parsers and default notes, table by table. parseInteger must
 * accept Go-style integer literals: a sign, the 0x, 0o and 0b prefixes, legacy leading-zero octal,
 * and single underscores between digits. It must refuse everything else with strconv.ParseInt
 * wording. parseSwitch must accept exactly twelve spellings, and defaultNote must show a default
 * only when it differs from its kind's zero value and is not hidden. Every loop wraps its checks
 * in SCOPED_TRACE, so a failure names the row it came from.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "cli/option.hpp"

namespace {

// These are the int64 bounds. The accepted table reaches them exactly in decimal, hex and octal,
// and the refused table shows that one step past either bound gives the range error instead.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Prefixes and signs combine freely, so -0x10 is -16 and -017 is -15. An underscore may sit right
// after a base prefix (0x_ff is 255) or between digits (0_7 is 7).
TEST(ParseIntegerTest, ReadsLiteralsLikeGo) {
  struct Case {
    std::string text;
    std::int64_t value;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"00", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"-017", -15},
      {"0b101", 5},
      {"0B101", 5},
      {"1_000", 1000},
      {"1_0_0", 100},
      {"0x_ff", 255},
      {"0_7", 7},
      {"0b_1_0", 2},
      {"9223372036854775807", kMax},
      {"+9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"0777777777777777777777", kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = cli::parseInteger(c.text);
    // ASSERT_TRUE returns from the whole test on the first refused row, so later rows go
    // unchecked. The streamed text is the parser's own error message.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, c.value);
  }
}

// Each refusal message is strconv.ParseInt: parsing, then the quoted input, then one of two
// reasons. The last row shows that overflow must be detected before the trailing bad character is
// reached. Prefixes with no digits, 8 or 9 after a bare leading zero, and leading, trailing or
// doubled underscores are all syntax errors.
TEST(ParseIntegerTest, RefusesWithGoMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string syntax = "invalid syntax";
  const std::string range = "value out of range";
  const Case cases[] = {
      {"", syntax},
      {"+", syntax},
      {"-", syntax},
      {"abc", syntax},
      {"12a", syntax},
      {"1.5", syntax},
      {"1e3", syntax},
      {" 1", syntax},
      {"1 ", syntax},
      {"+-1", syntax},
      {"--1", syntax},
      {"0x", syntax},
      {"0b", syntax},
      {"0o", syntax},
      {"0x1g", syntax},
      {"08", syntax},
      {"09", syntax},
      {"0o8", syntax},
      {"0b2", syntax},
      {"_1", syntax},
      {"1_", syntax},
      {"1__0", syntax},
      {"0_", syntax},
      {"0x_", syntax},
      {"-_1", syntax},
      {"9223372036854775808", range},
      {"-9223372036854775809", range},
      {"0x8000000000000000", range},
      {"18446744073709551615", range},
      {"18446744073709551616", range},
      {"-18446744073709551616", range},
      // The overflow is found before the bad character, as Go finds it.
      {"99999999999999999999x", range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = cli::parseInteger(c.text);
    // ASSERT_FALSE stops the test before error() is read on a result that wrongly holds a value.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(),
              "strconv.ParseInt: parsing \"" + c.text + "\": " + c.message);
  }
}

// The quoted text follows Go's %q style, as the expected string shows. A newline becomes
// backslash-n, a double quote gets a backslash, and a byte that is not valid UTF-8 is written as
// backslash-x plus two hex digits.
TEST(ParseIntegerTest, QuotesTheTextInTheMessageAsGoDoes) {
  const auto parsed = cli::parseInteger("a\n\"\xff");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(),
            "strconv.ParseInt: parsing \"a\\n\\\"\\xff\": invalid syntax");
}

// For each word, only three case forms are accepted: all lower, all upper, or a capital first
// letter. Mixed forms such as TRue are refused by the next test.
TEST(ParseSwitchTest, AcceptsTheTwelveWords) {
  struct Case {
    std::string text;
    bool value;
  };
  const Case cases[] = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = cli::parseSwitch(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.value);
  }
}

TEST(ParseSwitchTest, RefusesOtherWordsWithGoMessage) {
  // Surrounding spaces are not trimmed, and the empty string is refused too. This message names
  // strconv.ParseBool instead of ParseInt.
  for (const std::string text :
       {"", "yes", "no", "on", "off", "2", "TRue", "fALSE", " true", "true ", "y", "n"}) {
    SCOPED_TRACE(text);
    const auto parsed = cli::parseSwitch(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(),
              "strconv.ParseBool: parsing \"" + text + "\": invalid syntax");
  }
}

// A note appears only for a non-zero default of its kind: non-empty text, a non-zero integer, or a
// switch that is on. A text list shows none, and hideDefault suppresses even a non-empty text
// default. Text defaults are quoted with the same escaping as parse errors, so a tab becomes
// backslash-t and a backslash is doubled.
TEST(OptionTest, DefaultNoteOnlyForNonZeroDefaults) {
  cli::Option hidden = cli::textOption("token", 0, "secret", "API token");
  // hideDefault is a plain field set after construction. The Case below holds its Option by value,
  // so the table's copy carries the flag.
  hidden.hideDefault = true;
  struct Case {
    const char* what;
    cli::Option option;
    std::string note;
  };
  const Case cases[] = {
      {"text", cli::textOption("api", 0, "https://x.test", "API URL"),
       " (default \"https://x.test\")"},
      {"text with quotes", cli::textOption("label", 0, "say \"hi\"\t\\", ""),
       " (default \"say \\\"hi\\\"\\t\\\\\")"},
      {"empty text", cli::textOption("name", 'n', "", ""), ""},
      {"integer", cli::integerOption("port", 0, 8080, ""), " (default 8080)"},
      {"negative integer", cli::integerOption("level", 0, -3, ""), " (default -3)"},
      {"zero integer", cli::integerOption("count", 0, 0, ""), ""},
      {"switch on", cli::switchOption("wait", 0, true, ""), " (default true)"},
      {"switch off", cli::switchOption("quiet", 'q', false, ""), ""},
      {"text list", cli::textListOption("file", 'f', ""), ""},
      {"hidden default", hidden, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.option.defaultNote(), c.note);
  }
}

}  // namespace

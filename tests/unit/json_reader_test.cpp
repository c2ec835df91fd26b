/*
 * Tests the reference reader readJson and its helpers. A table requires readJson's success and
 * jsonSyntaxError's message to agree for each body, with the messages worded as the service's
 * decoder words them. Number and string tests compare EventLog lines to pin down integer values,
 * the beyond-float64 flag, and how invalid UTF-8 and lone surrogate escapes are repaired. A last
 * table checks equalFoldKey's case-insensitive key match.
 */
#include "api/json_reader.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/unit/json_event_log.hpp"

namespace {

using vorn::test::EventLog;

// Requires the body to be read. If it is not, the EXPECT is recorded and the lines gathered so far
// are still returned, so the caller's comparison fails too.
std::vector<std::string> eventsOf(std::string_view body) {
  EventLog log;
  EXPECT_TRUE(api::readJson(body, log)) << body;
  return log.lines;
}

// --- Validity: the JSON library and the Go-style checker must agree. ---

struct ValidityCase {
  const char* name;
  std::string body;
  std::string error;  // empty: valid
};

void PrintTo(const ValidityCase& row, std::ostream* out) { *out << row.name; }

class JsonValidityTest : public ::testing::TestWithParam<ValidityCase> {};

// readJson must succeed exactly when the row's error is empty, and jsonSyntaxError must return
// that exact message, so the two never disagree on validity.
TEST_P(JsonValidityTest, ReaderAndCheckerAgree) {
  EventLog log;
  EXPECT_EQ(api::readJson(GetParam().body, log), GetParam().error.empty());
  EXPECT_EQ(api::jsonSyntaxError(GetParam().body), GetParam().error);
}

// Same shape as the fast reader tests' helper; nested(2) is "[[]]".
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Only syntax decides validity: lone surrogate escapes, invalid UTF-8 inside strings and keys,
// numbers beyond float64 and 10000 levels are all valid, while 10001 levels fail. When input ends
// inside a literal or number, the message names a space, as TruncatedTrue, LoneMinus and
// BareDecimalPoint show. For "01" the number ends at 0, so the 1 is reported after the top-level
// value.
INSTANTIATE_TEST_SUITE_P(
    JsonBodies, JsonValidityTest,
    ::testing::Values(
        ValidityCase{"Object", R"({"a":[1,2,{"b":null}],"c":true})", ""},
        ValidityCase{"SurroundingWhitespace", " \t\r\n{} \n", ""},
        ValidityCase{"TopLevelScalar", "-12.5e+3", ""},
        ValidityCase{"LoneSurrogateEscape", R"(["\ud800", "\udc00x"])", ""},
        ValidityCase{"InvalidUtf8InString", "[\"a\xFF\xC0\"]", ""},
        ValidityCase{"InvalidUtf8InKey", "{\"\xFE\":1}", ""},
        ValidityCase{"NumberBeyondFloat64", "[1e400, -1e999, 1e-400]", ""},
        ValidityCase{"HugeInteger", "[" + std::string(400, '9') + "]", ""},
        ValidityCase{"DeleteInString", "\"\x7f\"", ""}, ValidityCase{"MaxDepth", nested(10000), ""},
        ValidityCase{"Empty", "", "unexpected end of JSON input"},
        ValidityCase{"OnlySpace", "  \n", "unexpected end of JSON input"},
        ValidityCase{"Html", "<html><body>404 page not found</body></html>",
                     "invalid character '<' looking for beginning of value"},
        ValidityCase{"TrailingGarbage", R"({"status":"running"} x)",
                     "invalid character 'x' after top-level value"},
        ValidityCase{"TwoValues", "{}{}", "invalid character '{' after top-level value"},
        ValidityCase{"NulAfterValue", std::string("{}\0", 3),
                     R"(invalid character '\x00' after top-level value)"},
        ValidityCase{"ByteOrderMark", "\xEF\xBB\xBF{}",
                     "invalid character '\xC3\xAF' looking for beginning of value"},
        ValidityCase{"InvalidUtf8OutsideString", "[1,\xFF]",
                     "invalid character '\xC3\xBF' looking for beginning of value"},
        ValidityCase{"TrailingComma", "[1,]",
                     "invalid character ']' looking for beginning of value"},
        ValidityCase{"MissingColon", R"({"a" 1})", "invalid character '1' after object key"},
        ValidityCase{"MissingComma", R"({"a":1 "b":2})",
                     "invalid character '\"' after object key:value pair"},
        ValidityCase{"NumberKey", "{1:2}",
                     "invalid character '1' looking for beginning of object key string"},
        ValidityCase{"ArrayMissingComma", "[1 2]", "invalid character '2' after array element"},
        ValidityCase{"TruncatedTrue", "tru",
                     "invalid character ' ' in literal true (expecting 'e')"},
        ValidityCase{"MisspelledNull", "nul1",
                     "invalid character '1' in literal null (expecting 'l')"},
        ValidityCase{"Capitalised", "True", "invalid character 'T' looking for beginning of value"},
        ValidityCase{"LeadingZero", "01", "invalid character '1' after top-level value"},
        ValidityCase{"LoneMinus", "-", "invalid character ' ' in numeric literal"},
        ValidityCase{"BareDecimalPoint", "1.",
                     "invalid character ' ' after decimal point in numeric literal"},
        ValidityCase{"EmptyExponent", "[1e]",
                     "invalid character ']' in exponent of numeric literal"},
        ValidityCase{"NewlineInString", "\"a\nb\"", R"(invalid character '\n' in string literal)"},
        ValidityCase{"BadEscape", R"("\x")", "invalid character 'x' in string escape code"},
        ValidityCase{"BadUnicodeEscape", R"("\u12x4")",
                     R"(invalid character 'x' in \u hexadecimal character escape)"},
        ValidityCase{"UnclosedObject", R"({"a":1)", "unexpected end of JSON input"},
        ValidityCase{"UnclosedString", R"("abc)", "unexpected end of JSON input"},
        ValidityCase{"TooDeep", nested(10001), "invalid character '[' exceeded max depth"},
        ValidityCase{"LeadingZeroBeyondFloat64", "[01e400]",
                     "invalid character '1' after array element"}),
    [](const auto& row) { return std::string(row.param.name); });

// --- Numbers: integer values and the text as written. ---

TEST(JsonNumberTest, IntegersAndTextAsWritten) {
  // 3.0 and 1e2 get no int= although whole, so an integer value comes only from plain digit text
  // that fits in signed 64 bits. 9223372036854775807 gets one and 9223372036854775808 does not. -0
  // gives int=0. 1e-400 underflows and is not flagged; only the overflowing values are.
  const auto lines = eventsOf(
      "[3, 3.0, 1e2, 1.50, 9223372036854775807, 9223372036854775808, -9223372036854775808, "
      "-9223372036854775809, 18446744073709551616, -0, 0, 1e400, -1e400, 1e-400]");
  const std::vector<std::string> expected = {
      "[",
      "number 3 int=3",
      "number 3.0",
      "number 1e2",
      "number 1.50",
      "number 9223372036854775807 int=9223372036854775807",
      "number 9223372036854775808",
      "number -9223372036854775808 int=-9223372036854775808",
      "number -9223372036854775809",
      "number 18446744073709551616",
      "number -0 int=0",
      "number 0 int=0",
      "number 1e400 beyond-float64",
      "number -1e400 beyond-float64",
      "number 1e-400",
      "]",
  };
  EXPECT_EQ(lines, expected);
}

TEST(JsonNumberTest, NumbersAfterARepairKeepTheirPlace) {
  // A repaired string before the numbers must not shift which number is
  // the one beyond float64.
  const auto lines = eventsOf("[\"\xFF\", 1, 2e999, -0, 4]");
  // The invalid byte becomes one replacement character in the string, and among the numbers only
  // 2e999 is flagged.
  const std::vector<std::string> expected = {"[",
                                             "string \xEF\xBF\xBD",
                                             "number 1 int=1",
                                             "number 2e999 beyond-float64",
                                             "number -0 int=0",
                                             "number 4 int=4",
                                             "]"};
  EXPECT_EQ(lines, expected);
}

// --- Strings: bytes the service's decoder repairs. ---

struct StringCase {
  const char* name;
  std::string literal;  // a JSON string literal
  std::string text;     // its decoded text
};

void PrintTo(const StringCase& row, std::ostream* out) { *out << row.name; }

class JsonStringDecodeTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonStringDecodeTest, DecodesAsTheServiceDoes) {
  // Wraps the literal in brackets, so the three lines are "[", the string, and "]".
  const auto lines = eventsOf("[" + GetParam().literal + "]");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "string " + GetParam().text);
}

// Each invalid byte and each unpaired surrogate half becomes its own replacement character:
// TruncatedSequence gives two for two bytes and EncodedSurrogate three for three. A high escape
// followed by anything but a low escape is replaced alone, and what follows is decoded on its own,
// so HighBeforePair still yields the pair. An escaped backslash keeps the u-text literal.
INSTANTIATE_TEST_SUITE_P(
    JsonLiterals, JsonStringDecodeTest,
    ::testing::Values(
        StringCase{"Plain", R"("hello")", "hello"},
        StringCase{"Escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        StringCase{"UnicodeEscape", R"("caf\u00e9 \u003c")", "caf\xC3\xA9 <"},
        StringCase{"SurrogatePair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        StringCase{"UpperCaseHexPair", R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        StringCase{"LoneHighSurrogate", R"("a\ud800b")",
                   "a\xEF\xBF\xBD"
                   "b"},
        StringCase{"LoneLowSurrogate", R"("\udc00")", "\xEF\xBF\xBD"},
        StringCase{"HighBeforeOtherEscape", R"("\ud800\u0041")",
                   "\xEF\xBF\xBD"
                   "A"},
        StringCase{"HighBeforePair", R"("\ud800\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        StringCase{"LowThenHigh", R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        StringCase{"HighAtEnd", R"("x\ud83d")", "x\xEF\xBF\xBD"},
        StringCase{"EscapedBackslashBeforeU", R"("\\ud800")", "\\ud800"},
        StringCase{"InvalidByte",
                   "\"ok\xFF"
                   "end\"",
                   "ok\xEF\xBF\xBD"
                   "end"},
        StringCase{"EachBadByteReplaced", "\"\xFF\xFE\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        StringCase{"TruncatedSequence",
                   "\"\xE2\x82"
                   "x\"",
                   "\xEF\xBF\xBD\xEF\xBF\xBD"
                   "x"},
        StringCase{"EncodedSurrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        StringCase{"ValidMultiByteKept", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        StringCase{"ReplacementCharacterKept", "\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"}),
    [](const auto& row) { return std::string(row.param.name); });

// Repair applies to a key and a value in the same body, and members after them decode normally.
TEST(JsonStringRepairTest, RepairedKeysAndValuesInOneBody) {
  const auto lines = eventsOf("{\"k\xFF\":\"\\udfff\",\"n\":1}");
  const std::vector<std::string> expected = {"{",     "key k\xEF\xBF\xBD", "string \xEF\xBF\xBD",
                                             "key n", "number 1 int=1",    "}"};
  EXPECT_EQ(lines, expected);
}

// Repair only makes string contents readable. An unclosed object, an extra closing bracket, and an
// unclosed array after a repaired string and an overflowing number still fail.
TEST(JsonStringRepairTest, RepairDoesNotMakeAnInvalidBodyValid) {
  EventLog log;
  EXPECT_FALSE(api::readJson("{\"a\":\"\xFF\"", log));
  EXPECT_FALSE(api::readJson("[\"\\ud800\"]]", log));
  EXPECT_FALSE(api::readJson("[\"\xFF\", 1e400", log));
}

// --- Case-insensitive key matching. ---

struct FoldCase {
  const char* name;
  std::string key;
  std::string fieldKey;
  bool matches;
};

void PrintTo(const FoldCase& row, std::ostream* out) { *out << row.name; }

class JsonFoldKeyTest : public ::testing::TestWithParam<FoldCase> {};

TEST_P(JsonFoldKeyTest, MatchesAsTheServiceFoldsKeys) {
  // The body's key comes first and the field's key second.
  EXPECT_EQ(api::equalFoldKey(GetParam().key, GetParam().fieldKey), GetParam().matches);
}

// LongS and KelvinSign show that some multi-byte characters fold to ASCII letters and match, while
// SharpS, DotlessI and DottedCapitalI do not. A length difference, a dash for an underscore, or an
// empty key gives no match.
INSTANTIATE_TEST_SUITE_P(
    JsonKeys, JsonFoldKeyTest,
    ::testing::Values(FoldCase{"Same", "status", "status", true},
                      FoldCase{"Upper", "STATUS", "status", true},
                      FoldCase{"Mixed", "Exit_Code", "exit_code", true},
                      FoldCase{"LongS", "\xC5\xBFtatus", "status", true},
                      FoldCase{"KelvinSign", "wor\xE2\x84\xAAspace_id", "workspace_id", true},
                      FoldCase{"Shorter", "statu", "status", false},
                      FoldCase{"Longer", "statuss", "status", false},
                      FoldCase{"Empty", "", "status", false},
                      FoldCase{"DashIsNotUnderscore", "exit-code", "exit_code", false},
                      FoldCase{"SharpS", "\xC3\x9Ftatus", "status", false},
                      FoldCase{"DotlessI",
                               "\xC4\xB1"
                               "d",
                               "id", false},
                      FoldCase{"DottedCapitalI",
                               "\xC4\xB0"
                               "d",
                               "id", false},
                      FoldCase{"ReplacementCharacter", "\xEF\xBF\xBD", "s", false}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace

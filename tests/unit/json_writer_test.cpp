#include "api/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "api/records.hpp"

namespace {

using api::JsonObject;

// One table row: the test name, the input text, and the exact output including the surrounding
// quotes.
struct EscapeCase {
  const char* name;
  std::string text;
  std::string literal;  // what jsonString writes
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a failing parameter;
// printing only the name keeps raw control and invalid bytes out of the log.
void PrintTo(const EscapeCase& row, std::ostream* out) { *out << row.name; }

class JsonStringEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonStringEscapeTest, WritesTheServiceEncodersForm) {
  // The whole literal is compared, so a missing or extra quote fails as well as a wrong escape.
  EXPECT_EQ(api::jsonString(GetParam().text), GetParam().literal);
}

INSTANTIATE_TEST_SUITE_P(
    JsonCharacters, JsonStringEscapeTest,
    ::testing::Values(
        EscapeCase{"Plain", "echo hello", R"("echo hello")"},
        EscapeCase{"Empty", "", R"("")"},
        EscapeCase{"Quote", "say \"hi\"", R"("say \"hi\"")"},
        EscapeCase{"Backslash", "a\\b", R"("a\\b")"},
        EscapeCase{"Slash", "a/b", R"("a/b")"},
        EscapeCase{"LessThan", "a<b", R"("a\u003cb")"},
        EscapeCase{"GreaterThan", "a>b", R"("a\u003eb")"},
        EscapeCase{"Ampersands", "make && make install", R"("make \u0026\u0026 make install")"},
        EscapeCase{"Newline", "a\nb", R"("a\nb")"},
        EscapeCase{"CarriageReturn", "a\rb", R"("a\rb")"},
        EscapeCase{"Tab", "a\tb", R"("a\tb")"},
        EscapeCase{"Backspace", "a\bb", R"("a\bb")"},
        EscapeCase{"FormFeed", "a\fb", R"("a\fb")"},
        EscapeCase{"Nul", std::string("a\0b", 3), R"("a\u0000b")"},
        EscapeCase{"Control01", "\x01", R"("\u0001")"},
        EscapeCase{"Escape1B", "\x1b[0m", R"("\u001b[0m")"},
        EscapeCase{"Control1F", "\x1f", R"("\u001f")"},
        EscapeCase{"DeleteKeptRaw", "a\x7f" "b", "\"a\x7f" "b\""},
        EscapeCase{"LatinKeptRaw", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
        EscapeCase{"EmojiKeptRaw", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        EscapeCase{"LineSeparator", "a\xE2\x80\xA8" "b", R"("a\u2028b")"},
        EscapeCase{"ParagraphSeparator", "\xE2\x80\xA9", R"("\u2029")"},
        EscapeCase{"InvalidByte", "a\xFF" "b", R"("a\ufffdb")"},
        EscapeCase{"TruncatedSequenceAtEnd", "a\xC3", R"("a\ufffd")"},
        EscapeCase{"TruncatedSequenceBeforeAscii", "\xE2\x82x", R"("\ufffd\ufffdx")"},
        EscapeCase{"EncodedSurrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"Overlong", "\xC0\x80", R"("\ufffd\ufffd")"},
        EscapeCase{"ValidAroundInvalid", "\xC3\xA9\xFF\xC3\xA9", "\"\xC3\xA9\\ufffd\xC3\xA9\""}),
    [](const auto& row) { return std::string(row.param.name); });

// The members were set in a different order from the one they are written in, so the check shows
// sorting by key rather than insertion order. The chained calls show that set returns the object.
// A bool is written as false, not 0.
TEST(JsonObjectTest, EphemeralRunBodyIsCompactAndSorted) {
  JsonObject body;
  body.set("type", "inline").set("timeout_seconds", 300).set("script", "echo hello").set("persistent", false);
  EXPECT_EQ(body.write(),
            R"({"persistent":false,"script":"echo hello","timeout_seconds":300,"type":"inline"})");
}

TEST(JsonObjectTest, UpdateCronBody) {
  JsonObject body;
  body.set("enabled", true);
  EXPECT_EQ(body.write(), R"({"enabled":true})");
}

// 13 bytes = 2 braces + 6 for "port" with its quotes + 1 colon + 4 digits, so any added whitespace
// would change the size.
TEST(JsonObjectTest, PortBodyIsThirteenBytes) {
  JsonObject body;
  body.set("port", std::int64_t{8080});
  EXPECT_EQ(body.write(), R"({"port":8080})");
  EXPECT_EQ(body.write().size(), 13u);
}

// With eight keys, base_workspace_id sorts first and workspace_id last; the List member is written
// as a JSON array of strings.
TEST(JsonObjectTest, CreateJobMembersInKeyOrder) {
  JsonObject body;
  body.set("workspace_id", "ws-1")
      .set("type", "inline")
      .set("timeout_seconds", 60)
      .set("startup_command", "npm start")
      .set("script", "ls")
      .set("persistent", true)
      .set("file_ids", JsonObject::List{"f-1", "f-2"})
      .set("base_workspace_id", "base");
  // The adjacent raw literals only split the line; the expected text contains no breaks or spaces.
  EXPECT_EQ(body.write(),
            R"({"base_workspace_id":"base","file_ids":["f-1","f-2"],"persistent":true,)"
            R"("script":"ls","startup_command":"npm start","timeout_seconds":60,)"
            R"("type":"inline","workspace_id":"ws-1"})");
}

TEST(JsonObjectTest, KeysSortByByteValue) {
  // 'A' (0x41) < 'B' (0x42) < '_' (0x5F) < 'a' (0x61) < 'b', and every
  // ASCII byte before a multi-byte character; a prefix sorts first.
  JsonObject body;
  // The expected order holds only if key bytes compare as unsigned values; compared as a signed
  // char, the 0xC3 lead byte would be negative and sort first.
  for (const char* key : {"b", "\xC3\xA9", "ab", "a_b", "aB", "a", "A", "_"}) body.set(key, 1);
  EXPECT_EQ(body.write(),
            "{\"A\":1,\"_\":1,\"a\":1,\"aB\":1,\"a_b\":1,\"ab\":1,\"b\":1,\"\xC3\xA9\":1}");
}

TEST(JsonObjectTest, SettingAgainReplacesTheValue) {
  JsonObject body;
  // script is set again with a std::string, and timeout_seconds changes from an integer to a bool.
  // Each key still appears once, with its last value.
  body.set("script", "first").set("timeout_seconds", 1).set("script", std::string("second"));
  body.set("timeout_seconds", false);
  EXPECT_EQ(body.write(), R"({"script":"second","timeout_seconds":false})");
  // contains reports whether a key is present, whatever its value.
  EXPECT_TRUE(body.contains("script"));
  EXPECT_FALSE(body.contains("type"));
}

TEST(JsonObjectTest, TextLiteralStaysText) {
  // A string literal must not decay to a pointer that is written as a boolean.
  JsonObject body;
  // A const char[N] reaches a bool parameter by a standard conversion, which overload resolution
  // prefers to the user-defined conversion to std::string.
  body.set("type", "inline");
  EXPECT_EQ(body.write(), R"({"type":"inline"})");
}

TEST(JsonObjectTest, KeysAreEscapedToo) {
  JsonObject body;
  body.set("a<b", "x").set("q\"", "y");
  EXPECT_EQ(body.write(), R"({"a\u003cb":"x","q\"":"y"})");
}

// A default-constructed object with no members writes just the braces.
TEST(JsonObjectTest, EmptyObject) { EXPECT_EQ(JsonObject().write(), "{}"); }

struct IntegerCase {
  const char* name;
  std::int64_t value;
  std::string written;
};

void PrintTo(const IntegerCase& row, std::ostream* out) { *out << row.name; }

class JsonIntegerTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(JsonIntegerTest, WrittenInDecimal) {
  JsonObject body;
  // The value is passed as std::int64_t, so this uses the signed 64-bit overload for every row.
  body.set("n", GetParam().value);
  EXPECT_EQ(body.write(), "{\"n\":" + GetParam().written + "}");
}

// Min's magnitude is one larger than Max, so it cannot be negated within int64 before its digits
// are printed; that row covers this edge.
INSTANTIATE_TEST_SUITE_P(
    JsonValues, JsonIntegerTest,
    ::testing::Values(IntegerCase{"Zero", 0, "0"}, IntegerCase{"Negative", -1, "-1"},
                      IntegerCase{"DefaultTimeout", 300, "300"},
                      IntegerCase{"Max", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
                      IntegerCase{"Min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(JsonObjectTest, UnsignedIntegerKeepsItsValue) {
  JsonObject body;
  // 18446744073709551615 is above the int64 maximum; read as int64, the same bits would print as
  // -1.
  body.set("n", std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(body.write(), R"({"n":18446744073709551615})");
}

TEST(JsonObjectTest, ListsOfText) {
  JsonObject body;
  body.set("empty", JsonObject::List{}).set("ids", JsonObject::List{"a&b", "", "\xFF"});
  EXPECT_EQ(body.write(), R"({"empty":[],"ids":["a\u0026b","","\ufffd"]})");
}

TEST(JsonObjectTest, WrittenBodyReadsBackAsTheSameText) {
  // The script mixes quotes, a backslash, <, >, &&, newline, tab, backspace, form feed, 0x01, DEL,
  // a line separator and a valid multi-byte sequence, so every escape path must decode back.
  const std::string script = "if [ \"$x\" \\> 1 ] && echo <ok>; then\n\tprintf '\b\f\x01\x7f'\xE2\x80\xA8\xC3\xA9; fi";
  JsonObject body;
  body.set("script", script).set("name", "caf\xC3\xA9 \xFF");
  const auto read = api::decodeObject(body.write());
  // ASSERT ends the test here, so the at() lookups below never run on a failed decode.
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->at("script").text, script);
  // The invalid byte comes back as the three UTF-8 bytes of U+FFFD, so a round trip is exact only
  // for valid input.
  EXPECT_EQ(read->at("name").text, "caf\xC3\xA9 \xEF\xBF\xBD");
}

}  // namespace

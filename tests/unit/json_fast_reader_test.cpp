/*
 * Checks the fast JSON reader against the reference reader. For each body it either returns
 * Deferred or must give exactly the reference's event lines for a body the syntax checker calls
 * valid, along with one size hint. Two fixed tables list bodies it must read itself and bodies it
 * must leave to the reference. BodyMaker then generates random valid bodies, and mutated copies of
 * them, for a differential run. readsLikeReference is the shared check: it records failures
 * through EXPECT and also returns whether the fast reader took the body, so callers can count both
 * outcomes.
 */
#include "api/json_fast_reader.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "api/json_reader.hpp"
#include "tests/unit/json_event_log.hpp"

namespace {

using vorn::test::EventLog;

// Whether the fast reader read `body`; when it did, its events must be the
// reference reader's and the body valid by the service's rules.
bool readsLikeReference(const std::string& body) {
  // The fast reader runs first. A Deferred result returns false before the reference runs, so a
  // deferred body is never compared and its partial events are ignored.
  EventLog fast;
  if (api::readJsonFast(body, fast) == api::FastRead::Deferred) return false;
  EventLog reference;
  // Anything the fast reader accepts must also be accepted by the reference; reading a body the
  // reference rejects is a failure, not just a difference.
  EXPECT_TRUE(api::readJson(body, reference))
      << "fast reader accepted " << testing::PrintToString(body);
  // Lines are compared as text, so a number's written text, its integer value and its
  // beyond-float64 flag must all match, as EventLog::number formats them.
  EXPECT_EQ(fast.lines, reference.lines) << testing::PrintToString(body);
  // An empty message from jsonSyntaxError means the body is valid, so the fast reader may only
  // read syntactically valid bodies.
  EXPECT_EQ(api::jsonSyntaxError(body), "") << testing::PrintToString(body);
  // There must be exactly one size hint. Its object count may be above the reference's but not
  // below, and its byte count must equal the whole body, whitespace included.
  EXPECT_EQ(fast.hints, 1);
  EXPECT_GE(fast.hintObjects, reference.hintObjects);
  EXPECT_EQ(fast.hintBytes, body.size());
  return true;
}

// Builds depth opening brackets followed by as many closing ones; nested(2) is "[[]]". The tables
// use 512 as the deepest body the fast reader reads and 513 as one it defers.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One table row: name labels the test instance through the name generator and PrintTo, and body is
// the input, which may hold NUL and non-UTF-8 bytes.
struct BodyCase {
  const char* name;
  std::string body;
};

// Prints only the name, so failure output stays short even for long or binary bodies.
void PrintTo(const BodyCase& row, std::ostream* out) { *out << row.name; }

// --- Bodies the fast reader must read itself, as the reference does. ---

class JsonFastReadTest : public ::testing::TestWithParam<BodyCase> {};

// Every row in the table below must be read rather than deferred, and read the way the reference
// reads it.
TEST_P(JsonFastReadTest, ReadsAsTheReferenceDoes) {
  EXPECT_TRUE(readsLikeReference(GetParam().body));
}

// LongestNumber at 300 digits and DeepNesting at 512 levels sit exactly on the edges the fast
// reader still handles. The defer table's NumberTooLong (301) and TooDeep (513) sit one step past
// them.
INSTANTIATE_TEST_SUITE_P(
    JsonBodies, JsonFastReadTest,
    ::testing::Values(
        BodyCase{
            "Logs",
            R"({"logs":[{"timestamp":"2026-12-17T00:00:00Z","level":"info","source":"stdout",)"
            R"("message":"line 0 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},{"message":""}]})"},
        BodyCase{"Nested", R"({"a":[1,2,{"b":null,"c":[[],{}]}],"d":true,"e":false})"},
        BodyCase{"Whitespace", " \t\r\n{ \"a\" :\n[ 1 , 2 ] ,\t\"b\" : { } }\r\n"},
        BodyCase{"TopLevelString", R"("running")"}, BodyCase{"TopLevelNumber", "-12.5"},
        BodyCase{"TopLevelLiterals", "[true,false,null]"},
        BodyCase{"EmptyContainers", "[{},[],{\"\":[]}]"},
        BodyCase{"Escapes", R"(["\"\\\/\b\f\n\r\t", "a\nb", "\\", "x\"y"])"},
        BodyCase{"UnicodeEscapes",
                 R"(["caf\u00e9 \u003c \u0000 \u07FF \u0800 \uFFFF \uE000 \uD7ff"])"},
        BodyCase{"SurrogatePairs", R"(["\ud83d\ude00", "\uD800\uDC00\uDBFF\uDFFF"])"},
        BodyCase{"EscapedKey", R"({"st\u0061tus":"s","\"":1})"},
        BodyCase{
            "MultiByteText",
            "[\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF0\x90\x80\x80"
            "\xF4\x8F\xBF\xBF\"]"},
        BodyCase{"MultiByteAfterLongAscii",
                 "[\"" + std::string(37, 'a') + "\xC3\xA9" + std::string(9, 'b') + "\"]"},
        BodyCase{"DeleteCharacter", "[\"\x7f\"]"},
        BodyCase{"IntegerBounds",
                 "[0,-0,1,-1,9223372036854775807,9223372036854775808,-9223372036854775808,"
                 "-9223372036854775809,18446744073709551615,18446744073709551616,"
                 "99999999999999999999]"},
        BodyCase{"Fractions", "[0.5,-0.0,1.50,3.0,-12.000001]"},
        BodyCase{"LongestNumber", "[" + std::string(300, '9') + "]"},
        BodyCase{"DeepNesting", nested(512)},
        BodyCase{"RepeatedKeys", R"({"logs":[{"message":"a"}],"logs":null,"LOGS":[]})"}),
    [](const auto& row) { return std::string(row.param.name); });

// --- Bodies left to the reference reader, valid or not. ---

class JsonFastDeferTest : public ::testing::TestWithParam<BodyCase> {};

// Only the return value is checked, so events sent before the fast reader deferred are not looked
// at.
TEST_P(JsonFastDeferTest, LeavesTheBodyToTheReference) {
  EventLog fast;
  EXPECT_EQ(api::readJsonFast(GetParam().body, fast), api::FastRead::Deferred);
}

// Invalid bodies are mixed with valid ones the fast reader still leaves to the reference.
// Exponents, numbers beyond float64, lone surrogate escapes and invalid UTF-8 inside strings are
// all accepted by readJson, as the reader tests show.
INSTANTIATE_TEST_SUITE_P(
    JsonBodies, JsonFastDeferTest,
    ::testing::Values(
        BodyCase{"Empty", ""}, BodyCase{"OnlySpace", " \n"},
        BodyCase{"ByteOrderMark", "\xEF\xBB\xBF{}"},
        BodyCase{"TrailingGarbage", R"({"status":"running"} x)"}, BodyCase{"TwoValues", "{}{}"},
        BodyCase{"NulAfterValue", std::string("{}\0", 3)}, BodyCase{"Html", "<html></html>"},
        BodyCase{"Truncated", R"({"logs":[{"message":"a"})"},
        BodyCase{"UnclosedString", R"(["abc)"}, BodyCase{"TrailingComma", "[1,]"},
        BodyCase{"MissingColon", R"({"a" 1})"}, BodyCase{"MissingComma", "[1 2]"},
        BodyCase{"NumberKey", "{1:2}"}, BodyCase{"MisspelledLiteral", "[nul]"},
        BodyCase{"LeadingZero", "[01]"}, BodyCase{"LoneMinus", "[-]"},
        BodyCase{"BareDecimalPoint", "[1.]"}, BodyCase{"Exponent", "[1e2]"},
        BodyCase{"ExponentBeyondFloat64", "[1e400]"},
        BodyCase{"NumberTooLong", "[" + std::string(301, '9') + "]"},
        BodyCase{"TooDeep", nested(513)}, BodyCase{"ControlCharacter", "[\"a\nb\"]"},
        BodyCase{"ControlCharacterInLongText",
                 "[\"" + std::string(21, 'a') + "\x1f" + std::string(21, 'a') + "\"]"},
        BodyCase{"NulInString", std::string("[\"a\0b\"]", 7)}, BodyCase{"BadEscape", R"(["\x"])"},
        BodyCase{"ShortUnicodeEscape", R"(["\u12"])"}, BodyCase{"BadHex", R"(["\u12g4"])"},
        BodyCase{"LoneHighSurrogate", R"(["a\ud800b"])"},
        BodyCase{"HighSurrogateAtEnd", R"(["\ud800"])"},
        BodyCase{"LoneLowSurrogate", R"(["\udc00"])"},
        BodyCase{"HighBeforeOtherEscape", R"(["\ud800\u0041"])"},
        BodyCase{"HighBeforeHigh", R"(["\ud800\ud83d\ude00"])"},
        BodyCase{"InvalidByte", "[\"ok\xFF\"]"}, BodyCase{"InvalidByteInKey", "{\"k\xFE\":1}"},
        BodyCase{"LoneContinuation", "[\"\x80\"]"}, BodyCase{"OverlongTwoBytes", "[\"\xC0\x80\"]"},
        BodyCase{"OverlongThreeBytes", "[\"\xE0\x9F\xBF\"]"},
        BodyCase{"OverlongFourBytes", "[\"\xF0\x8F\xBF\xBF\"]"},
        BodyCase{"EncodedSurrogate", "[\"\xED\xA0\x80\"]"},
        BodyCase{"BeyondUnicode", "[\"\xF4\x90\x80\x80\"]"},
        BodyCase{"LeadByteF5", "[\"\xF5\x80\x80\x80\"]"},
        BodyCase{"TruncatedSequence", "[\"\xE2\x82x\"]"},
        BodyCase{"SequenceCutByBodyEnd", "[\"\xE2\x82"},
        BodyCase{"InvalidByteOutsideString", "[1,\xFF]"}),
    [](const auto& row) { return std::string(row.param.name); });

// --- Random bodies: the fast reader reads what it reads as the reference
// does, whatever it is given. ---

class BodyMaker {
 public:
  // A fixed seed makes every run produce the same bodies, so a failing body can be reproduced.
  explicit BodyMaker(unsigned seed) : random_(seed) {}

  // A valid body of the kind the fast reader must read itself.
  std::string body() { return space() + value(0) + space(); }

  // `body` with a few bytes changed, added or removed.
  std::string mutate(std::string body) {
    // Fragments meant to land on the readers' edges: escapes and surrogate halves, structure
    // characters, number parts, a misspelled literal, control bytes, invalid and truncated UTF-8,
    // and the byte-order-mark bytes. The NUL piece is built with a length, since a string literal
    // would stop at it.
    static const std::vector<std::string> kPieces = {"\"",
                                                     "\\",
                                                     "\\u",
                                                     "\\ud800",
                                                     "\\udc00",
                                                     "\\ud83d\\ude00",
                                                     "\\u00",
                                                     "\\x",
                                                     "{",
                                                     "}",
                                                     "[",
                                                     "]",
                                                     ",",
                                                     ":",
                                                     " ",
                                                     "0",
                                                     "-",
                                                     ".",
                                                     "e",
                                                     "E+",
                                                     "1e400",
                                                     "-0",
                                                     "9",
                                                     "true",
                                                     "nul",
                                                     std::string(1, '\0'),
                                                     "\n",
                                                     "\x1f",
                                                     "\x7f",
                                                     "\xFF",
                                                     "\xC3",
                                                     "\xC3\xA9",
                                                     "\xED\xA0\x80",
                                                     "\xE2\x82",
                                                     "\xF0\x9F\x98\x80",
                                                     "\xEF\xBB\xBF"};
    // Makes one to three changes per body, since pick(3) yields 0 to 2.
    const int changes = 1 + pick(3);
    for (int i = 0; i < changes; ++i) {
      // at runs from 0 to size inclusive, so an insert can append at the end. Erase and overwrite
      // guard with at < size, because index size is past the last byte.
      const auto at = static_cast<size_t>(pick(static_cast<int>(body.size()) + 1));
      switch (pick(4)) {
        case 0:
          // Inserts a whole piece, so multi-byte fragments and escapes arrive intact.
          body.insert(at, kPieces[static_cast<size_t>(pick(static_cast<int>(kPieces.size())))]);
          break;
        case 1:
          // Erases 1 to 3 bytes; std::string::erase clips the count at the end of the string.
          if (at < body.size()) body.erase(at, 1 + static_cast<size_t>(pick(3)));
          break;
        case 2:
          // Overwrites one byte with only the first byte of a piece, so a multi-byte piece leaves
          // just its lead byte.
          if (at < body.size())
            body[at] = kPieces[static_cast<size_t>(pick(static_cast<int>(kPieces.size())))][0];
          break;
        default:
          // Truncates at at. When at equals size the body is unchanged, so this branch can be a
          // no-op.
          body.resize(at);
          break;
      }
    }
    return body;
  }

 private:
  // Returns a uniform value in 0..n-1. n must be at least 1, which every caller meets, since the
  // smallest argument is body.size() + 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  std::string space() {
    // The empty string fills three of the seven slots, so most joins carry no whitespace.
    static const char* const kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    return kSpaces[pick(7)];
  }

  std::string value(int depth) {
    // Below depth 6 all eight cases can occur: objects for 0 and 1, arrays for 2. From depth 6
    // only 3 to 7 can occur, which are strings, numbers and literals, so nesting never goes past
    // six containers, far under the 512 limit.
    switch (depth < 6 ? pick(8) : 3 + pick(5)) {
      case 0:
      case 1: {
        std::string text = "{";
        // Zero to four members; zero gives "{}".
        const int members = pick(5);
        for (int i = 0; i < members; ++i) {
          if (i > 0) text += ",";
          // Keys come from string(), so they carry the same escapes and multi-byte text as values.
          text += space() + string() + space() + ":" + space() + value(depth + 1) + space();
        }
        return text + "}";
      }
      case 2: {
        std::string text = "[";
        const int elements = pick(5);
        for (int i = 0; i < elements; ++i) {
          if (i > 0) text += ",";
          text += space() + value(depth + 1) + space();
        }
        return text + "]";
      }
      case 3:
      case 4:
        return string();
      case 5:
        return number();
      default: {
        static const char* const kLiterals[] = {"true", "false", "null"};
        return kLiterals[pick(3)];
      }
    }
  }

  // ReadsEveryGeneratedBody requires every generated body to be read, so each piece must be one
  // the fast reader handles itself. That means escapes, surrogate pairs but never a lone half,
  // complete multi-byte sequences, the delete byte, and structure characters that mean nothing
  // inside quotes.
  std::string string() {
    static const std::vector<std::string> kPieces = {"a",
                                                     "status",
                                                     "0123456789abcdef0123",
                                                     " ",
                                                     "{",
                                                     "}",
                                                     "[",
                                                     "]",
                                                     ":",
                                                     ",",
                                                     "\x7f",
                                                     "\\\"",
                                                     "\\\\",
                                                     "\\/",
                                                     "\\b",
                                                     "\\f",
                                                     "\\n",
                                                     "\\r",
                                                     "\\t",
                                                     "\\u0041",
                                                     "\\u00e9",
                                                     "\\u0000",
                                                     "\\u20AC",
                                                     "\\uFFFF",
                                                     "\\ud83d\\ude00",
                                                     "\\uDBFF\\uDFFF",
                                                     "\xC3\xA9",
                                                     "\xE2\x82\xAC",
                                                     "\xF0\x9F\x98\x80",
                                                     "\xEF\xBF\xBD",
                                                     "\xF4\x8F\xBF\xBF"};
    std::string text = "\"";
    // Zero to eleven pieces; zero gives the empty string literal.
    const int pieces = pick(12);
    for (int i = 0; i < pieces; ++i) {
      text += kPieces[static_cast<size_t>(pick(static_cast<int>(kPieces.size())))];
    }
    return text + "\"";
  }

  std::string number() {
    // There are no exponents, since the Exponent row shows they are deferred. The list covers
    // values just inside and just past the signed and unsigned 64-bit limits, plus a longer
    // integer.
    static const char* const kNumbers[] = {"0",
                                           "-0",
                                           "7",
                                           "-42",
                                           "3.25",
                                           "-0.001",
                                           "100.0",
                                           "9223372036854775807",
                                           "9223372036854775808",
                                           "-9223372036854775808",
                                           "-9223372036854775809",
                                           "18446744073709551616",
                                           "12345678901234567890123"};
    return kNumbers[pick(13)];
  }

  // The standard fixes mt19937's output for a given seed.
  std::mt19937 random_;
};

// Every valid generated body must be read by the fast reader. ASSERT stops at the first deferred
// one and prints it.
TEST(JsonFastDifferentialTest, ReadsEveryGeneratedBody) {
  BodyMaker maker(20261217);
  for (int i = 0; i < 2000; ++i) {
    const std::string body = maker.body();
    ASSERT_TRUE(readsLikeReference(body)) << "deferred " << testing::PrintToString(body);
  }
}

// Mutated bodies may be valid or invalid; each must either be read as the reference reads it or be
// deferred.
TEST(JsonFastDifferentialTest, MutatedBodiesAreReadAsTheReferenceDoesOrDeferred) {
  BodyMaker maker(424242);
  int read = 0;
  int deferred = 0;
  for (int i = 0; i < 20000; ++i) {
    // A fresh body per round, then mutated; both steps draw from the same engine, so the sequence
    // depends on their order.
    const std::string body = maker.mutate(maker.body());
    if (readsLikeReference(body)) {
      ++read;
    } else {
      ++deferred;
    }
    // readsLikeReference fails through EXPECT, which does not stop the loop. This return ends the
    // test after the first failing body instead of repeating the failure thousands of times.
    if (HasFailure()) return;
  }
  // Both outcomes must have been exercised for the comparison to mean much.
  EXPECT_GT(read, 1000);
  EXPECT_GT(deferred, 1000);
}

}  // namespace

/*
 * Table-driven checks of the base UTF-8 helpers: counting characters, decoding one character,
 * right padding by character count, and replacing invalid bytes. Each test loops over rows of
 * input and expected result, and SCOPED_TRACE puts the input into any failure message so the
 * failing row can be found. Across all four helpers the tables hold one rule: a byte that is not
 * part of a valid sequence is counted, decoded or replaced as a unit of its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace {

TEST(Utf8Test, CountsCharactersAndEachStrayByte) {
  struct Case {
    std::string text;
    size_t count;
  };
  // A valid multi-byte sequence counts once, and each byte of a truncated or invalid sequence
  // counts once. For example, the cut-off row is one ASCII letter plus two stray bytes, giving 3.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xc3\xa9", 1},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 3},
      {"\xf0\x9f\x98\x80", 1},
      {"\xff", 1},
      {"a\xe2\x82", 3},         // a cut-off sequence: one per byte
      {"\xed\xa0\x80", 3},      // an encoded surrogate
      {"\xf4\x90\x80\x80", 4},  // beyond U+10FFFF
      {"\xc0\x80", 2},          // an overlong form
      {"\xc3\xa9\xff"
       "a",
       3},
      {"\xe2\x82\xac\x80", 2},  // a stray continuation byte after a valid one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::runeCount(c.text), c.count);
  }
}

TEST(Utf8Test, DecodesOneCharacter) {
  struct Case {
    std::string text;
    char32_t rune;
    size_t width;
  };
  // Empty input gives the replacement character with width 0. Every invalid start gives it with
  // width 1, so a caller stepping by width moves one byte past a bad byte and stops only at the
  // end.
  const Case cases[] = {
      {"", base::kReplacementChar, 0},
      {"a", U'a', 1},
      {"\xc3\xa9z", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xe0\x80\x80", base::kReplacementChar, 1},
      {"\xe2\x28\xa1", base::kReplacementChar, 1},
      {"\xf0\x9f\x98", base::kReplacementChar, 1},
      {"\x80", base::kReplacementChar, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const base::DecodedRune decoded = base::decodeRune(c.text);
    EXPECT_EQ(decoded.rune, c.rune);
    EXPECT_EQ(decoded.width, c.width);
  }
}

TEST(Utf8Test, PadsByCharactersAndNeverCuts) {
  struct Case {
    std::string text;
    size_t width;
    std::string padded;
  };
  // The width is a target number of characters, not bytes. A two-byte character padded to 3 gets
  // two spaces, and text already at or past the width comes back unchanged rather than cut.
  const Case cases[] = {
      {"", 2, "  "},
      {"ab", 4, "ab  "},
      {"ab", 2, "ab"},
      {"abcdef", 3, "abcdef"},
      {"\xc3\xa9", 3, "\xc3\xa9  "},
      {"\xe6\x97\xa5\xe6\x9c\xac", 3, "\xe6\x97\xa5\xe6\x9c\xac "},
      {"\xff", 2, "\xff "},
      {"\xe2\x82", 3, "\xe2\x82 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::padRight(c.text, c.width), c.padded);
  }
}

TEST(Utf8Test, ReplacesEveryInvalidByte) {
  // The expected output has one copy of this three-byte replacement sequence for each invalid
  // input byte.
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string text;
    std::string valid;
  };
  // The last row keeps the leading valid character and replaces the stray continuation byte and
  // the lone trailing start byte separately, giving two replacements.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe2\x82", r + r},
      {"\xed\xa0\x80", r + r + r},
      {"\xc3\xa9\x80\xc3", "\xc3\xa9" + r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::toValidUtf8(c.text), c.valid);
  }
}

}  // namespace

/*
 * Checks the quoting helpers against tables of inputs and the exact output each must give:
 * double-quoted byte strings, single code points in single quotes, back-quoting that falls back to
 * double quotes, and the printability test the escapes rest on. Expected values use raw literals
 * where they hold backslash escapes and plain literals where bytes must pass through unchanged.
 * Every loop sets SCOPED_TRACE so a failure names its case.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/go_quote.hpp"

namespace {

TEST(GoQuoteTest, QuotesLikeStrconvQuote) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // Single quotes and backticks stay unescaped inside double quotes; only the double quote and
  // backslash are escaped.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c'd`", R"("a\"b\\c'd`")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      // Bytes that are not UTF-8 are shown one by one.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // an overlong form
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Printable characters beyond ASCII stay as they are.
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"e\xcc\x81", "\"e\xcc\x81\""},                // a combining mark
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD
      {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},  // U+E0100, a variation selector
      // Controls, format characters, separators, private use, unassigned.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x81\xa5", R"("\u2065")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xcd\xb8", R"("\u0378")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"a\nb\xff"
       "c",
       R"("a\nb\xffc")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(base::goQuote(c.text), c.quoted);
  }
}

// Unlike the string form, the single quote is escaped and the double quote left as it is.
TEST(GoQuoteTest, QuotesOneCharacterLikeQuoteRune) {
  struct Case {
    char32_t rune;
    std::string quoted;
  };
  // Rune 0xC3 yields two bytes in the quotes, not the single raw byte 0xC3.
  const Case cases[] = {
      {U'x', "'x'"},
      {U'\'', R"('\'')"},
      {U'"', R"('"')"},
      {U'\\', R"('\\')"},
      {U'\n', R"('\n')"},
      {0, R"('\x00')"},
      {0x7F, R"('\x7f')"},
      {0xC3, "'\xc3\x83'"},
      {0xAD, R"('\u00ad')"},
      {0x85, R"('\u0085')"},
      {0x1F600, "'\xf0\x9f\x98\x80'"},
      {0xE0001, R"('\U000e0001')"},
      // Not a character at all: shown as the replacement character.
      {0xD800, "'\xef\xbf\xbd'"},
      {0x110000, "'\xef\xbf\xbd'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(base::goQuoteRune(c.rune), c.quoted);
  }
}

// Back quotes are kept while the text has no backtick, no control byte other than tab, and only
// valid UTF-8 without the byte order mark; otherwise the double-quoted form comes back.
TEST(GoQuoteTest, BackquotesWhenGoCan) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"foo", "`foo`"},
      {"", "``"},
      {"a\tb", "`a\tb`"},
      {"say \"hi\"", "`say \"hi\"`"},
      {"back\\slash", "`back\\slash`"},
      {"\xc3\xa9", "`\xc3\xa9`"},
      // Multi-byte characters are taken as printable, but not the byte order mark.
      {"\xc2\xad", "`\xc2\xad`"},
      {"\xe2\x80\x8b", "`\xe2\x80\x8b`"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"a`b", R"("a`b")"},
      {"a\nb", R"("a\nb")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(base::goQuoteBack(c.text), c.quoted);
  }
}

TEST(GoQuoteTest, PrintableLikeUnicodeIsPrint) {
  struct Case {
    char32_t rune;
    bool printable;
  };
  // Neighbouring code points such as 0x377 and 0x378, 0xA0 and 0xA1, or 0xE01EF and 0xE01F0 pin
  // down both sides of each edge.
  const Case cases[] = {
      {U' ', true},    {U'~', true},     {0x1F, false},     {0x7F, false},     {0x9F, false},
      {0xA0, false},   {0xA1, true},     {0xAD, false},     {0xFF, true},      {0x377, true},
      {0x378, false},  {0x61C, false},   {0x2065, false},   {0xFFFD, true},    {0xFFFE, false},
      {0xD800, false}, {0x1F600, true},  {0x30000, true},   {0x3134B, false},  {0xE0100, true},
      {0xE01EF, true}, {0xE01F0, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& c : cases) {
    // The cast makes the trace show the code point as a number.
    SCOPED_TRACE(static_cast<unsigned>(c.rune));
    EXPECT_EQ(base::isGoPrintable(c.rune), c.printable);
  }
}

}  // namespace

// Random identifiers come from the kernel in the promised shapes, and the
// token comparison tells equal secrets from all others.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/random.hpp"

namespace base {
namespace {

bool allLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RandomHexTest, GivesTwoLowerCaseDigitsPerByte) {
  // 300 bytes take more than one getrandom call's guaranteed share.
  for (const std::size_t bytes : {0u, 1u, 6u, 24u, 300u}) {
    SCOPED_TRACE(bytes);
    const auto text = randomHex(bytes);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(text->size(), 2 * bytes);
    EXPECT_TRUE(allLowerHex(*text)) << *text;
  }
}

TEST(RandomHexTest, NeverRepeatsItself) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto text = randomHex(8);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    seen.insert(*text);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(NewUuidTest, IsARandomVersionFourUuid) {
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 1000; ++i) {
    const auto uuid = newUuid();
    ASSERT_TRUE(uuid.has_value()) << uuid.error().message();
    ASSERT_EQ(uuid->size(), 36u) << *uuid;
    for (const std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ((*uuid)[dash], '-') << *uuid;
    std::string digits = *uuid;
    std::erase(digits, '-');
    EXPECT_EQ(digits.size(), 32u) << *uuid;
    EXPECT_TRUE(allLowerHex(digits)) << *uuid;
    EXPECT_EQ((*uuid)[14], '4') << *uuid;
    variants.insert((*uuid)[19]);
    seen.insert(*uuid);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // The variant bits are 10, the two bits after them random: all four
  // digits 8, 9, a and b show up in a thousand draws, and nothing else.
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

TEST(ConstantTimeEqualTest, IsTrueForEqualSecretsOnly) {
  struct Case {
    std::string given;
    std::string expected;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"token", "token", true},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {"token", "tokem", false},
      {"Token", "token", false},
      {"toke", "token", false},
      {"token", "toke", false},
      {"", "token", false},
      {"token", "", false},
      // A missing byte is not read as a NUL.
      {"token", std::string("token\0", 6), false},
      {std::string("token\0", 6), "token", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.given) + " vs " + testing::PrintToString(c.expected));
    EXPECT_EQ(constantTimeEqual(c.given, c.expected), c.equal);
  }
}

}  // namespace
}  // namespace base

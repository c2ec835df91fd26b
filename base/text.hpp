#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// `text` when it is at most `maxLen` bytes long, else its first `maxLen` - 3
// bytes and "...". Counts bytes, so a cut may fall inside a character.
std::string truncate(std::string_view text, size_t maxLen);

// `text` quoted as one word for a POSIX shell: between single quotes, each
// single quote inside written as '"'"'. Nothing else is special.
std::string shellescape(std::string_view text);

// The value of an ASCII hexadecimal digit (either case), or -1 for any other
// byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The words joined with single spaces, no quoting added.
std::string joinWords(const std::vector<std::string>& words, size_t from = 0);

// Collects report text and writes it to standard output in large blocks, so
// that a report of many lines costs few system calls. Writes what it holds
// when full and when destroyed.
class OutBlock {
 public:
  OutBlock() = default;
  OutBlock(const OutBlock&) = delete;
  OutBlock& operator=(const OutBlock&) = delete;
  ~OutBlock();
  OutBlock& operator<<(std::string_view text);
  void flush();

 private:
  std::string pending_;
};

}  // namespace base

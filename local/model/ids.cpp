#include "local/model/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace local {
namespace {

void fillRandom(unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::getrandom(data + done, size - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // getrandom cannot fail on a kernel that has it once it is seeded;
      // failing open with predictable identifiers is not an option.
      std::abort();
    }
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";

std::string hexOf(const unsigned char* data, std::size_t size) {
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kHexDigits[data[i] >> 4]);
    text.push_back(kHexDigits[data[i] & 0x0f]);
  }
  return text;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> data(bytes);
  fillRandom(data.data(), data.size());
  return hexOf(data.data(), data.size());
}

std::string newUuid() {
  std::array<unsigned char, 16> data{};
  fillRandom(data.data(), data.size());
  data[6] = static_cast<unsigned char>((data[6] & 0x0f) | 0x40);
  data[8] = static_cast<unsigned char>((data[8] & 0x3f) | 0x80);
  const std::string hex = hexOf(data.data(), data.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Walk the expected secret's whole length whatever the other holds.
  unsigned difference = a.size() == b.size() ? 0U : 1U;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const auto left = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    difference |= static_cast<unsigned>(left ^ static_cast<unsigned char>(b[i]));
  }
  return difference == 0;
}

bool validWorkspaceId(std::string_view id) {
  if (id.empty() || id.size() > 128 || !isAlnum(id.front())) return false;
  for (const char c : id) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool validFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace local

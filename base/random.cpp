#include "base/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <vector>

#include "base/os_error.hpp"

namespace base {
namespace {

Result<void> fillRandom(unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // Without flags getrandom waits until the kernel's pool is seeded, and
    // from then on a request of up to 256 bytes is never cut short.
    const ssize_t got = ::getrandom(data + done, size - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      return fail("read random bytes from the kernel: getrandom: " + errnoText(errno));
    }
  }
  return {};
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

}  // namespace

Result<std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> data(bytes);
  if (auto filled = fillRandom(data.data(), data.size()); !filled) return fail(filled.error());
  return hexOf(data.data(), data.size());
}

Result<std::string> newUuid() {
  std::array<unsigned char, 16> data{};
  if (auto filled = fillRandom(data.data(), data.size()); !filled) return fail(filled.error());
  // Version 4 in the high nibble of byte 6, the RFC 4122 variant (binary
  // 10) in the top bits of byte 8.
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

}  // namespace base

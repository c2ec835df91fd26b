/*
 * Text helpers for shell quoting, cutting to a byte length and joining words, plus OutBlock, which
 * gathers text in pending_ and hands it to printOut in blocks of at most 64 KiB.
 */
#include "base/text.hpp"

#include "base/output.hpp"

namespace base {

std::string shellescape(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Closes the quote, writes the quote inside double quotes and reopens, so it's becomes
      // 'it'"'"'s'.
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}
namespace {
constexpr size_t kBlockSize = 64 * 1024;
}  // namespace

std::string truncate(std::string_view text, size_t maxLen) {
  if (text.size() <= maxLen) return std::string(text);
  return std::string(text.substr(0, maxLen - 3)) + "...";
}

std::string joinWords(const std::vector<std::string>& words, size_t from) {
  std::string joined;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) joined += ' ';
    joined += words[i];
  }
  return joined;
}

OutBlock::~OutBlock() { flush(); }

OutBlock& OutBlock::operator<<(std::string_view text) {
  if (pending_.size() + text.size() > kBlockSize) {
    flush();
    // After the flush, text of a block or more goes out directly, so output keeps its order.
    if (text.size() >= kBlockSize) {
      printOut(text);
      return *this;
    }
  }
  pending_.append(text);
  return *this;
}

void OutBlock::flush() {
  if (pending_.empty()) return;
  printOut(pending_);
  pending_.clear();
}

}  // namespace base

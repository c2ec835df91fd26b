#include "tests/support/run_matchers.hpp"

#include <algorithm>

namespace vorn::test {
namespace {

// The text with control characters made visible, for failure messages.
std::string visible(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      static constexpr char kDigits[] = "0123456789abcdef";
      shown += "\\x";
      shown += kDigits[byte >> 4];
      shown += kDigits[byte & 0x0f];
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string_view lineAt(std::string_view text, size_t index) {
  size_t begin = 0;
  for (size_t i = 0; i < index; ++i) {
    const size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) return "<no such line>";
    begin = end + 1;
  }
  return text.substr(begin, text.find('\n', begin) - begin);
}

// Where the two texts first differ, as "line N: expected ... / actual ...".
std::string firstDifference(std::string_view expected, std::string_view actual) {
  const size_t lines =
      static_cast<size_t>(std::max(std::count(expected.begin(), expected.end(), '\n'),
                                   std::count(actual.begin(), actual.end(), '\n'))) +
      1;
  for (size_t i = 0; i < lines; ++i) {
    const std::string_view want = lineAt(expected, i);
    const std::string_view got = lineAt(actual, i);
    if (!textMatches(want, got)) {
      return "line " + std::to_string(i + 1) + ":\n    expected: \"" + visible(want) +
             "\"\n    actual:   \"" + visible(got) + "\"";
    }
  }
  return "the texts differ in their line ends:\n    expected: \"" + visible(expected) +
         "\"\n    actual:   \"" + visible(actual) + "\"";
}

}  // namespace

bool textMatches(std::string_view expected, std::string_view actual) {
  const size_t marker = expected.find(kAnyReason);
  if (marker == std::string_view::npos) return expected == actual;
  const std::string_view head = expected.substr(0, marker);
  const std::string_view tail = expected.substr(marker + kAnyReason.size());
  if (!actual.starts_with(head)) return false;
  actual.remove_prefix(head.size());
  // The reason runs to the end of its line; the rest must match in turn.
  const size_t lineEnd = std::min(actual.find('\n'), actual.size());
  if (lineEnd == 0) return false;
  return textMatches(tail, actual.substr(lineEnd));
}

::testing::AssertionResult ranAs(const RunResult& result, int exitCode, std::string_view out,
                                 std::string_view err) {
  std::string problems;
  if (!result.startError.empty() || result.timedOut || result.signal != 0 ||
      result.exitCode != exitCode) {
    problems += "\n  expected exit status " + std::to_string(exitCode);
  }
  if (!textMatches(out, result.out))
    problems += "\n  stdout differs at " + firstDifference(out, result.out);
  if (!textMatches(err, result.err))
    problems += "\n  stderr differs at " + firstDifference(err, result.err);
  if (problems.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << problems << "\n  the run: " << result.describe();
}

std::string shown(const std::vector<std::string>& args) {
  std::string line = "vorn";
  for (const auto& arg : args) line += " '" + arg + "'";
  return line;
}

}  // namespace vorn::test

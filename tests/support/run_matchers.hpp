#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.hpp"

namespace vorn::test {

// Stands, in an expected text, for words whose wording is not ours to fix
// (a number parser's reason): one or more characters on a single line.
inline constexpr std::string_view kAnyReason = "{reason}";

// Whether `actual` equals `expected`, where each kAnyReason in `expected`
// matches one or more characters other than a newline.
bool textMatches(std::string_view expected, std::string_view actual);

// The exit status, standard output and standard error are exactly as
// expected (texts compared with textMatches). On a mismatch the message
// shows the first differing line of each stream and the whole run.
// A command line for failure messages: vorn and each argument in single
// quotes.
std::string shown(const std::vector<std::string>& args);

::testing::AssertionResult ranAs(const RunResult& result, int exitCode, std::string_view out,
                                 std::string_view err);

}  // namespace vorn::test

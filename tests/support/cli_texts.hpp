#pragma once

#include <string>
#include <string_view>

namespace vorn::test {

// The base URL vorn uses when neither --api nor VORN_API_URL gives one.
inline constexpr std::string_view kBuiltInApiUrl = "https://api.nobrel.io";

// The expected usage block of the command at `path` ("" for the root, "run",
// "cron add", "completion bash", ...), its --api line showing
// `apiDefaultQuoted` (the default already in double quotes, as %q prints it).
std::string expectedUsage(std::string_view path, std::string_view apiDefaultQuoted = "");

// The expected help of the command at `path`: its long text (or its short
// text), a blank line and its usage block. Not for the completion
// subcommands, whose long texts are our own.
std::string expectedHelp(std::string_view path, std::string_view apiDefaultQuoted = "");

// What standard error holds when the command at `path` fails with `message`:
// the error line, the command's usage block and a blank line.
std::string expectedFailure(std::string_view path, std::string_view message,
                            std::string_view apiDefaultQuoted = "");

}  // namespace vorn::test

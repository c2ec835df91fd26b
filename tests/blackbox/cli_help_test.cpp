// Help output of every command, reached every way there is, and the parts
// of it that depend on the environment.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cli_texts.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run_matchers.hpp"

namespace vorn::test {
namespace {

// Splits a command path on whitespace, so "cron add" gives {"cron", "add"} and the root path ""
// gives no words at all.
std::vector<std::string> words(const std::string& path) {
  std::vector<std::string> split;
  std::istringstream stream(path);
  for (std::string word; stream >> word;) split.push_back(word);
  return split;
}

// Takes front by value and appends back to it, so joined({"cron", "add"}, {"-h"}) is {"cron",
// "add", "-h"}; with front {"help"} it puts the help command before the path instead.
std::vector<std::string> joined(std::vector<std::string> front,
                                const std::vector<std::string>& back) {
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

// Quotes each argument for SCOPED_TRACE so that empty words and words holding spaces stay visible,
// e.g. {"cron", ""} is shown as vorn 'cron' ''.
std::string shown(const std::vector<std::string>& args) {
  std::string line = "vorn";
  for (const auto& arg : args) line += " '" + arg + "'";
  return line;
}

// Every command with a help text of its own.
const char* const kCommands[] = {
    "",     "run",        "exec",     "ssh",       "list",        "logs",        "status",
    "url",  "cron",       "cron add", "cron list", "cron remove", "cron enable", "cron disable",
    "help", "completion",
};

// Every path is tried three ways: with --help after it, with -h after it, and after the help
// command. Each run must exit 0, print exactly expectedHelp(path) and write nothing to stderr.
TEST(CliHelp, EveryCommandByLongOptionShortOptionAndHelpCommand) {
  // Taking path as std::string by value converts each const char* entry, so words() and
  // expectedHelp() get a string.
  for (const std::string path : kCommands) {
    const auto commandWords = words(path);
    for (const auto& args : {joined(commandWords, {"--help"}), joined(commandWords, {"-h"}),
                             joined({"help"}, commandWords)}) {
      SCOPED_TRACE(shown(args));
      EXPECT_TRUE(ranAs(runVorn(args), 0, expectedHelp(path), ""));
    }
  }
}

// Lines that name only the root or a command group, with unknown words or options only after it,
// must still show that command's help and exit 0, e.g. "cron foo bar -v" gives the help of cron.
TEST(CliHelp, CommandsWithoutHandlerShowTheirHelp) {
  struct Row {
    std::vector<std::string> args;
    std::string path;
  };
  const Row rows[] = {
      {{}, ""},
      {{"cron"}, "cron"},
      {{"cron", "foo"}, "cron"},
      {{"cron", "foo", "bar", "-v"}, "cron"},
      {{"completion"}, "completion"},
      {{"completion", "foo"}, "completion"},
      {{"-v"}, ""},
      // --api takes the next word as its value, so "run" names no command.
      {{"--api", "run"}, ""},
      {{"--token=x", "--verbose"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(shown(row.args));
    EXPECT_TRUE(ranAs(runVorn(row.args), 0, expectedHelp(row.path), ""));
  }
}

// A help request beats every other rule: an option value left dangling ("-h -n x"), extra
// positionals, --help written before the command, and unknown words after a known path with the
// help command ("help cron foo" falls back to cron).
TEST(CliHelp, HelpWinsOverArgumentRulesAndPositionals) {
  struct Row {
    std::vector<std::string> args;
    std::string path;
  };
  const Row rows[] = {
      {{"logs", "--help"}, "logs"},
      {{"status", "a", "b", "c", "-h"}, "status"},
      {{"exec", "ws", "--help"}, "exec"},
      {{"run", "echo", "hi", "-h"}, "run"},
      {{"cron", "add", "-h", "-n", "x"}, "cron add"},
      {{"--help", "list"}, "list"},
      {{"help", "cron", "foo"}, "cron"},
      {{"help", "cron", "add", "extra"}, "cron add"},
      {{"help", "help"}, "help"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(shown(row.args));
    EXPECT_TRUE(ranAs(runVorn(row.args), 0, expectedHelp(row.path), ""));
  }
}

// The long texts of the completion subcommands are our own; only the part
// from "Usage:" on is fixed.
TEST(CliHelp, CompletionSubcommandsUsageAndFlags) {
  for (const std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    const std::string path = "completion " + shell;
    for (const auto& args : {std::vector<std::string>{"completion", shell, "--help"},
                             std::vector<std::string>{"completion", shell, "-h"},
                             std::vector<std::string>{"help", "completion", shell}}) {
      SCOPED_TRACE(shown(args));
      const RunResult result = runVorn(args);
      // The usage block must be preceded by exactly one blank line, so the comparison includes the
      // two newlines in front of it.
      const std::string usage = "\n\n" + expectedUsage(path);
      // Passing result.out as the expected output makes ranAs compare only the exit status and
      // stderr.
      ASSERT_TRUE(ranAs(result, 0, result.out, "")) << "exit status and empty stderr";
      // Strictly greater so the substr offsets below stay in range and at least one character
      // comes before the block.
      ASSERT_GT(result.out.size(), usage.size()) << result.describe();
      EXPECT_EQ(result.out.substr(result.out.size() - usage.size()), usage);
      // The text before the usage block must hold something other than spaces and newlines.
      EXPECT_NE(result.out.substr(0, result.out.size() - usage.size()).find_first_not_of(" \n"),
                std::string::npos)
          << "a description comes before the usage block";
    }
  }
}

// In the default that --api shows in help, quotes and backslashes get backslash escapes and a tab
// becomes \t, so a"b\c shows as "a\"b\\c". An empty VORN_API_URL gives the built-in default.
TEST(CliHelp, ApiDefaultComesFromTheEnvironment) {
  struct Row {
    std::string apiUrl;  // VORN_API_URL
    std::string shownDefault;
  };
  const Row rows[] = {
      {"http://env.example:9/base", "\"http://env.example:9/base\""},
      {"", "\"https://api.nobrel.io\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there", "\"tab\\there\""},
  };
  for (const Row& row : rows) {
    Environment env = basicEnvironment();
    env["VORN_API_URL"] = row.apiUrl;
    // The root, a command and a nested command, each of whose help shows the --api default.
    for (const std::string path : {"", "list", "cron add"}) {
      auto args = words(path);
      args.push_back("--help");
      SCOPED_TRACE("VORN_API_URL=" + row.apiUrl + " " + shown(args));
      EXPECT_TRUE(ranAs(runVorn(args, env), 0, expectedHelp(path, row.shownDefault), ""));
    }
  }
}

// Only the environment sets the shown default, so with basicEnvironment() the text matches
// expectedHelp("") even though --api names another URL.
TEST(CliHelp, ApiOptionDoesNotChangeTheShownDefault) {
  EXPECT_TRUE(ranAs(runVorn({"--api", "http://given.example", "--help"}), 0, expectedHelp(""), ""));
}

// Both token variables are set, yet the help must equal the plain text and hold neither value.
TEST(CliHelp, TokenFromTheEnvironmentIsNeverShown) {
  Environment env = basicEnvironment();
  env["VORN_TOKEN"] = "secret-token-1";
  env["VORN_API_TOKEN"] = "secret-token-2";
  for (const std::string path : {"", "run", "cron"}) {
    auto args = words(path);
    args.push_back("--help");
    SCOPED_TRACE(shown(args));
    const RunResult result = runVorn(args, env);
    EXPECT_TRUE(ranAs(result, 0, expectedHelp(path), ""));
    EXPECT_EQ(result.out.find("secret-token"), std::string::npos);
  }
}

TEST(CliHelp, ProgramIsCalledVornWhateverTheFileIsCalled) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vorn-name-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path other = folder / "other-name";
  // create_symlink fails when the link already exists, so a leftover from an earlier run with the
  // same pid is removed first.
  std::filesystem::remove(other);
  std::filesystem::create_symlink(vornBinary(), other);

  RunOptions options;
  options.executable = other.string();
  options.env = basicEnvironment();
  options.args = {"--help"};
  EXPECT_TRUE(ranAs(runProcess(options), 0, expectedHelp(""), ""));
  options.args = {"foo"};
  // An unknown command exits 1 with empty stdout, and the error names the program vorn rather than
  // other-name.
  EXPECT_TRUE(ranAs(runProcess(options), 1, "",
                    "Error: unknown command \"foo\" for \"vorn\"\nRun 'vorn --help' for usage.\n"));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vorn::test

// How a command line that cannot run is reported: unknown commands with
// their suggestions, argument rules, option parse errors and unknown help
// topics. None of these reaches a handler, so nothing is sent anywhere.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/cli_texts.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run_matchers.hpp"

namespace vorn::test {
namespace {

// Builds the whole expected stderr: the error line, then an optional suggestion block whose lines
// each start with a tab and end with a newline, then the usage hint. Without suggestions the block
// and its blank line are left out, so "foo" gives just two lines.
std::string unknownCommand(const std::string& quotedWord, const std::string& suggestions = "") {
  std::string text = "Error: unknown command " + quotedWord + " for \"vorn\"";
  if (!suggestions.empty()) text += "\n\nDid you mean this?\n" + suggestions;
  return text + "\nRun 'vorn --help' for usage.\n";
}

// Each row expects exit status 1, nothing on stdout and exactly the row's stderr text.
TEST(CliErrors, UnknownCommandAtTheRoot) {
  struct Row {
    std::vector<std::string> args;
    std::string stderrText;
  };
  // Suggestions must appear in the listed order, for example ssh before list for "lst". Upper-case
  // words are still unknown but get suggestions, as "STATUS" and "Cron" show.
  const Row rows[] = {
      {{"foo"}, unknownCommand("\"foo\"")},
      {{"stat"}, unknownCommand("\"stat\"", "\tstatus\n")},
      {{"lst"}, unknownCommand("\"lst\"", "\tssh\n\tlist\n")},
      {{"STATUS"}, unknownCommand("\"STATUS\"", "\tstatus\n")},
      {{"Cron"}, unknownCommand("\"Cron\"", "\trun\n\tcron\n")},
      {{"comp"}, unknownCommand("\"comp\"", "\tcompletion\n")},
      {{"lis"}, unknownCommand("\"lis\"", "\tlist\n\tlogs\n")},
      // help is never suggested, though "hel" begins it.
      {{"hel"}, unknownCommand("\"hel\"", "\turl\n")},
      {{"he"}, unknownCommand("\"he\"")},
      // The hidden completion entry is never suggested either.
      {{"_complete"}, unknownCommand("\"_complete\"")},
      // Options before the word are skipped, with their values.
      {{"--token", "T", "foo"}, unknownCommand("\"foo\"")},
      {{"-v", "--api=x", "foo", "run"}, unknownCommand("\"foo\"")},
  };
  for (const Row& row : rows) {
    // Puts the row's arguments into any failure message, so a failing row can be found among the
    // rest.
    SCOPED_TRACE(shown(row.args));
    EXPECT_TRUE(ranAs(runVorn(row.args), 1, "", row.stderrText));
  }
}

// The word is shown as Go's %q shows it.
TEST(CliErrors, UnknownCommandWordIsQuoted) {
  struct Row {
    std::string word;
    std::string quoted;
  };
  const Row rows[] = {
      {"tab\there", R"("tab\there")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"bell\ax", R"("bell\ax")"},
      {"esc\x1b[0m", R"("esc\x1b[0m")"},
      {"del\x7f"
       "ete",
       R"("del\x7fete")"},
      {"bad\xff"
       "byte",
       R"("bad\xffbyte")"},
      {"cut\xe2\x82"
       "end",
       R"("cut\xe2\x82end")"},
      {"say\"hi\\", R"("say\"hi\\")"},
      {"h\xc3\xa9llo-world", "\"h\xc3\xa9llo-world\""},
      {"smile\xf0\x9f\x98\x80", "\"smile\xf0\x9f\x98\x80\""},
      {"repl\xef\xbf\xbd"
       "char",
       "\"repl\xef\xbf\xbd"
       "char\""},
      {"no\xc2\xa0"
       "break",
       R"("no\u00a0break")"},
      {"zw\xe2\x80\x8bspace", R"("zw\u200bspace")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.quoted);
    // The word is the only argument, so it is the word taken as the command.
    EXPECT_TRUE(ranAs(runVorn({row.word}), 1, "", unknownCommand(row.quoted)));
  }
}

TEST(CliErrors, ArgumentRulesShowTheUsageOfTheCommand) {
  struct Row {
    std::vector<std::string> args;
    std::string path;
    std::string message;
  };
  // Only positional words are counted. Options with their values, such as -n and -s for cron add
  // or -v and --token around logs, never count toward the rule.
  const Row rows[] = {
      {{"logs"}, "logs", "accepts 1 arg(s), received 0"},
      {{"status", "a", "b"}, "status", "accepts 1 arg(s), received 2"},
      {{"url"}, "url", "accepts 1 arg(s), received 0"},
      {{"exec", "ws"}, "exec", "requires at least 2 arg(s), only received 1"},
      {{"ssh"}, "ssh", "requires at least 1 arg(s), only received 0"},
      {{"run"}, "run", "requires at least 1 arg(s), only received 0"},
      // The rule is checked before any check of the options' combination.
      {{"run", "--ephemeral", "-w", "x"}, "run", "requires at least 1 arg(s), only received 0"},
      {{"run", "--wait=false"}, "run", "requires at least 1 arg(s), only received 0"},
      {{"cron", "add", "-n", "x", "-s", "* * * * *"},
       "cron add",
       "requires at least 1 arg(s), only received 0"},
      {{"cron", "remove"}, "cron remove", "accepts 1 arg(s), received 0"},
      {{"cron", "enable", "a", "b"}, "cron enable", "accepts 1 arg(s), received 2"},
      {{"cron", "disable"}, "cron disable", "accepts 1 arg(s), received 0"},
      {{"-v", "logs", "--token", "T"}, "logs", "accepts 1 arg(s), received 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(shown(row.args));
    EXPECT_TRUE(ranAs(runVorn(row.args), 1, "", expectedFailure(row.path, row.message)));
  }
}

TEST(CliErrors, OptionParseMessages) {
  const std::string reason(kAnyReason);
  struct Row {
    std::vector<std::string> args;
    std::string path;
    std::string message;
  };
  // The rows cover every message form. Unknown long flags are named whole. An unknown shorthand
  // names its letter and the cluster it came from, as 'x' in -pex. The other rows cover missing
  // values, invalid values quoted next to both names of the flag, and bad flag syntax. An empty
  // path stands for the root command.
  const Row rows[] = {
      {{"list", "--bogus"}, "list", "unknown flag: --bogus"},
      {{"--bogus"}, "", "unknown flag: --bogus"},
      {{"cron", "--bogus"}, "cron", "unknown flag: --bogus"},
      {{"run", "-x"}, "run", "unknown shorthand flag: 'x' in -x"},
      {{"run", "-pex", "s"}, "run", "unknown shorthand flag: 'x' in -pex"},
      {{"list", "-q", "extra"}, "list", "unknown shorthand flag: 'q' in -q"},
      {{"run", "--workspace"}, "run", "flag needs an argument: --workspace"},
      {{"list", "--token"}, "list", "flag needs an argument: --token"},
      {{"run", "s", "-w"}, "run", "flag needs an argument: 'w' in -w"},
      {{"run", "s", "-pw"}, "run", "flag needs an argument: 'w' in -pw"},
      {{"list", "-n"}, "list", "flag needs an argument: 'n' in -n"},
      {{"run", "-t", "abc", "s"},
       "run",
       "invalid argument \"abc\" for \"-t, --timeout\" flag: " + reason},
      {{"run", "--timeout=1__0", "s"},
       "run",
       "invalid argument \"1__0\" for \"-t, --timeout\" flag: " + reason},
      {{"run", "--port", "x", "s"}, "run", "invalid argument \"x\" for \"--port\" flag: " + reason},
      {{"run", "-p=maybe", "s"},
       "run",
       "invalid argument \"maybe\" for \"-p, --persistent\" flag: " + reason},
      {{"run", "--wait=yes", "s"},
       "run",
       "invalid argument \"yes\" for \"--wait\" flag: " + reason},
      {{"list", "--verbose=2"},
       "list",
       "invalid argument \"2\" for \"-v, --verbose\" flag: " + reason},
      {{"list", "-n", "9223372036854775808"},
       "list",
       "invalid argument \"9223372036854775808\" for \"-n, --limit\" flag: " + reason},
      {{"list", "-n", "0x"}, "list", "invalid argument \"0x\" for \"-n, --limit\" flag: " + reason},
      {{"list", "--limit=_1"},
       "list",
       "invalid argument \"_1\" for \"-n, --limit\" flag: " + reason},
      {{"list", "-n", "a\"b"},
       "list",
       "invalid argument \"a\\\"b\" for \"-n, --limit\" flag: " + reason},
      {{"list", "---x"}, "list", "bad flag syntax: ---x"},
      {{"list", "--=x"}, "list", "bad flag syntax: --=x"},
      {{"help", "--bogus"}, "help", "unknown flag: --bogus"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(shown(row.args));
    EXPECT_TRUE(ranAs(runVorn(row.args), 1, "", expectedFailure(row.path, row.message)));
  }
}

// The topics are shown as Go's %#q shows a list of words: backquoted where
// that is possible, else in double quotes. The root's usage block follows,
// its -h line included like every command's.
TEST(CliErrors, UnknownHelpTopicShowsRootUsageAndSucceeds) {
  struct Row {
    std::vector<std::string> args;
    std::string topics;
  };
  // Topics are whatever follows help once options are parsed out, so -v before foo leaves only
  // foo. A tab stays raw inside backquotes, while a newline forces double quotes.
  const Row rows[] = {
      {{"help", "foo"}, "[`foo`]"},
      {{"help", "foo", "cron"}, "[`foo` `cron`]"},
      {{"help", "a b"}, "[`a b`]"},
      {{"help", "t\tab"}, "[`t\tab`]"},
      {{"help", "h\xc3\xa9llo"}, "[`h\xc3\xa9llo`]"},
      {{"help", "x`y"}, R"(["x`y"])"},
      {{"help", "a\nb"}, R"(["a\nb"])"},
      {{"help", "bad\xff"}, R"(["bad\xff"])"},
      {{"help", "-v", "foo"}, "[`foo`]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(shown(row.args));
    // Exit status 0, with the topic line and the root usage written to stderr: an unknown topic is
    // not a failure.
    EXPECT_TRUE(ranAs(runVorn(row.args), 0, "",
                      "Unknown help topic " + row.topics + "\n" + expectedUsage("")));
  }
}

TEST(CliErrors, ErrorLineComesBeforeTheUsageInOneStream) {
  RunOptions options;
  options.args = {"list", "--bogus"};
  options.env = basicEnvironment();
  // Merging stderr into stdout makes the whole failure text arrive on one stream. Matching it as
  // stdout, with stderr empty, proves that the error line comes before the usage.
  options.mergeOutput = true;
  EXPECT_TRUE(ranAs(runProcess(options), 1, expectedFailure("list", "unknown flag: --bogus"), ""));
}

}  // namespace
}  // namespace vorn::test

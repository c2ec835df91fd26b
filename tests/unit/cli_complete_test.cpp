// The choices a completion request gets, on a small tree and on vorn's own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/builtins.hpp"
#include "cli/complete.hpp"
#include "cli/completion.hpp"
#include "cli/runner.hpp"
#include "cmd/vorn/tree.hpp"
#include "tests/unit/captured_run.hpp"

namespace {

using vorn::test::Outcome;
using vorn::test::runCaptured;

using Words = std::vector<std::string>;
using Directive = cli::Completion::Directive;

// A handler that always succeeds, so that commands built with leaf count as runnable.
base::Result<void> succeed(const cli::Invocation&) { return {}; }

std::unique_ptr<cli::Command> leaf(const std::string& use, const std::string& shortText) {
  auto command = std::make_unique<cli::Command>(use, shortText);
  command->setHandler(succeed);
  return command;
}

// app (global --api, --token, -v, hidden --debug):
//   run (-w text, -t integer, -p switch, -f/--file file list, hidden --secret)
//   list, cron (add, list), hidden internal; then help and completion.
std::unique_ptr<cli::Command> makeTree() {
  auto root = std::make_unique<cli::Command>("app", "App");
  root->addOption(cli::textOption("api", 0, "", "API URL"));
  root->addOption(cli::textOption("token", 0, "", "API token"));
  root->addOption(cli::switchOption("verbose", 'v', false, "Verbose output"));
  // addOption returns the stored option, so flags such as hidden can be set in place. Hidden
  // options are never offered; see the --s and --d rows.
  root->addOption(cli::switchOption("debug", 0, false, "Debug output")).hidden = true;
  auto run = leaf("run [script]", "Run a script");
  run->addOption(cli::textOption("workspace", 'w', "", "Workspace"));
  run->addOption(cli::integerOption("timeout", 't', 300, "Timeout"));
  run->addOption(cli::switchOption("persistent", 'p', false, "Keep alive"));
  // completeFiles makes the value position of this option answer with the Files directive instead
  // of a list of choices.
  run->addOption(cli::textListOption("file", 'f', "Upload files")).completeFiles = true;
  run->addOption(cli::textOption("secret", 0, "", "Secret")).hidden = true;
  root->addCommand(std::move(run));
  root->addCommand(leaf("list", "List jobs"));
  auto cron = std::make_unique<cli::Command>("cron", "Cron jobs");
  cron->addCommand(leaf("add [script]", "Add a cron job"));
  cron->addCommand(leaf("list", "List cron jobs"));
  root->addCommand(std::move(cron));
  // The hidden command is never offered, so the "in" prefix matches nothing.
  root->addCommand(leaf("internal", "Internal")).setHidden(true);
  // Adds the help and completion commands that the expected root list ends with.
  cli::installBuiltins(*root);
  return root;
}

// Brackets each word after "app" so that empty words show up in failure traces. For example,
// {"cron", ""} prints as "app [cron] []".
std::string shown(const Words& words) {
  std::string line = "app";
  for (const auto& word : words) line += " [" + word + "]";
  return line;
}

Words valuesOf(const cli::Completion& completion) {
  Words values;
  for (const auto& choice : completion.choices) values.push_back(choice.value);
  return values;
}

struct Row {
  Words words;  // the last one is the word being typed
  Words values;
  Directive directive = Directive::Choices;
  // The number of leading characters of the typed word that the shell keeps before completing a
  // file name. For example, it is 7 for "--file=", 2 for "-fno" and 3 for "-pfno" or "-f=no".
  size_t keptPrefix = 0;
};

// Choices are compared in order, so the tests also fix the order in which completion lists them.
void check(const Row& row, cli::Command& root) {
  SCOPED_TRACE(shown(row.words));
  const cli::Completion completion = cli::completeWords(root, row.words);
  EXPECT_EQ(valuesOf(completion), row.values);
  EXPECT_EQ(completion.directive, row.directive);
  EXPECT_EQ(completion.keptPrefix, row.keptPrefix);
}

// The command's own options come in declaration order, then --help, then the global options. The
// hidden --secret and --debug never appear.
const Words kRunLongOptions = {"--workspace", "--timeout", "--persistent", "--file",
                               "--help",      "--api",     "--token",      "--verbose"};
// The declared commands come first in declaration order, then the builtins. The hidden internal
// command is absent.
const Words kRootCommands = {"run", "list", "cron", "help", "completion"};

TEST(CompleteTest, CommandsAndOptionsOfTheCommandBeingTyped) {
  // Short options in one word are read letter by letter. In "-pta", -p is a switch and -t takes
  // "a" as its value, so both are dropped from the list. In "-pv" the global -v also counts as
  // given.
  const Row rows[] = {
      // Command words: listed commands only (help and completion included).
      {{}, kRootCommands},
      {{""}, kRootCommands},
      {{"c"}, {"cron", "completion"}},
      {{"cr"}, {"cron"}},
      {{"in"}, {}},
      {{"x"}, {}},
      {{"cron", ""}, {"add", "list"}},
      {{"cron", "l"}, {"list"}},
      {{"completion", ""}, {"bash", "zsh", "fish", "powershell"}},
      {{"-v", "cron", ""}, {"add", "list"}},
      // An option's value is no command word.
      {{"--api", "cron", ""}, kRootCommands},
      {{"--api=cron", "c"}, {"cron", "completion"}},
      // help takes a command path.
      {{"help", ""}, kRootCommands},
      {{"help", "cron", ""}, {"add", "list"}},
      {{"help", "run", ""}, {}},
      {{"help", "nope", ""}, {}},
      // Nothing once a command has a positional argument or a word names no command.
      {{"cron", "foo", ""}, {}},
      {{"foo", ""}, {}},
      {{"foo", "-"}, {}},
      // Positional arguments of a command without subcommands: nothing, no files.
      {{"run", ""}, {}},
      {{"run", "echo", ""}, {}},
      // Option names: the command's own, -h/--help, then the global ones.
      {{"run", "--"}, kRunLongOptions},
      {{"run", "-"},
       {"--workspace", "-w", "--timeout", "-t", "--persistent", "-p", "--file", "-f", "--help",
        "-h", "--api", "--token", "--verbose", "-v"}},
      {{"run", "--t"}, {"--timeout", "--token"}},
      {{"run", "-p"}, {"-p"}},
      {{"cron", "-"}, {"--help", "-h", "--api", "--token", "--verbose", "-v"}},
      {{"-"}, {"--api", "--token", "--verbose", "-v", "--help", "-h"}},
      {{"run", "--s"}, {}},
      {{"--d"}, {}},
      // Given options are not offered again; a file list can repeat.
      {{"run", "-w", "ws", "--"},
       {"--timeout", "--persistent", "--file", "--help", "--api", "--token", "--verbose"}},
      {{"run", "--workspace=ws", "-pv", "--"},
       {"--timeout", "--file", "--help", "--api", "--token"}},
      {{"-v", "run", "--v"}, {}},
      {{"run", "-h", "--h"}, {}},
      {{"run", "-f", "a", "--file=b", "--f"}, {"--file"}},
      {{"run", "-pta", "--"}, {"--workspace", "--file", "--help", "--api", "--token", "--verbose"}},
      // A value is expected: nothing, unless it names files.
      {{"run", "-w", ""}, {}},
      {{"run", "--timeout", "1"}, {}},
      {{"run", "--workspace="}, {}},
      {{"run", "-wx"}, {}},
      {{"--api", ""}, {}},
      {{"run", "-f", ""}, {}, Directive::Files, 0},
      {{"run", "-f", "notes"}, {}, Directive::Files, 0},
      {{"run", "--file", ""}, {}, Directive::Files, 0},
      {{"run", "-pf", "-"}, {}, Directive::Files, 0},
      {{"run", "--file="}, {}, Directive::Files, 7},
      {{"run", "--file=no"}, {}, Directive::Files, 7},
      {{"run", "-fno"}, {}, Directive::Files, 2},
      {{"run", "-f=no"}, {}, Directive::Files, 3},
      {{"run", "-pfno"}, {}, Directive::Files, 3},
      {{"run", "-f", "a", "-w", "ws", "-f", ""}, {}, Directive::Files, 0},
      // After a lone -- every word is an argument.
      {{"run", "--", ""}, {}},
      {{"run", "--", "-"}, {}},
      {{"run", "--", "-f", ""}, {}},
      {{"cron", "--", ""}, {}},
  };
  // Each row gets a new tree, so no row can depend on what an earlier row did to the tree.
  for (const Row& row : rows) {
    auto root = makeTree();
    check(row, *root);
  }
}

// Uses vorn's real command tree with the builtins added, to check that a short letter is resolved
// for each command separately. After "run -p", --persistent is given and only --port is left,
// while under url -p takes a value.
TEST(CompleteTest, VornTree) {
  const Row rows[] = {
      {{"s"}, {"ssh", "status"}},
      {{"st"}, {"status"}},
      {{"cron", ""}, {"add", "list", "remove", "enable", "disable"}},
      {{"run", "-f", ""}, {}, Directive::Files, 0},
      {{"run", "--file="}, {}, Directive::Files, 7},
      {{"run", "--base", ""}, {}},
      {{"run", "-e", "--p"}, {"--persistent", "--port"}},
      // -p is a switch for run and takes a port for url.
      {{"run", "-p", "--p"}, {"--port"}},
      {{"url", "-p", ""}, {}},
      {{"url", "-p", "80", "--"}, {"--startup", "--help", "--api", "--token", "--verbose"}},
      {{"cron", "add", "-"},
       {"--name", "-n", "--schedule", "-s", "--workspace", "-w", "--persistent", "-p", "--help",
        "-h", "--api", "--token", "--verbose", "-v"}},
  };
  for (const Row& row : rows) {
    auto root = vorn::buildRootCmd({"https://api.example", ""});
    cli::installBuiltins(*root);
    check(row, *root);
  }
}

// Each choice gets one line, with the description after a tab only when descriptions are asked
// for. Tabs and newlines inside a description become spaces, so a choice never spans two lines.
// The last line is always the directive, with the kept prefix after ":files".
TEST(CompleteTest, AnswerText) {
  cli::Completion completion;
  completion.choices = {{"run", "Run a script"}, {"--file", ""}, {"odd", "two\tparts\nlines"}};
  EXPECT_EQ(cli::formatCompletion(completion, true),
            "run\tRun a script\n--file\nodd\ttwo parts lines\n:choices\n");
  EXPECT_EQ(cli::formatCompletion(completion, false), "run\n--file\nodd\n:choices\n");
  cli::Completion files;
  files.directive = Directive::Files;
  files.keptPrefix = 7;
  EXPECT_EQ(cli::formatCompletion(files, true), ":files 7\n");
  EXPECT_EQ(cli::formatCompletion(cli::Completion{}, true), ":choices\n");
}

// Runs whole command lines through cli::execute. __complete and __completeNoDesc are requests only
// as the first argument; anywhere else they are ordinary words.
TEST(CompleteTest, RequestWordsOnlyAsTheFirstArgument) {
  struct Case {
    Words args;
    int status;
    std::string out;  // "HELP:<path>": the help of that command
    bool errorOutput;
  };
  // "cron __complete" shows cron's help, because cron has no handler. "__Complete" and "-v
  // __complete" fail with status 1 and error output. In "run __complete" the word reaches run as a
  // positional argument.
  const Case cases[] = {
      {{"__complete", "cron", ""},
       0,
       "add\tAdd a cron job\nlist\tList cron jobs\n:choices\n",
       false},
      {{"__completeNoDesc", "cron", ""}, 0, "add\nlist\n:choices\n", false},
      {{"__complete", "cron", "a"}, 0, "add\tAdd a cron job\n:choices\n", false},
      {{"__complete"},
       0,
       "run\tRun a script\nlist\tList jobs\ncron\tCron jobs\nhelp\tHelp about any command\n"
       "completion\tGenerate the autocompletion script for the specified shell\n:choices\n",
       false},
      {{"__complete", "run", "-f", ""}, 0, ":files 0\n", false},
      // No handler runs for a request, whatever it names.
      {{"__complete", "run", "echo", "x"}, 0, ":choices\n", false},
      // Anywhere else the words are plain words.
      {{"cron", "__complete"}, 0, "HELP:cron", false},
      {{"__Complete"}, 1, "", true},
      {{"-v", "__complete", "cron", ""}, 1, "", true},
      {{"run", "__complete"}, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.args));
    auto root = makeTree();
    std::vector<std::string> ran;
    // Replaces run's handler with one that records its arguments, so each row can check whether
    // any handler ran.
    root->findChild("run")->setHandler([&ran](const cli::Invocation& invocation) {
      ran = invocation.args();
      return base::Result<void>{};
    });
    const Outcome outcome = runCaptured(*root, c.args);
    EXPECT_EQ(outcome.status, c.status);
    // rfind with position 0 is a starts-with test. For HELP rows only cron's usage line is
    // checked, not the whole help text.
    if (c.out.rfind("HELP:", 0) == 0) {
      EXPECT_NE(outcome.out.find("Usage:\n  app cron [command]"), std::string::npos) << outcome.out;
    } else {
      EXPECT_EQ(outcome.out, c.out);
    }
    EXPECT_EQ(outcome.err.empty(), !c.errorOutput) << outcome.err;
    // Only the row whose arguments are exactly "run __complete" should reach run's handler.
    const bool runWasCalled = c.args.size() == 2 && c.args[0] == "run";
    EXPECT_EQ(ran, runWasCalled ? Words{"__complete"} : Words{});
  }
}

// Counts matches that may overlap, because each search restarts one character after the last
// match. "__complete" is also found inside every "__completeNoDesc".
size_t count(const std::string& text, std::string_view part) {
  size_t found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

TEST(CompletionScriptTest, EveryShellAsksWithTheRightWord) {
  auto root = makeTree();
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    const auto withDescriptions = cli::completionScript(*root, shell, true);
    const auto without = cli::completionScript(*root, shell, false);
    ASSERT_TRUE(withDescriptions.has_value());
    ASSERT_TRUE(without.has_value());
    EXPECT_GT(count(*withDescriptions, "__complete"), 0U);
    // The script with descriptions never asks with the NoDesc word.
    EXPECT_EQ(count(*withDescriptions, "__completeNoDesc"), 0U);
    EXPECT_GT(count(*without, "__completeNoDesc"), 0U);
    // Because of the substring overlap, equal counts mean that every "__complete" in this script
    // is part of "__completeNoDesc".
    EXPECT_EQ(count(*without, "__complete"), count(*without, "__completeNoDesc"));
    // Every template placeholder must have been substituted in the finished script.
    for (const char* placeholder : {"@PROG@", "@FN@", "@REQ@"}) {
      EXPECT_EQ(count(*withDescriptions, placeholder), 0U) << placeholder;
    }
  }
  // A shell outside the four known ones yields no script at all.
  EXPECT_FALSE(cli::completionScript(*root, "tcsh", true).has_value());
}

}  // namespace

/*
 * Checks how resolve walks a command tree from argument words, and how misspelt command names are
 * matched. resolve returns the deepest command reached and the words left for it. It also reports
 * whether an unrecognised word at the root is an unknown command, and which word that was.
 * editDistance and suggestionsFor produce the did-you-mean list. Trees are rebuilt for each test,
 * and every leaf gets a handler, because the suggestions test shows that a command with nothing to
 * run is never offered.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/builtins.hpp"
#include "cli/runner.hpp"

namespace {

using Words = std::vector<std::string>;

// This handler always succeeds and gives leaves something to run.
base::Result<void> succeed(const cli::Invocation&) { return {}; }

// The summary is derived from the use string. The name resolved is the use string's first word, so
// run [script] is reached as run.
std::unique_ptr<cli::Command> leaf(const std::string& use) {
  auto command = std::make_unique<cli::Command>(use, "About " + use);
  command->setHandler(succeed);
  return command;
}

// app: run (-w text, -p switch), list, cron (add, list), with global --api,
// --token and -v.
std::unique_ptr<cli::Command> makeTree() {
  auto root = std::make_unique<cli::Command>("app", "App");
  root->addOption(cli::textOption("api", 0, "", "API URL"));
  root->addOption(cli::textOption("token", 0, "", "API token"));
  root->addOption(cli::switchOption("verbose", 'v', false, "Verbose output"));
  auto run = leaf("run [script]");
  run->addOption(cli::textOption("workspace", 'w', "", "Workspace"));
  run->addOption(cli::switchOption("persistent", 'p', false, "Persistent"));
  root->addCommand(std::move(run));
  root->addCommand(leaf("list"));
  auto cron = std::make_unique<cli::Command>("cron", "Cron jobs");
  cron->addCommand(leaf("add [script]"));
  cron->addCommand(leaf("list"));
  root->addCommand(std::move(cron));
  return root;
}

TEST(ResolveTest, WalksCommandWords) {
  struct Case {
    Words args;
    std::string path;
    Words rest;
    std::string unknownWord;  // empty: no unknown-command error
  };
  // rest keeps every word not used to select a command, in its original order, including options
  // and their values. Known text options and unknown options are taken to consume the next word,
  // so --api run and --unknown run never reach run. Attached values such as -ws or --api=run
  // consume nothing more. Known switches, including -h and --help, take no value. Below the root,
  // an unknown word is kept as an argument and the walk stops there.
  const Case cases[] = {
      {{}, "app", {}, ""},
      {{"run", "x"}, "app run", {"x"}, ""},
      {{"run", "run"}, "app run", {"run"}, ""},
      {{"run", "list"}, "app run", {"list"}, ""},
      {{"cron", "add", "list"}, "app cron add", {"list"}, ""},
      {{"cron", "list"}, "app cron list", {}, ""},
      // Option values are skipped, also for options the command does not know.
      {{"--api", "run", "list"}, "app list", {"--api", "run"}, ""},
      {{"--api=run", "list"}, "app list", {"--api=run"}, ""},
      {{"-w", "ws", "run", "x"}, "app run", {"-w", "ws", "x"}, ""},
      {{"--unknown", "run", "list"}, "app list", {"--unknown", "run"}, ""},
      {{"-ws", "run"}, "app run", {"-ws"}, ""},
      {{"-w=x", "run"}, "app run", {"-w=x"}, ""},
      {{"run", "-w", "list", "x"}, "app run", {"-w", "list", "x"}, ""},
      {{"cron", "-w", "add", "list"}, "app cron list", {"-w", "add"}, ""},
      // Switches take no value; -h and --help are switches everywhere.
      {{"-v", "run"}, "app run", {"-v"}, ""},
      {{"--verbose", "run"}, "app run", {"--verbose"}, ""},
      {{"-h", "run"}, "app run", {"-h"}, ""},
      {{"--help", "run"}, "app run", {"--help"}, ""},
      {{"run", "-p", "list"}, "app run", {"-p", "list"}, ""},
      // Words beginning with "-" and empty words never name commands.
      {{"-", "run"}, "app run", {"-"}, ""},
      {{"", "run"}, "app run", {""}, ""},
      {{"--", "run"}, "app", {"--", "run"}, ""},
      {{"run", "--", "list"}, "app run", {"--", "list"}, ""},
      // At the root a non-command word is an error; below it, an argument.
      {{"foo", "run"}, "app", {"foo", "run"}, "foo"},
      {{"-v", "foo"}, "app", {"-v", "foo"}, "foo"},
      {{"Run"}, "app", {"Run"}, "Run"},
      {{"ru"}, "app", {"ru"}, "ru"},
      {{"cron", "foo", "add"}, "app cron", {"foo", "add"}, ""},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& word : c.args) trace += "[" + word + "]";
    SCOPED_TRACE(trace);
    auto root = makeTree();
    // resolve never gives a null command. On an unknown root word it stays at the root with every
    // word still in rest.
    const cli::Resolution resolution = cli::resolve(*root, c.args);
    ASSERT_NE(resolution.command, nullptr);
    EXPECT_EQ(resolution.command->path(), c.path);
    EXPECT_EQ(resolution.rest, c.rest);
    // unknown and unknownWord must agree: a non-empty word if and only if the flag is set.
    EXPECT_EQ(resolution.unknown, !c.unknownWord.empty());
    EXPECT_EQ(resolution.unknownWord, c.unknownWord);
  }
}

// installBuiltins adds help and completion. Completion has one child per supported shell, and a
// word that matches none, such as tcsh, is an argument of completion rather than an unknown
// command.
TEST(ResolveTest, FindsTheBuiltInCommands) {
  auto root = makeTree();
  cli::installBuiltins(*root);
  EXPECT_EQ(cli::resolve(*root, {"help", "run"}).command->path(), "app help");
  EXPECT_EQ(cli::resolve(*root, {"completion", "bash"}).command->path(), "app completion bash");
  const cli::Resolution below = cli::resolve(*root, {"completion", "tcsh"});
  EXPECT_EQ(below.command->path(), "app completion");
  EXPECT_FALSE(below.unknown);
}

// Expects plain edit distance over bytes after case folding, where insert, delete and substitute
// each cost one. For example, kitten to sitting is two substitutions plus one insert, which makes
// 3. Swapping two letters costs 2 because there is no transposition step. Each pair is checked
// both ways to confirm the result is symmetric.
TEST(EditDistanceTest, CountsByteEditsIgnoringCase) {
  struct Case {
    std::string a;
    std::string b;
    size_t distance;
  };
  const Case cases[] = {
      {"", "", 0},           {"abc", "", 3},
      {"", "abc", 3},        {"list", "list", 0},
      {"LIST", "list", 0},   {"LiSt", "lIsT", 0},
      {"lst", "list", 1},    {"lst", "ssh", 2},
      {"lst", "logs", 3},    {"kitten", "sitting", 3},
      {"flaw", "lawn", 2},   {"abc", "acb", 2},     // no transpositions
      {"stat", "status", 2}, {"\xc3\xa9", "e", 2},  // bytes, not characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(cli::editDistance(c.a, c.b), c.distance);
    EXPECT_EQ(cli::editDistance(c.b, c.a), c.distance);
  }
}

// The commands a user of vorn sees, registered in vorn's order, plus a hidden
// one and one that can do nothing.
std::unique_ptr<cli::Command> makeVornLikeRoot() {
  auto root = std::make_unique<cli::Command>("vorn", "Vorn");
  for (const char* name : {"run", "exec", "ssh", "list", "logs", "status", "url"}) {
    root->addCommand(leaf(name));
  }
  auto cron = std::make_unique<cli::Command>("cron", "Cron jobs");
  cron->addCommand(leaf("add"));
  root->addCommand(std::move(cron));
  // addCommand returns the added command, so it can be hidden in the same statement.
  root->addCommand(leaf("secret")).setHidden(true);
  root->addCommand(std::make_unique<cli::Command>("empty", "Nothing to run"));
  cli::installBuiltins(*root);
  return root;
}

TEST(SuggestionsTest, NamesCloseOrPrefixedCommandsInRegistrationOrder) {
  struct Case {
    std::string typed;
    Words suggestions;
  };
  // A visible command is offered when its name is within edit distance 2 of the typed word, or
  // starts with it, ignoring case in both tests. Results come in registration order, not by
  // distance, so lst gives ssh (distance 2) before list (distance 1). The word hel gives url,
  // whose distance is 2, while help itself is never offered. The word statuses is 2 away from
  // status, but statusesx is 3 away.
  const Case cases[] = {
      {"stat", {"status"}},
      {"lst", {"ssh", "list"}},
      {"RUN", {"run", "cron"}},
      {"Sta", {"ssh", "status"}},
      {"s", {"ssh", "status"}},
      {"co", {"cron", "completion"}},
      {"COMPL", {"completion"}},
      {"exce", {"exec"}},
      {"urls", {"url"}},
      {"hlp", {}},  // help is never suggested
      {"help", {}},
      {"hel", {"url"}},
      {"secret", {}},  // hidden
      {"empty", {}},   // nothing to run
      {"xyz", {}},
      {"statuses", {"status"}},
      {"statusesx", {}},
  };
  const auto root = makeVornLikeRoot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(cli::suggestionsFor(*root, c.typed), c.suggestions);
  }
}

}  // namespace

/*
 * Runs whole command lines through runCaptured and compares the exit status, standard output and
 * standard error. The expected text reuses helpText and usageText, so only the framing around them
 * is fixed here. Every test builds a new tree. The build handler records its arguments in the
 * Tree, which lets a test tell whether it ran.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/help.hpp"
#include "cli/runner.hpp"
#include "tests/unit/captured_run.hpp"

namespace {

using vorn::test::Outcome;
using vorn::test::runCaptured;

using Words = std::vector<std::string>;

// app: build (exactly 1 argument, -o text), deploy (at least 2, fails with
// "boom"), tools (x); global -v.
struct Tree {
  // These are raw pointers into commands that root owns, valid while root lives.
  std::unique_ptr<cli::Command> root;
  cli::Command* build = nullptr;
  cli::Command* deploy = nullptr;
  cli::Command* tools = nullptr;
  std::vector<std::string> built;  // the arguments build's handler received
};

// The Tree is allocated on the heap so its address stays fixed for the pointer captured by build's
// handler. Moving the unique_ptr keeps the object in place.
std::unique_ptr<Tree> makeTree() {
  auto tree = std::make_unique<Tree>();
  tree->root = std::make_unique<cli::Command>("app", "App");
  tree->root->addOption(cli::switchOption("verbose", 'v', false, "Verbose output"));
  auto build = std::make_unique<cli::Command>("build [target]", "Build a target");
  build->setArgRule(cli::ArgRule::exactly(1));
  build->addOption(cli::textOption("out", 'o', "", "Output"));
  Tree* raw = tree.get();
  build->setHandler([raw](const cli::Invocation& invocation) -> base::Result<void> {
    // Arguments come first, then the -o value, so build -o dir target records target and then dir.
    raw->built = invocation.args();
    raw->built.push_back(invocation.text("out"));
    return {};
  });
  tree->build = &tree->root->addCommand(std::move(build));
  auto deploy = std::make_unique<cli::Command>("deploy [a] [b]", "Deploy");
  deploy->setArgRule(cli::ArgRule::atLeast(2));
  deploy->setHandler(
      [](const cli::Invocation&) -> base::Result<void> { return base::fail("boom"); });
  tree->deploy = &tree->root->addCommand(std::move(deploy));
  auto tools = std::make_unique<cli::Command>("tools", "Tool commands");
  auto x = std::make_unique<cli::Command>("x", "Do x");
  x->setHandler([](const cli::Invocation&) -> base::Result<void> { return {}; });
  tools->addCommand(std::move(x));
  tree->tools = &tree->root->addCommand(std::move(tools));
  return tree;
}

TEST(ExecuteTest, RunsTheHandlerWithArgumentsAndValues) {
  auto tree = makeTree();
  const Outcome outcome = runCaptured(*tree->root, {"-v", "build", "-o", "dir", "target"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(tree->built, (Words{"target", "dir"}));
}

TEST(ExecuteTest, FailuresPrintErrorAndUsage) {
  struct Case {
    Words args;
    std::string error;
    std::string command;  // whose usage block follows
  };
  // Each failure prints Error:, the message and a newline, then the usage of the deepest command
  // reached, and exits with status 1 with nothing on standard output. Argument counts and parse
  // errors are reported before the handler runs. Extra words under a command with no children,
  // such as completion bash extra, become an unknown command for that command.
  const Case cases[] = {
      {{"build"}, "accepts 1 arg(s), received 0", "build"},
      {{"build", "a", "b"}, "accepts 1 arg(s), received 2", "build"},
      {{"deploy", "a"}, "requires at least 2 arg(s), only received 1", "deploy"},
      {{"deploy", "a", "b"}, "boom", "deploy"},
      {{"build", "a", "--bogus"}, "unknown flag: --bogus", "build"},
      // A parse error wins over --help.
      {{"build", "--help", "-o"}, "flag needs an argument: 'o' in -o", "build"},
      {{"--bogus"}, "unknown flag: --bogus", "app"},
      {{"completion", "bash", "extra"},
       "unknown command \"extra\" for \"app completion bash\"",
       "bash"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& word : c.args) trace += "[" + word + "]";
    SCOPED_TRACE(trace);
    auto tree = makeTree();
    const Outcome outcome = runCaptured(*tree->root, c.args);
    // This maps the label to the command whose usage is expected.
    const cli::Command* command = c.command == "app"     ? tree->root.get()
                                  : c.command == "build" ? tree->build
                                  : c.command == "deploy"
                                      ? tree->deploy
                                      : tree->root->findChild("completion")->findChild("bash");
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Error: " + c.error + "\n" + cli::usageText(*command) + "\n");
    EXPECT_NE(outcome.err.find("\nUsage:\n  "), std::string::npos);
  }
}

TEST(ExecuteTest, UnknownCommandAtTheRoot) {
  struct Case {
    Words args;
    std::string err;
  };
  // At the root there is no usage block, only a hint to run app --help. A did-you-mean block is
  // added when a suggestion exists. The typed word is quoted with control bytes escaped, and a
  // suggestion is still found despite such a byte.
  const Case cases[] = {
      {{"foo"}, "Error: unknown command \"foo\" for \"app\"\nRun 'app --help' for usage.\n"},
      {{"buidl", "x"},
       "Error: unknown command \"buidl\" for \"app\"\n\nDid you mean this?\n\tbuild\n\n"
       "Run 'app --help' for usage.\n"},
      {{"-v", "t\x01ols"},
       "Error: unknown command \"t\\x01ols\" for \"app\"\n\nDid you mean this?\n\ttools\n\n"
       "Run 'app --help' for usage.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto tree = makeTree();
    const Outcome outcome = runCaptured(*tree->root, c.args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
  }
}

TEST(ExecuteTest, HelpEndsWithSuccess) {
  struct Case {
    Words args;
    std::string command;  // whose help is printed
  };
  // Help goes to standard output with status 0, and the handler never runs. It is triggered by no
  // words at the root, by -h or --help even with too many arguments, by a group command without a
  // known child, or by the help command. The help command follows the given words and stops at the
  // deepest one it knows.
  const Case cases[] = {
      {{}, "app"},
      {{"--help"}, "app"},
      {{"build", "--help"}, "build"},
      {{"build", "-h", "too", "many"}, "build"},
      {{"tools"}, "tools"},
      {{"tools", "nope", "--verbose"}, "tools"},
      {{"help"}, "app"},
      {{"help", "build"}, "build"},
      {{"help", "tools", "nope"}, "tools"},
      {{"help", "tools", "x"}, "x"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& word : c.args) trace += "[" + word + "]";
    SCOPED_TRACE(trace);
    auto tree = makeTree();
    const Outcome outcome = runCaptured(*tree->root, c.args);
    const cli::Command* command = c.command == "app"     ? tree->root.get()
                                  : c.command == "build" ? tree->build
                                  : c.command == "tools" ? tree->tools
                                                         : tree->tools->findChild("x");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, cli::helpText(*command));
    EXPECT_NE(outcome.out.find("  -h, --help "), std::string::npos);
    EXPECT_TRUE(tree->built.empty());
  }
}

TEST(ExecuteTest, UnknownHelpTopicGoesToStandardError) {
  auto tree = makeTree();
  // An unknown topic still exits 0 but writes to standard error. The topic words are listed in
  // brackets, and the expected text shows backticks around foo but double quotes around the word
  // that itself holds a backtick. The root's usage follows.
  const Outcome outcome = runCaptured(*tree->root, {"help", "foo", "a`b"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Unknown help topic [`foo` \"a`b\"]\n" + cli::usageText(*tree->root));
  const std::string head = "Unknown help topic [`foo` \"a`b\"]\nUsage:\n  app [command]\n\n";
  EXPECT_EQ(outcome.err.substr(0, head.size()), head);
}

}  // namespace

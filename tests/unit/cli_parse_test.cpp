/*
 * Exercises parseOptions on a two-level command tree. It checks which words come back as
 * positional arguments, the value each option ends up holding, and the exact error text for
 * malformed input. makeTree builds a fresh tree for every row, because parsing writes values into
 * the Option objects themselves, and a reused tree would carry the previous row's values. valueOf
 * reads those stored values back as text, so one table can compare all four option kinds. Global
 * options are declared on the root yet are set by parsing at run, because findOption on a command
 * also reaches its ancestors' options.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/runner.hpp"

namespace {

using Words = std::vector<std::string>;

// A root with three global options and one command with every kind of option.
struct Tree {
  // The root owns the whole tree, and run points into it, so run is valid only while root lives.
  std::unique_ptr<cli::Command> root;
  cli::Command* run = nullptr;
};

Tree makeTree() {
  Tree tree;
  tree.root = std::make_unique<cli::Command>("app", "App");
  tree.root->addOption(cli::textOption("api", 0, "https://x.test", "API URL"));
  tree.root->addOption(cli::textOption("token", 0, "", "API token"));
  tree.root->addOption(cli::switchOption("verbose", 'v', false, "Verbose output"));
  auto run = std::make_unique<cli::Command>("run [script]", "Run a script");
  run->addOption(cli::textOption("workspace", 'w', "", "Workspace"));
  run->addOption(cli::integerOption("timeout", 't', 300, "Timeout"));
  run->addOption(cli::switchOption("wait", 0, true, "Wait"));
  run->addOption(cli::switchOption("persistent", 'p', false, "Persistent"));
  run->addOption(cli::switchOption("ephemeral", 'e', false, "Ephemeral"));
  run->addOption(cli::integerOption("port", 0, 8080, "Port"));
  run->addOption(cli::textListOption("file", 'f', "Files"));
  run->setHandler([](const cli::Invocation&) -> base::Result<void> { return {}; });
  // addCommand returns a reference to the command that root now owns, which is why its address can
  // be kept after the unique_ptr has been moved from.
  tree.run = &tree.root->addCommand(std::move(run));
  // Each command gets its own help switch, and HelpOfTheCommandIsItsOwn relies on run's --help not
  // setting the root's switch.
  tree.root->ensureHelpOption();
  tree.run->ensureHelpOption();
  return tree;
}

// The option's current value as text, lists joined with "|".
std::string valueOf(const cli::Command& command, const std::string& longName) {
  // A missing name yields a marker text instead of a null dereference, so a misspelt name in a
  // table fails the comparison.
  const cli::Option* option = command.findOption(longName);
  if (option == nullptr) return "<no such option>";
  switch (option->kind) {
    case cli::OptionKind::Text:
      return option->text;
    case cli::OptionKind::Integer:
      return std::to_string(option->integer);
    case cli::OptionKind::Switch:
      return option->on ? "true" : "false";
    case cli::OptionKind::TextList: {
      std::string joined;
      // Items are joined with | and no leading separator, so an empty list gives the empty string.
      // A comma inside one value is not split, which is why a,b stays a single item.
      for (const auto& item : option->list) joined += (joined.empty() ? "" : "|") + item;
      return joined;
    }
  }
  // This is reached only if kind holds a value outside the four enumerators.
  return {};
}

TEST(ParseOptionsTest, ReadsValuesAndPositionals) {
  struct Case {
    Words args;
    Words positional;
    std::vector<std::pair<std::string, std::string>> values;
  };
  // Each row gives the words after the command, the positionals expected back in order, and the
  // option values to check; options not listed are not checked. In a shorthand cluster, switches
  // are set until a value-taking letter takes the rest of the word, or the next word if none
  // remains, so -pwNAME sets p and gives NAME to w. A single = after a shorthand is dropped, but
  // -w= keeps = as the value. For text and integers the last value wins, while a list appends.
  // Only the first -- is removed, and a lone - or an empty word is positional.
  const Case cases[] = {
      {{"--workspace=ws", "x"}, {"x"}, {{"workspace", "ws"}}},
      {{"--workspace", "ws", "x"}, {"x"}, {{"workspace", "ws"}}},
      {{"-wws", "x"}, {"x"}, {{"workspace", "ws"}}},
      {{"-w", "ws", "x"}, {"x"}, {{"workspace", "ws"}}},
      {{"-w=ws", "x"}, {"x"}, {{"workspace", "ws"}}},
      {{"-w="}, {}, {{"workspace", "="}}},
      {{"--workspace="}, {}, {{"workspace", ""}}},
      // A value is taken as it is, even when it looks like an option.
      {{"-w", "--", "x"}, {"x"}, {{"workspace", "--"}}},
      {{"--workspace", "-p"}, {}, {{"workspace", "-p"}, {"persistent", "false"}}},
      {{"-t-5"}, {}, {{"timeout", "-5"}}},
      {{"-pe", "x"}, {"x"}, {{"persistent", "true"}, {"ephemeral", "true"}}},
      {{"-pwNAME", "x"}, {"x"}, {{"persistent", "true"}, {"workspace", "NAME"}}},
      {{"-pw", "NAME", "x"}, {"x"}, {{"persistent", "true"}, {"workspace", "NAME"}}},
      {{"-pw=N"}, {}, {{"persistent", "true"}, {"workspace", "N"}}},
      {{"-vp"}, {}, {{"verbose", "true"}, {"persistent", "true"}}},
      {{"-e=1"}, {}, {{"ephemeral", "true"}}},
      // A switch never takes the next word.
      {{"--wait", "false", "x"}, {"false", "x"}, {{"wait", "true"}}},
      {{"-p", "false"}, {"false"}, {{"persistent", "true"}}},
      {{"--wait=false", "x"}, {"x"}, {{"wait", "false"}}},
      {{"--wait=0", "--wait=T"}, {}, {{"wait", "true"}}},
      {{"-f", "a,b", "-f", "c d", "--file=e", "--file", "f"}, {}, {{"file", "a,b|c d|e|f"}}},
      {{"-t", "1", "--timeout=0x10"}, {}, {{"timeout", "16"}}},
      {{"-t", "017"}, {}, {{"timeout", "15"}}},
      {{"-w", "a", "--workspace", "b"}, {}, {{"workspace", "b"}}},
      {{"--port", "9090"}, {}, {{"port", "9090"}}},
      {{"x", "--", "-w", "y", "--", "-"}, {"x", "-w", "y", "--", "-"}, {{"workspace", ""}}},
      {{"--"}, {}, {}},
      {{"-", "x"}, {"-", "x"}, {}},
      {{"", "x", ""}, {"", "x", ""}, {}},
      {{"x", "-w", "ws", "y"}, {"x", "y"}, {{"workspace", "ws"}}},
      {{"x", "y", "-p"}, {"x", "y"}, {{"persistent", "true"}}},
      {{"--token", "T", "x", "-v", "--api=http://h"},
       {"x"},
       {{"token", "T"}, {"verbose", "true"}, {"api", "http://h"}}},
      {{"-h"}, {}, {{"help", "true"}}},
      {{}, {}, {{"timeout", "300"}, {"wait", "true"}, {"port", "8080"}, {"api", "https://x.test"}}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& word : c.args) trace += "[" + word + "]";
    SCOPED_TRACE(trace);
    Tree tree = makeTree();
    // The result holds the leftover positionals in order, and option values land in the tree's
    // Option objects.
    const auto positional = cli::parseOptions(*tree.run, c.args);
    ASSERT_TRUE(positional.has_value()) << positional.error().message();
    EXPECT_EQ(*positional, c.positional);
    // The name is streamed after each comparison, so a failure says which option differed.
    for (const auto& [name, value] : c.values) EXPECT_EQ(valueOf(*tree.run, name), value) << name;
  }
}

// Even though lookups fall back to root options, --help parsed at run finds run's own switch first
// and leaves the root's switch off.
TEST(ParseOptionsTest, HelpOfTheCommandIsItsOwn) {
  Tree tree = makeTree();
  ASSERT_TRUE(cli::parseOptions(*tree.run, {"--help"}).has_value());
  EXPECT_TRUE(tree.run->findOption("help")->on);
  EXPECT_FALSE(tree.root->findOption("help")->on);
}

// Parsing at the root sees only the root's own options. Lookup goes upward and never down into
// children, so run's -w is unknown here.
TEST(ParseOptionsTest, GlobalOptionsParseAtTheRootToo) {
  Tree tree = makeTree();
  const auto positional = cli::parseOptions(*tree.root, {"-v", "word", "--token=T"});
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(*positional, Words{"word"});
  EXPECT_EQ(valueOf(*tree.root, "verbose"), "true");
  EXPECT_EQ(valueOf(*tree.root, "token"), "T");
  const auto refused = cli::parseOptions(*tree.root, {"-w", "ws"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "unknown shorthand flag: 'w' in -w");
}

// An unknown long name is reported without anything after =. An unknown shorthand quotes the
// offending byte and the whole word, and a control byte is shown escaped. Value errors wrap the
// parser's message with the option's display name: short and long when there is a short letter,
// long only otherwise. Three dashes, or an empty name before =, is bad syntax. Names are matched
// case-sensitively, so --Workspace and -W are unknown.
TEST(ParseOptionsTest, ReportsErrors) {
  struct Case {
    Words args;
    std::string message;
  };
  const Case cases[] = {
      {{"--x"}, "unknown flag: --x"},
      {{"--x=1"}, "unknown flag: --x"},
      {{"--Workspace=a"}, "unknown flag: --Workspace"},
      {{"x", "--x", "--y"}, "unknown flag: --x"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-px"}, "unknown shorthand flag: 'x' in -px"},
      {{"-W", "a"}, "unknown shorthand flag: 'W' in -W"},
      {{"-=x"}, "unknown shorthand flag: '=' in -=x"},
      {{"-\xc3\xa9"}, "unknown shorthand flag: '\xc3\x83' in -\xc3\xa9"},
      {{"-\x01"}, "unknown shorthand flag: '\\x01' in -\x01"},
      {{"script", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--api"}, "flag needs an argument: --api"},
      {{"--workspace"}, "flag needs an argument: --workspace"},
      {{"-w"}, "flag needs an argument: 'w' in -w"},
      {{"-pw"}, "flag needs an argument: 'w' in -pw"},
      {{"-t", "abc"},
       "invalid argument \"abc\" for \"-t, --timeout\" flag: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax"},
      {{"-tabc"},
       "invalid argument \"abc\" for \"-t, --timeout\" flag: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax"},
      {{"--timeout", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"-t, --timeout\" flag: strconv.ParseInt: "
       "parsing \"99999999999999999999\": value out of range"},
      {{"--port=x"},
       "invalid argument \"x\" for \"--port\" flag: strconv.ParseInt: parsing \"x\": invalid "
       "syntax"},
      {{"--port", ""},
       "invalid argument \"\" for \"--port\" flag: strconv.ParseInt: parsing \"\": invalid syntax"},
      {{"--wait=maybe"},
       "invalid argument \"maybe\" for \"--wait\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      {{"-p=yes"},
       "invalid argument \"yes\" for \"-p, --persistent\" flag: strconv.ParseBool: parsing "
       "\"yes\": invalid syntax"},
      {{"--wait="},
       "invalid argument \"\" for \"--wait\" flag: strconv.ParseBool: parsing \"\": invalid "
       "syntax"},
      {{"-t", "a\tb"},
       "invalid argument \"a\\tb\" for \"-t, --timeout\" flag: strconv.ParseInt: parsing "
       "\"a\\tb\": invalid syntax"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--="}, "bad flag syntax: --="},
      // The first error ends the parse.
      {{"-t", "abc", "--bogus"},
       "invalid argument \"abc\" for \"-t, --timeout\" flag: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& word : c.args) trace += "[" + word + "]";
    SCOPED_TRACE(trace);
    Tree tree = makeTree();
    const auto positional = cli::parseOptions(*tree.run, c.args);
    // ASSERT_FALSE returns before error() is read if a row wrongly parses.
    ASSERT_FALSE(positional.has_value());
    EXPECT_EQ(positional.error().message(), c.message);
  }
}

// Words after the first -- are passed through as positionals, even ones that would otherwise fail
// as unknown options.
TEST(ParseOptionsTest, OptionsAfterDoubleDashAreNotParsed) {
  Tree tree = makeTree();
  const auto positional = cli::parseOptions(*tree.run, {"--", "--bogus", "-x"});
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(*positional, (Words{"--bogus", "-x"}));
}

}  // namespace

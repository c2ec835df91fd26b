/*
 * Pins the exact text of help and usage output for small command trees: section order, column
 * alignment, default notes, hidden commands and options, and the use line. makeTree adds the help
 * option to the three commands whose help is compared, and only the root test also installs the
 * builtins, so that help and completion appear in its command list. Expected strings are compared
 * whole or by prefix, so any change in spacing fails a test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/builtins.hpp"
#include "cli/help.hpp"

namespace {

// A handler that always succeeds. Giving a command a handler makes it runnable, which is what puts
// "[flags]" into its use line.
base::Result<void> succeed(const cli::Invocation&) { return {}; }

// Builds a command that has the succeeding handler attached.
std::unique_ptr<cli::Command> runnable(const std::string& use, const std::string& shortText) {
  auto command = std::make_unique<cli::Command>(use, shortText);
  command->setHandler(succeed);
  return command;
}

// app (global --api, --token without default note, -v) with deploy, build
// (one option of every kind), tools (x) and a hidden command.
struct Tree {
  std::unique_ptr<cli::Command> root;
  // Non-owning pointers to children held by root, taken from the references that addCommand
  // returns.
  cli::Command* build = nullptr;
  cli::Command* tools = nullptr;
};

Tree makeTree() {
  Tree tree;
  // The long text ends in blank lines and spaces. The root test expects "App long text.\n", so
  // long text is used over the short text and its trailing white space is dropped.
  tree.root = std::make_unique<cli::Command>("app", "App short", "App long text.\n\n  ");
  tree.root->addOption(cli::textOption("api", 0, "https://example.test", "API URL"));
  // With hideDefault set, the --token line shows no default note, although "tok" is its default.
  tree.root->addOption(cli::textOption("token", 0, "tok", "API token")).hideDefault = true;
  tree.root->addOption(cli::switchOption("verbose", 'v', false, "Verbose output"));

  tree.root->addCommand(runnable("deploy", "Deploy it"));
  auto build = runnable("build [target]", "Build a target");
  build->addOption(cli::textOption("output", 'o', "", "Output directory"));
  build->addOption(cli::integerOption("jobs", 'j', 4, "Parallel jobs"));
  build->addOption(cli::switchOption("dry-run", 0, false, "Only print"));
  build->addOption(cli::textListOption("tag", 0, "Tags (repeatable)"));
  // The help shows this default quoted, with its quotes and newline escaped: (default "say
  // \"hi\"\n").
  build->addOption(cli::textOption("label", 'l', "say \"hi\"\n", "Label"));
  build->addOption(cli::switchOption("keep", 'k', true, "Keep files"));
  // A default of 0 gets no note, just as an empty text default or a false switch gets none, while
  // the true default of --keep shows "(default true)".
  build->addOption(cli::integerOption("level", 0, 0, "Level"));
  build->addOption(cli::textOption("secret", 's', "x", "Secret")).hidden = true;
  tree.build = &tree.root->addCommand(std::move(build));
  auto tools = std::make_unique<cli::Command>("tools", "Tool commands");
  tools->addCommand(runnable("x", "Do x"));
  tree.tools = &tree.root->addCommand(std::move(tools));
  tree.root->addCommand(runnable("internal", "Internal")).setHidden(true);

  // Gives each command whose help is compared its own "-h, --help" line, with the text "help for
  // <name>".
  tree.root->ensureHelpOption();
  tree.build->ensureHelpOption();
  tree.tools->ensureHelpOption();
  return tree;
}

// The root's options as a child sees them. The root's own --help is not listed here, since each
// command shows its own.
const std::string kGlobalFlags =
    "Global Flags:\n"
    "      --api string     API URL (default \"https://example.test\")\n"
    "      --token string   API token\n"
    "  -v, --verbose        Verbose output\n";

// Flags are sorted by long name and the hidden --secret is left out. Descriptions start three
// spaces past the longest name and type, here "--tag stringArray".
TEST(HelpTest, CommandWithOptionsOfEveryKind) {
  const Tree tree = makeTree();
  EXPECT_EQ(cli::helpText(*tree.build),
            "Build a target\n"
            "\n"
            "Usage:\n"
            "  app build [target] [flags]\n"
            "\n"
            "Flags:\n"
            "      --dry-run           Only print\n"
            "  -h, --help              help for build\n"
            "  -j, --jobs int          Parallel jobs (default 4)\n"
            "  -k, --keep              Keep files (default true)\n"
            "  -l, --label string      Label (default \"say \\\"hi\\\"\\n\")\n"
            "      --level int         Level\n"
            "  -o, --output string     Output directory\n"
            "      --tag stringArray   Tags (repeatable)\n"
            "\n" +
                kGlobalFlags);
}

TEST(HelpTest, RootListsCommandsAndItsOwnFlags) {
  const Tree tree = makeTree();
  // The root has no parent, so its options appear under Flags and there is no Global Flags
  // section.
  cli::installBuiltins(*tree.root);
  EXPECT_EQ(cli::helpText(*tree.root),
            "App long text.\n"
            "\n"
            "Usage:\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  build       Build a target\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  deploy      Deploy it\n"
            "  help        Help about any command\n"
            "  tools       Tool commands\n"
            "\n"
            "Flags:\n"
            "      --api string     API URL (default \"https://example.test\")\n"
            "  -h, --help           help for app\n"
            "      --token string   API token\n"
            "  -v, --verbose        Verbose output\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
}

TEST(HelpTest, GroupShowsCommandLineAndGlobalFlags) {
  const Tree tree = makeTree();
  // A group with no handler gets only the "[command]" use line and no "[flags]" line.
  EXPECT_EQ(cli::usageText(*tree.tools),
            "Usage:\n"
            "  app tools [command]\n"
            "\n"
            "Available Commands:\n"
            "  x           Do x\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for tools\n"
            "\n" +
                kGlobalFlags +
                "\n"
                "Use \"app tools [command] --help\" for more information about a command.\n");
}

TEST(HelpTest, RunnableGroupShowsBothUsageLines) {
  const Tree tree = makeTree();
  // Once the group has a handler, its usage shows both lines, with the "[flags]" line first.
  tree.tools->setHandler(succeed);
  const std::string usage = cli::usageText(*tree.tools);
  EXPECT_EQ(usage.substr(0, usage.find("\n\nAvailable")),
            "Usage:\n  app tools [flags]\n  app tools [command]");
}

TEST(HelpTest, LongestSiblingNameWidensTheCommandColumn) {
  struct Case {
    const char* what;
    std::string longName;
    bool hidden;
    std::string lines;
  };
  // The name column is at least 11 characters wide, plus one space. "b" is padded to 12 beside an
  // 11-character name and to 17 beside a 16-character one. A hidden sibling is not listed, but its
  // name still widens the column.
  const Case cases[] = {
      {"eleven characters", "abcdefghijk", false,
       "  abcdefghijk Long one\n"
       "  b           Short one\n"},
      {"longer sibling", "a-very-long-name", false,
       "  a-very-long-name Long one\n"
       "  b                Short one\n"},
      {"hidden longer sibling", "a-very-long-name", true, "  b                Short one\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cli::Command root("app", "App");
    root.addCommand(runnable("b", "Short one"));
    root.addCommand(runnable(c.longName, "Long one")).setHidden(c.hidden);
    const std::string usage = cli::usageText(root);
    const std::string header = "Available Commands:\n";
    const size_t begin = usage.find(header) + header.size();
    // Adding 1 to the position of the blank line keeps the newline that ends the last command
    // line.
    EXPECT_EQ(usage.substr(begin, usage.find("\n\n", begin) + 1 - begin), c.lines);
  }
}

// A use line is the path of parent names plus the use text. "[flags]" is added only when the
// command has visible options, its own or inherited, and the use text does not already contain it,
// unless setFlagsInUseLine(false) turns it off. With no parent and no visible option, bare and
// hiddenOnly get no "[flags]".
TEST(HelpTest, UseLine) {
  cli::Command root("app", "App");
  root.addOption(cli::switchOption("verbose", 'v', false, "Verbose"));
  auto& plain = root.addCommand(runnable("run [script]", "Run"));
  auto& noFlags = root.addCommand(runnable("bash", "Bash"));
  noFlags.setFlagsInUseLine(false);
  auto& written = root.addCommand(runnable("exec [flags] [cmd]", "Exec"));
  auto& nested = root.addCommand(std::make_unique<cli::Command>("cron", "Cron"));
  auto& deep = nested.addCommand(runnable("add [script]", "Add"));

  cli::Command bare("solo [file]", "Solo");
  bare.setHandler(succeed);
  cli::Command hiddenOnly("quiet", "Quiet");
  hiddenOnly.setHandler(succeed);
  hiddenOnly.addOption(cli::switchOption("debug", 0, false, "Debug")).hidden = true;

  EXPECT_EQ(cli::useLine(plain), "app run [script] [flags]");
  EXPECT_EQ(cli::useLine(noFlags), "app bash");
  EXPECT_EQ(cli::useLine(written), "app exec [flags] [cmd]");
  EXPECT_EQ(cli::useLine(deep), "app cron add [script] [flags]");
  EXPECT_EQ(cli::useLine(bare), "solo [file]");
  EXPECT_EQ(cli::useLine(hiddenOnly), "quiet");
}

// Rows are sorted by name, whatever the input order. Descriptions align three spaces past the
// longest name and type: 6 + 13 + 4 = 23 characters for "--much-longer int" puts them at column
// 26. Continuation lines are indented to the same column.
TEST(HelpTest, OptionLinesAlignPerSection) {
  const cli::Option shortOnly = cli::switchOption("a", 'a', false, "A");
  const cli::Option longer = cli::integerOption("much-longer", 0, 7, "Longer");
  const cli::Option multiLine = cli::textOption("multi", 'm', "", "First line\nSecond line");
  EXPECT_EQ(cli::optionLines({&longer, &shortOnly}),
            "  -a, --a                 A\n"
            "      --much-longer int   Longer (default 7)\n");
  EXPECT_EQ(cli::optionLines({&multiLine, &shortOnly}),
            "  -a, --a              A\n"
            "  -m, --multi string   First line\n"
            "                       Second line\n");
}

// Trailing white space, Unicode spaces included, is removed only at the end of the whole text.
// Leading spaces and spaces at the end of inner lines stay. With no text at all, help starts
// directly with "Usage:".
TEST(HelpTest, AboutTextLosesTrailingWhiteSpace) {
  struct Case {
    const char* what;
    std::string shortText;
    std::string longText;
    std::string head;
  };
  const Case cases[] = {
      {"short text only", "Short", "", "Short\n\nUsage:"},
      {"long text wins", "Short", "Long\n", "Long\n\nUsage:"},
      {"unicode spaces", "S", "Long\xc2\xa0\t\xe3\x80\x80\n", "Long\n\nUsage:"},
      {"inner spaces kept", "S", "A  \n  B \n", "A  \n  B\n\nUsage:"},
      {"no text at all", "", "", "Usage:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cli::Command command("solo", c.shortText, c.longText);
    command.setHandler(succeed);
    const std::string help = cli::helpText(command);
    EXPECT_EQ(help.substr(0, c.head.size()), c.head);
  }
}

// A command with neither a handler nor children shows only its text and a blank line.
TEST(HelpTest, CommandWithNothingToRunShowsOnlyItsText) {
  const cli::Command lonely("lonely", "Nothing here");
  EXPECT_EQ(cli::helpText(lonely), "Nothing here\n\n");
}

}  // namespace

/*
 * Checks the troff manual pages that cli::manualPages builds for a small tree and its settings,
 * and the escaping done by troffText. The root, build and tools carry their own Examples blocks in
 * their long text, while z's examples come only from the settings, so the tests can tell which
 * source each page uses. pageText finds a page by name and sectionOf cuts out one section, so most
 * tests compare a single section rather than a whole page.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/manpage.hpp"

namespace {

base::Result<void> succeed(const cli::Invocation&) { return {}; }

// Builds a runnable command; the long text is optional and empty by default.
std::unique_ptr<cli::Command> runnable(const std::string& use, const std::string& shortText,
                                       const std::string& longText = {}) {
  auto command = std::make_unique<cli::Command>(use, shortText, longText);
  command->setHandler(succeed);
  return command;
}

// app (global --api, -v) with build (own examples, a hidden option), tools
// (examples for its children) with x and y, a hidden command, and z, whose
// examples come from the settings.
std::unique_ptr<cli::Command> makeTree() {
  auto root = std::make_unique<cli::Command>(
      "app", "App short",
      "App long text.\n\nExamples:\n  app build all     # everything\n  app tools x\n");
  root->addOption(cli::textOption("api", 0, "https://example.test", "API URL"));
  root->addOption(cli::switchOption("verbose", 'v', false, "Verbose output"));

  // The ".hidden dot" line starts with a period and must come out escaped, or troff would read it
  // as a request. Text after the Examples block stays in the description as a new paragraph.
  auto build = runnable("build [target]", "Build a target",
                        "Build one target.\n.hidden dot\n\nExamples:\n  app build -j 2 all\n\n"
                        "After the examples.");
  build->addOption(cli::integerOption("jobs", 'j', 4, "Parallel jobs"));
  build->addOption(cli::textOption("secret", 's', "x", "Secret")).hidden = true;
  root->addCommand(std::move(build));

  auto tools = std::make_unique<cli::Command>(
      "tools", "Tool commands", "Tools.\n\nExamples:\n  app tools x --fast\n  app tools y\n");
  tools->addCommand(runnable("x", "Do x"));
  tools->addCommand(runnable("y", "Do y"));
  root->addCommand(std::move(tools));
  root->addCommand(runnable("internal", "Internal")).setHidden(true);
  root->addCommand(runnable("z", "Do z"));
  return root;
}

// source fills the .TH header with date, sections add EXIT STATUS, examples are keyed by command
// path, and seeAlso entries follow the page links in SEE ALSO.
cli::ManualSettings settings() {
  cli::ManualSettings settings;
  settings.source = "app 1.2";
  settings.date = "2026-01-02";
  settings.sections = {{"Exit Status", "", {{"0", "Success."}}}};
  settings.examples = {{"app z", {"app z --api http://h"}}};
  settings.seeAlso = {"ssh(1)"};
  return settings;
}

// If no page has the name, ADD_FAILURE marks the test failed but lets it go on with empty text.
std::string pageText(const std::vector<cli::ManualPage>& pages, const std::string& name) {
  for (const auto& page : pages) {
    if (page.name == name) return page.text;
  }
  ADD_FAILURE() << "no page " << name;
  return {};
}

// The lines of `text` from the line `from` up to the next section heading.
std::string sectionOf(const std::string& text, const std::string& from) {
  // The search for the end starts past the heading itself, so that heading is not found as its own
  // end. The +1 keeps the newline before the next .SH, and a section with no .SH after it runs to
  // the end of the text.
  const size_t start = text.find(from + "\n");
  if (start == std::string::npos) return {};
  const size_t end = text.find("\n.SH ", start + from.size());
  return text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

// Parents come before their children, in declaration order. The completion pages come last, even
// though makeTree adds no completion command.
TEST(ManualPages, OnePagePerAvailableCommandParentsFirst) {
  auto root = makeTree();
  std::vector<std::string> names;
  for (const auto& page : cli::manualPages(*root, settings())) names.push_back(page.name);
  // help and hidden commands get no page; completion is a command like any other.
  const std::vector<std::string> expected = {
      "app",        "app-build",           "app-tools",          "app-tools-x",
      "app-tools-y", "app-z",              "app-completion",     "app-completion-bash",
      "app-completion-zsh", "app-completion-fish", "app-completion-powershell"};
  EXPECT_EQ(names, expected);
}

TEST(ManualPages, PageOfACommand) {
  auto root = makeTree();
  const std::string page = pageText(cli::manualPages(*root, settings()), "app-build");
  // Every hyphen is escaped as \-, the .TH name is upper-cased, the hidden --secret is absent, and
  // the Examples block moves out of DESCRIPTION into EXAMPLES.
  const std::string expected =
      ".TH \"APP\\-BUILD\" 1 \"2026\\-01\\-02\" \"app 1.2\" \"User Commands\"\n"
      ".nh\n"
      ".ad l\n"
      ".SH NAME\n"
      "app\\-build \\- Build a target\n"
      ".SH SYNOPSIS\n"
      "\\fBapp build\\fR [target] [flags]\n"
      ".SH DESCRIPTION\n"
      ".PP\n"
      "Build one target.\n"
      "\\&.hidden dot\n"
      ".PP\n"
      "After the examples.\n"
      ".SH OPTIONS\n"
      ".TP\n"
      "\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n"
      "help for build\n"
      ".TP\n"
      "\\fB\\-j\\fR, \\fB\\-\\-jobs\\fR \\fIint\\fR\n"
      "Parallel jobs (default 4)\n"
      ".SH \"GLOBAL OPTIONS\"\n"
      ".TP\n"
      "\\fB\\-\\-api\\fR \\fIstring\\fR\n"
      "API URL (default \"https://example.test\")\n"
      ".TP\n"
      "\\fB\\-v\\fR, \\fB\\-\\-verbose\\fR\n"
      "Verbose output\n"
      ".SH EXIT STATUS\n"
      ".TP\n"
      "\\fB0\\fR\n"
      "Success.\n"
      ".SH EXAMPLES\n"
      ".RS 4\n"
      ".nf\n"
      "app build \\-j 2 all\n"
      ".fi\n"
      ".RE\n"
      ".SH \"SEE ALSO\"\n"
      "\\fBapp\\fR(1),\n"
      "\\fBssh\\fR(1)\n";
  EXPECT_EQ(page, expected);
}

TEST(ManualPages, ExamplesFromAncestorsOrSettings) {
  auto root = makeTree();
  const auto pages = cli::manualPages(*root, settings());
  struct Row {
    std::string page;
    std::string examples;  // the EXAMPLES section's lines between .nf and .fi
  };
  const Row rows[] = {
      // Own examples win; the comment column is kept as typed.
      {"app", "app build all     # everything\napp tools x\n"},
      {"app-tools", "app tools x \\-\\-fast\napp tools y\n"},
      // The parent's lines that run the command, not its siblings'.
      {"app-tools-x", "app tools x \\-\\-fast\n"},
      {"app-tools-y", "app tools y\n"},
      {"app-z", "app z \\-\\-api http://h\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.page);
    EXPECT_EQ(sectionOf(pageText(pages, row.page), ".SH EXAMPLES"),
              ".SH EXAMPLES\n.RS 4\n.nf\n" + row.examples + ".fi\n.RE\n");
  }
  // The completion page has examples from no source, so it gets no EXAMPLES section at all.
  EXPECT_EQ(sectionOf(pageText(pages, "app-completion"), ".SH EXAMPLES"), "");
}

// A parent without a handler gets only a "[command]" synopsis. SEE ALSO lists the parent's page,
// the child pages and then the settings entries, with a comma after each entry but the last.
TEST(ManualPages, ParentListsItsCommandsAndPointsAtThem) {
  auto root = makeTree();
  const std::string page = pageText(cli::manualPages(*root, settings()), "app-tools");
  EXPECT_EQ(sectionOf(page, ".SH SYNOPSIS"), ".SH SYNOPSIS\n\\fBapp tools\\fR [command]\n");
  EXPECT_EQ(sectionOf(page, ".SH COMMANDS"),
            ".SH COMMANDS\n.TP\n\\fBapp\\-tools\\-x\\fR(1)\nDo x\n.TP\n\\fBapp\\-tools\\-y\\fR(1)\n"
            "Do y\n");
  EXPECT_EQ(sectionOf(page, ".SH \"SEE ALSO\""),
            ".SH \"SEE ALSO\"\n\\fBapp\\fR(1),\n\\fBapp\\-tools\\-x\\fR(1),\n"
            "\\fBapp\\-tools\\-y\\fR(1),\n\\fBssh\\fR(1)\n");
}

// Periods are escaped only at the start of a line. Each non-ASCII character becomes a \[u...]
// escape with uppercase hex digits, and an invalid byte becomes the replacement code point.
TEST(TroffText, Escapes) {
  const struct {
    std::string text;
    std::string troff;
  } rows[] = {
      {"plain text", "plain text"},
      {"--workspace -w", "\\-\\-workspace \\-w"},
      {"C:\\path", "C:\\epath"},
      {".starts with a period", "\\&.starts with a period"},
      {"one\n.two\n'three", "one\n\\&.two\n\\(aqthree"},
      {"a.b. c", "a.b. c"},
      {"it's `x` ^ ~/dir", "it\\(aqs \\(gax\\(ga \\(ha \\(ti/dir"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x9a\x80", "caf\\[u00E9] \\[u2192] \\[u1F680]"},
      {"bad \xff byte", "bad \\[uFFFD] byte"},
  };
  for (const auto& row : rows) EXPECT_EQ(cli::troffText(row.text), row.troff) << row.text;
}

}  // namespace

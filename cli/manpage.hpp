#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace cli {

// A tagged paragraph of a manual page: the tag in bold, the text below it.
struct ManualEntry {
  std::string tag;
  std::string text;
};

// A section a program adds to each of its pages (ENVIRONMENT, EXIT STATUS,
// FILES): an opening paragraph, then tagged paragraphs.
struct ManualSection {
  std::string title;
  std::string text;
  std::vector<ManualEntry> entries;
};

// What the pages of one program say beyond its command tree.
struct ManualSettings {
  std::string source;  // the footer's source: "vorn 0.1.0"
  std::string date;    // the footer's date: "2026-12-17"
  // Added after OPTIONS on every page, in this order.
  std::vector<ManualSection> sections;
  // Examples for commands whose texts have none, by command path
  // ("vorn logs"): one command line per item.
  std::map<std::string, std::vector<std::string>> examples;
  // Further pages named under SEE ALSO on every page: "ssh(1)".
  std::vector<std::string> seeAlso;
};

// One manual page in section 1: `name` is the command path joined by dashes
// ("vorn-cron-add"), `text` its troff source for man(7).
struct ManualPage {
  std::string name;
  std::string text;
};

// The pages of the root and of every command below it that help lists as
// available, parents before children. Adds the built-in commands and the
// help options first, as running the program would.
//
// A page holds NAME, SYNOPSIS, DESCRIPTION (the long text without its
// "Examples:" paragraphs), COMMANDS, OPTIONS, GLOBAL OPTIONS, the settings'
// sections, EXAMPLES (the command's own, the lines of its ancestors'
// examples that run it, or the settings' ones) and SEE ALSO.
std::vector<ManualPage> manualPages(Command& root, const ManualSettings& settings);

// `text` made safe as troff input text: backslashes, minus signs, quotes
// and non-ASCII characters escaped, a control character at a line's start
// neutralised.
std::string troffText(const std::string& text);

}  // namespace cli

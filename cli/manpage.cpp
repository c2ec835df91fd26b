/*
 * Renders a command tree as man(7) pages. manualPages installs the built-ins, then collect walks
 * the tree, adding the help option to each command and rendering one page per available command.
 * page assembles the sections from the command's texts, its sorted children, its visible options
 * and the settings. Description and examples both come from paragraphs of the long text:
 * paragraphs headed "Examples:" feed EXAMPLES, indented ones become unfilled blocks and the rest
 * filled paragraphs. User text passes through troffText before it is written, and bold,
 * quotedArgument and pageReference add font and quoting escapes.
 */
#include "cli/manpage.hpp"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "base/utf8.hpp"
#include "cli/builtins.hpp"
#include "cli/help.hpp"

namespace cli {
namespace {

using Lines = std::vector<std::string>;

// A paragraph whose first line is exactly this heading, after trailing blanks are removed, holds
// examples; leading spaces keep it from matching.
constexpr std::string_view kExamplesHeading = "Examples:";

// Maps each byte through std::toupper; used for the .TH name and section titles.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// A text inside a quoted macro argument.
std::string quotedArgument(const std::string& text) {
  std::string out;
  for (const char c : troffText(text)) {
    if (c == '"') {
      out += "\\(dq";
    } else {
      out += c;
    }
  }
  return "\"" + out + "\"";
}

std::string bold(const std::string& text) { return "\\fB" + troffText(text) + "\\fR"; }

// Turns the path "vorn cron add" into "vorn-cron-add", the name used for the page and in
// references to it.
std::string pageName(const Command& command) {
  std::string name = command.path();
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

std::string pageReference(const std::string& page) { return bold(page) + "(1)"; }

// Strips trailing spaces and tabs, so a line of only blanks comes out empty and counts as a
// paragraph break.
Lines splitLines(const std::string& text) {
  Lines lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The paragraphs of a text: runs of lines between blank lines.
std::vector<Lines> paragraphs(const std::string& text) {
  std::vector<Lines> result;
  Lines current;
  for (std::string& line : splitLines(text)) {
    if (line.empty()) {
      // Consecutive blank lines add no empty paragraph, so every paragraph has a line and front()
      // is valid.
      if (!current.empty()) result.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(std::move(line));
    }
  }
  if (!current.empty()) result.push_back(std::move(current));
  return result;
}

bool isExamples(const Lines& paragraph) { return paragraph.front() == kExamplesHeading; }

// One line without two leading spaces makes the whole paragraph a filled one.
bool indented(const Lines& paragraph) {
  return std::all_of(paragraph.begin(), paragraph.end(),
                     [](const std::string& line) { return line.starts_with("  "); });
}

// Lines without the indentation they all share.
Lines unindented(const Lines& lines) {
  // Starts at npos and takes the smallest count of leading spaces: "  vorn logs" and "    -f"
  // share 2 and become "vorn logs" and "  -f".
  size_t common = std::string::npos;
  for (const std::string& line : lines) {
    common = std::min(common, line.find_first_not_of(' '));
  }
  Lines result;
  for (const std::string& line : lines) result.push_back(line.substr(common));
  return result;
}

std::string verbatim(const Lines& lines) {
  // .RS 4 indents the block and .nf turns off filling so the line breaks stay; .fi and .RE undo
  // both.
  std::string out = ".PP\n.RS 4\n.nf\n";
  for (const std::string& line : unindented(lines)) out += troffText(line) + "\n";
  return out + ".fi\n.RE\n";
}

// The example command lines in the long text of `command`.
Lines ownExamples(const Command& command) {
  Lines examples;
  for (const Lines& paragraph : paragraphs(command.longText())) {
    // A heading with no lines under it adds nothing; lines from several examples paragraphs are
    // joined in order.
    if (!isExamples(paragraph) || paragraph.size() < 2) continue;
    const Lines lines = unindented(Lines(paragraph.begin() + 1, paragraph.end()));
    examples.insert(examples.end(), lines.begin(), lines.end());
  }
  return examples;
}

// Examples of `command`: its own; else the lines of its ancestors' examples
// that run it; else those the settings give.
Lines examplesOf(const Command& command, const ManualSettings& settings) {
  Lines examples = ownExamples(command);
  const std::string path = command.path();
  // Stops at the nearest ancestor that yields a line. A line matches when it is the path or starts
  // with the path and a space, so for "vorn logs" the line "vorn logs -f" matches and "vorn logsx"
  // does not.
  for (const Command* ancestor = command.parent(); examples.empty() && ancestor != nullptr;
       ancestor = ancestor->parent()) {
    for (const std::string& line : ownExamples(*ancestor)) {
      if (line == path || line.starts_with(path + " ")) examples.push_back(line);
    }
  }
  // Settings examples are used only when neither the command nor an ancestor gave any.
  if (examples.empty()) {
    if (const auto found = settings.examples.find(path); found != settings.examples.end()) {
      examples = found->second;
    }
  }
  return examples;
}

std::string description(const Command& command) {
  const std::string& about = command.longText().empty() ? command.shortText() : command.longText();
  std::string out;
  for (const Lines& paragraph : paragraphs(about)) {
    // Examples paragraphs are rendered under EXAMPLES instead.
    if (isExamples(paragraph)) continue;
    if (indented(paragraph)) {
      out += verbatim(paragraph);
      continue;
    }
    out += ".PP\n";
    for (const std::string& line : paragraph) {
      // Leading spaces are removed so they do not show up in filled text; the min keeps substr in
      // range if no non-space character is found.
      out += troffText(line.substr(std::min(line.find_first_not_of(' '), line.size()))) + "\n";
    }
  }
  return out;
}

std::string synopsis(const Command& command) {
  Lines forms;
  const std::string path = command.path();
  if (command.runnable()) {
    // useLine() starts with the path; the rest are the arguments.
    forms.push_back(bold(path) + troffText(useLine(command).substr(path.size())));
  }
  if (command.hasAvailableChildren()) forms.push_back(bold(path) + troffText(" [command]"));
  std::string out;
  // Forms are separated by .br so the runnable form and the [command] form stay on separate lines.
  for (size_t i = 0; i < forms.size(); ++i) out += (i > 0 ? ".br\n" : "") + forms[i] + "\n";
  return out;
}

std::string optionEntries(std::vector<const Option*> options) {
  // Hidden options are dropped; sorting is by long name, ties kept in the given order.
  std::erase_if(options, [](const Option* option) { return option->hidden; });
  std::stable_sort(options.begin(), options.end(),
                   [](const Option* a, const Option* b) { return a->longName < b->longName; });
  std::string out;
  for (const Option* option : options) {
    out += ".TP\n";
    // The tag reads like "-f, --file string" with the names bold and the type word italic; help
    // and default note form the body.
    if (option->shortName != 0) out += bold(std::string("-") + option->shortName) + ", ";
    out += bold("--" + option->longName);
    if (!option->typeWord().empty()) {
      out += " \\fI" + troffText(std::string(option->typeWord())) + "\\fR";
    }
    out += "\n" + troffText(option->help + option->defaultNote()) + "\n";
  }
  return out;
}

// Only isAvailable counts here, unlike the listed rule of the help text, so a help command that is
// not available gets no COMMANDS entry; collect uses the same test, so it gets no page either.
std::vector<const Command*> pagedChildren(const Command& command) {
  std::vector<const Command*> children;
  for (const auto& child : command.children()) {
    if (child->isAvailable()) children.push_back(child.get());
  }
  std::stable_sort(children.begin(), children.end(),
                   [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return children;
}

// Text paragraphs are filled with each line escaped but not unindented; each entry becomes a
// tagged paragraph.
std::string section(const ManualSection& added) {
  std::string out = ".SH " + upper(added.title) + "\n";
  if (!added.text.empty()) {
    for (const Lines& paragraph : paragraphs(added.text)) {
      out += ".PP\n";
      for (const std::string& line : paragraph) out += troffText(line) + "\n";
    }
  }
  for (const ManualEntry& entry : added.entries) {
    out += ".TP\n" + bold(entry.tag) + "\n" + troffText(entry.text) + "\n";
  }
  return out;
}

std::string page(const Command& command, const ManualSettings& settings) {
  const std::string name = pageName(command);
  // .TH gets the uppercased page name, section 1, the settings' date and source and the title
  // "User Commands", each quoted as one argument.
  std::string out = ".TH " + quotedArgument(upper(name)) + " 1 " + quotedArgument(settings.date) +
                    " " + quotedArgument(settings.source) + " \"User Commands\"\n";
  // Option names and commands are never hyphenated nor spread out.
  out += ".nh\n.ad l\n";
  out += ".SH NAME\n" + troffText(name) + " \\- " + troffText(command.shortText()) + "\n";
  out += ".SH SYNOPSIS\n" + synopsis(command);
  out += ".SH DESCRIPTION\n" + description(command);

  // The same sorted children feed both COMMANDS and SEE ALSO.
  const auto children = pagedChildren(command);
  if (!children.empty()) {
    out += ".SH COMMANDS\n";
    for (const Command* child : children) {
      out += ".TP\n" + pageReference(pageName(*child)) + "\n" + troffText(child->shortText()) + "\n";
    }
  }

  std::vector<const Option*> own;
  for (const Option& option : command.options()) own.push_back(&option);
  if (const std::string entries = optionEntries(own); !entries.empty()) {
    out += ".SH OPTIONS\n" + entries;
  }
  // A section with no visible options is left out, since optionEntries then returns an empty
  // string.
  if (const std::string entries = optionEntries(command.inheritedOptions()); !entries.empty()) {
    out += ".SH \"GLOBAL OPTIONS\"\n" + entries;
  }

  // Settings sections come after the options and before EXAMPLES, in their given order.
  for (const ManualSection& added : settings.sections) out += section(added);

  if (const Lines examples = examplesOf(command, settings); !examples.empty()) {
    out += ".SH EXAMPLES\n.RS 4\n.nf\n";
    for (const std::string& line : examples) out += troffText(line) + "\n";
    out += ".fi\n.RE\n";
  }

  Lines seeAlso;
  if (command.parent() != nullptr) seeAlso.push_back(pageReference(pageName(*command.parent())));
  for (const Command* child : children) seeAlso.push_back(pageReference(pageName(*child)));
  for (const std::string& reference : settings.seeAlso) {
    // "ssh(1)" is split at its first parenthesis into a bold "ssh" and a plain "(1)"; a reference
    // without one is bold as a whole.
    const size_t open = reference.find('(');
    seeAlso.push_back(bold(reference.substr(0, open)) +
                      (open == std::string::npos ? "" : troffText(reference.substr(open))));
  }
  if (!seeAlso.empty()) {
    out += ".SH \"SEE ALSO\"\n";
    // References are joined by a comma and a line break; the last has no comma.
    for (size_t i = 0; i < seeAlso.size(); ++i) {
      out += seeAlso[i] + (i + 1 < seeAlso.size() ? ",\n" : "\n");
    }
  }
  return out;
}

// A parent's page comes before its children's, and children follow declaration order, not the
// sorted order used inside pages.
void collect(Command& command, const ManualSettings& settings, std::vector<ManualPage>& pages) {
  command.ensureHelpOption();
  pages.push_back({pageName(command), page(command, settings)});
  for (const auto& child : command.children()) {
    if (child->isAvailable()) collect(*child, settings, pages);
  }
}

}  // namespace

std::string troffText(const std::string& text) {
  std::string out;
  bool lineStart = true;
  // Decodes one rune per step, so a multibyte character is escaped whole.
  for (size_t i = 0; i < text.size();) {
    const base::DecodedRune decoded = base::decodeRune(std::string_view(text).substr(i));
    i += decoded.width;
    const char32_t rune = decoded.rune;
    // A period at a line's start would be read as a request.
    if (lineStart && rune == '.') out += "\\&";
    // A line starts only after a newline in the text; a leading apostrophe needs no \& because it
    // is always written as \(aq.
    lineStart = rune == '\n';
    switch (rune) {
      case '\\':
        // \e prints a literal backslash.
        out += "\\e";
        break;
      // man renders these ASCII characters as typographic ones unless told.
      case '-':
        out += "\\-";
        break;
      case '\'':
        out += "\\(aq";
        break;
      case '`':
        out += "\\(ga";
        break;
      case '^':
        out += "\\(ha";
        break;
      case '~':
        out += "\\(ti";
        break;
      default:
        if (rune < 0x80) {
          out += static_cast<char>(rune);
        } else {
          char escaped[16];
          // Writes at least four uppercase hex digits, so U+00E9 becomes \[u00E9].
          std::snprintf(escaped, sizeof escaped, "\\[u%04X]", static_cast<unsigned>(rune));
          out += escaped;
        }
    }
  }
  return out;
}

std::vector<ManualPage> manualPages(Command& root, const ManualSettings& settings) {
  // Must run before collect, since the walk reads the children it adds.
  installBuiltins(root);
  std::vector<ManualPage> pages;
  collect(root, settings, pages);
  return pages;
}

}  // namespace cli

// The scripts of `vorn completion <shell>` in the real shells: bash (with and
// without the bash-completion package), zsh and fish, asked for choices the
// way each shell asks when Tab is pressed. bash and zsh are also typed at in
// tmux. PowerShell is not packaged for Debian: its script is read as text.
//
// A missing shell skips its tests on a developer machine (scripts/setup.sh
// installs them) and fails them when CI is set.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr const char* kBashCompletion = "/usr/share/bash-completion/bash_completion";

bool inCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

// The full path of `name` found on this process's PATH, or empty.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Skips (or, under CI, fails) the running test when `what` is missing.
#define REQUIRE_INSTALLED(found, what)                                                  \
  do {                                                                                  \
    if (!(found)) {                                                                     \
      if (inCi()) FAIL() << (what) << " is not installed; CI must run the shell tests"; \
      GTEST_SKIP() << (what) << " is not installed (scripts/setup.sh installs it)";     \
    }                                                                                   \
  } while (false)

Lines splitLines(const std::string& text) {
  Lines lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

Lines sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Polls `ready` until it holds or twenty seconds pass; false when it never held.
bool waitUntil(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

const Lines kCommands = {"completion", "cron", "exec", "help",   "list",
                         "logs",       "run",  "ssh",  "status", "url"};
const Lines kCronCommands = {"add", "disable", "enable", "list", "remove"};
const Lines kRunLongOptions = {"--api",     "--base",       "--ephemeral", "--file",
                               "--help",    "--persistent", "--port",      "--startup-command",
                               "--timeout", "--token",      "--url",       "--verbose",
                               "--wait",    "--workspace"};

// A private home with the scripts, an empty working directory holding two
// files, and an environment whose PATH finds the built vorn first.
class CompletionShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorn-completion-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    files_ = home_ / "files";
    writeFile(files_ / "alpha.txt", "a\n");
    writeFile(files_ / "beta file.txt", "b\n");
    env_ = basicEnvironment();
    env_["HOME"] = home_.string();
    env_["PATH"] = fs::path(vornBinary()).parent_path().string() + ":" + env_["PATH"];
    env_["LC_ALL"] = "C.UTF-8";
    env_["XDG_CONFIG_HOME"] = (home_ / "config").string();
    env_["XDG_DATA_HOME"] = (home_ / "data").string();
  }

  void TearDown() override {
    std::error_code ignored;
    if (!home_.empty()) fs::remove_all(home_, ignored);
  }

  // Writes the script of `shell` into the home and returns its path.
  std::string script(const std::string& shell, bool descriptions = true) {
    std::vector<std::string> args = {"completion", shell};
    if (!descriptions) args.push_back("--no-descriptions");
    const RunResult result = runVorn(args);
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_EQ(result.err, "");
    const fs::path path = home_ / ("vorn-" + shell + (descriptions ? "" : "-nodesc"));
    writeFile(path, result.out);
    return path.string();
  }

  RunResult run(const std::string& program, std::vector<std::string> args) {
    RunOptions options;
    options.executable = program;
    options.args = std::move(args);
    options.env = env_;
    options.workingDirectory = files_.string();
    return runProcess(std::move(options));
  }

  fs::path home_;
  fs::path files_;
  Environment env_;
};

// ---------------------------------------------------------------------------
// bash, through its completion variables: the function that `complete -p vorn`
// names is called as readline calls it, and COMPREPLY is printed.

constexpr const char* kBashDriver = R"SCRIPT(
# Environment: VT_BC (bash_completion to source first, or empty), VT_SCRIPT
# (the script to source, or empty to let bash-completion find it), VT_TYPE
# (COMP_TYPE), VT_NO_EQUALS (non-empty: "=" is no word break).
# Arguments: the line, then the words as bash splits it.
if [[ -n $VT_BC ]]; then
    source "$VT_BC" || exit 3
    declare -F _get_comp_words_by_ref >/dev/null || exit 4
    [[ -n $VT_SCRIPT ]] || __load_completion vorn || exit 5
fi
if [[ -n $VT_SCRIPT ]]; then source "$VT_SCRIPT" || exit 6; fi
compspec=$(complete -p vorn) || exit 7
[[ $compspec =~ -F\ ([^ ]+) ]] || exit 8
function=${BASH_REMATCH[1]}
[[ -n $VT_NO_EQUALS ]] && COMP_WORDBREAKS=${COMP_WORDBREAKS//=/}
COMP_LINE=$1
COMP_POINT=${#1}
shift
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_TYPE=$VT_TYPE
COMP_KEY=9
COMPREPLY=()
"$function" vorn "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" || exit 9
for entry in "${COMPREPLY[@]}"; do printf '%s\n' "$entry"; done
)SCRIPT";

struct BashRow {
  Lines words;  // as bash splits the line: "--file=" is "--file" and "="
  Lines reply;  // sorted
  int type = 9;
  bool descriptions = true;
  bool noEqualsBreak = false;
};

std::string lineOf(const Lines& words) {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    const bool glued = words[i] == "=" || (i > 0 && words[i - 1] == "=");
    if (i > 0 && !glued) line += ' ';
    line += words[i];
  }
  return line;
}

class BashCompletionTest : public CompletionShellTest {
 protected:
  void SetUp() override {
    CompletionShellTest::SetUp();
    bash_ = findProgram("bash");
    REQUIRE_INSTALLED(!bash_.empty(), "bash");
    writeFile(home_ / "driver.bash", kBashDriver);
  }

  // COMPREPLY, sorted, for one row.
  Lines reply(const BashRow& row, const std::string& bashCompletion, const std::string& script) {
    env_["VT_BC"] = bashCompletion;
    env_["VT_SCRIPT"] = script;
    env_["VT_TYPE"] = std::to_string(row.type);
    env_["VT_NO_EQUALS"] = row.noEqualsBreak ? "1" : "";
    std::vector<std::string> args = {"--norc", "--noprofile", (home_ / "driver.bash").string(),
                                     lineOf(row.words)};
    args.insert(args.end(), row.words.begin(), row.words.end());
    const RunResult result = run(bash_, args);
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    return sorted(splitLines(result.out));
  }

  void checkRows(const std::string& bashCompletion) {
    const std::string withDescriptions = script("bash");
    const std::string without = script("bash", false);
    const BashRow rows[] = {
        {{"vorn", ""}, kCommands},
        {{"vorn", "s"}, {"ssh", "status"}},
        {{"vorn", "st"}, {"status"}},
        {{"vorn", "cron", ""}, kCronCommands},
        {{"vorn", "run", "--"}, kRunLongOptions},
        {{"vorn", "--verbose", "run", "--v"}, {}},
        {{"vorn", "run", "-f", ""}, {"alpha.txt", "beta file.txt"}},
        {{"vorn", "run", "-f", "al"}, {"alpha.txt"}},
        {{"vorn", "run", "-f", "\"be"}, {"beta file.txt"}},
        {{"vorn", "run", "-f", "beta\\ f"}, {"beta file.txt"}},
        // COMP_WORDBREAKS holds "=": readline replaces the text after it.
        {{"vorn", "run", "--file", "="}, {"alpha.txt", "beta file.txt"}},
        {{"vorn", "run", "--file", "=", "b"}, {"beta file.txt"}},
        {{"vorn", "run", "--file=b"}, {"--file=beta file.txt"}, 9, true, true},
        {{"vorn", "run", "-w", ""}, {}},
        {{"vorn", "run", ""}, {}},
        {{"vorn", "run", "--", ""}, {}},
        {{"vorn", "run", "--", "-"}, {}},
        // Listing (the second Tab): descriptions beside the names.
        {{"vorn", "s"},
         {"ssh     (SSH into a VM (or run a command))", "status  (Get status of a job)"},
         63},
        {{"vorn", "s"}, {"ssh", "status"}, 63, false},
        {{"vorn", "st"}, {"status"}, 63},
    };
    for (const BashRow& row : rows) {
      SCOPED_TRACE("[" + lineOf(row.words) + "] COMP_TYPE=" + std::to_string(row.type) +
                   (row.descriptions ? "" : " --no-descriptions"));
      EXPECT_EQ(reply(row, bashCompletion, row.descriptions ? withDescriptions : without),
                row.reply);
    }
  }

  std::string bash_;
};

TEST_F(BashCompletionTest, WithoutBashCompletion) { checkRows(""); }

TEST_F(BashCompletionTest, WithBashCompletion) {
  REQUIRE_INSTALLED(fs::exists(kBashCompletion),
                    std::string("bash-completion (") + kBashCompletion + ")");
  checkRows(kBashCompletion);
}

// Installed as the help of `vorn completion bash` says, bash-completion
// finds the script on its own.
TEST_F(BashCompletionTest, BashCompletionLoadsTheInstalledScript) {
  REQUIRE_INSTALLED(fs::exists(kBashCompletion),
                    std::string("bash-completion (") + kBashCompletion + ")");
  const RunResult help = runVorn({"completion", "bash", "--help"});
  ASSERT_NE(help.out.find("vorn completion bash > ~/.local/share/bash-completion/completions/vorn"),
            std::string::npos)
      << help.out;
  writeFile(home_ / "data" / "bash-completion" / "completions" / "vorn",
            runVorn({"completion", "bash"}).out);
  EXPECT_EQ(reply({{"vorn", "cron", ""}, {}}, kBashCompletion, ""), kCronCommands);
}

// ---------------------------------------------------------------------------
// fish: `complete -C` answers as the pager would show it, "value<TAB>description".

class FishCompletionTest : public CompletionShellTest {
 protected:
  void SetUp() override {
    CompletionShellTest::SetUp();
    fish_ = findProgram("fish");
    REQUIRE_INSTALLED(!fish_.empty(), "fish");
  }

  Lines complete(const std::string& scriptPath, const std::string& line) {
    const RunResult result =
        run(fish_,
            {"--no-config", "-c", "source $argv[1]; and complete -C $argv[2]", scriptPath, line});
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_EQ(result.err, "");
    return sorted(splitLines(result.out));
  }

  std::string fish_;
};

Lines withDescriptions(const Lines& values, const Lines& descriptions) {
  Lines lines;
  for (size_t i = 0; i < values.size(); ++i) lines.push_back(values[i] + "\t" + descriptions[i]);
  return lines;
}

TEST_F(FishCompletionTest, OffersWhatVornAnswers) {
  const std::string withDescriptionsScript = script("fish");
  const std::string without = script("fish", false);
  struct Row {
    std::string line;
    Lines expected;
    bool descriptions = true;
  };
  const Row rows[] = {
      {"vorn ",
       withDescriptions(kCommands,
                        {"Generate the autocompletion script for the specified shell",
                         "Manage scheduled cron jobs", "Execute a command in an existing workspace",
                         "Help about any command", "List recent jobs", "View logs for a job",
                         "Run a command or script in a VM", "SSH into a VM (or run a command)",
                         "Get status of a job", "Enable URL access for a persistent job"})},
      {"vorn ", kCommands, false},
      {"vorn s", {"ssh\tSSH into a VM (or run a command)", "status\tGet status of a job"}},
      {"vorn st", {"status\tGet status of a job"}},
      {"vorn cron ", kCronCommands, false},
      {"vorn run --", kRunLongOptions, false},
      {"vorn run --f", {"--file\tUpload file(s) to VM (repeatable)"}},
      {"vorn run -f ", {"alpha.txt", "beta file.txt"}},
      {"vorn run -f al", {"alpha.txt"}},
      {"vorn run -f \"be", {"beta file.txt"}},
      {"vorn run --file=", {"--file=alpha.txt", "--file=beta file.txt"}},
      {"vorn run --file=b", {"--file=beta file.txt"}},
      {"vorn run -w ", {}},
      {"vorn run ", {}},
      {"vorn run -- ", {}},
      {"vorn run -- -", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("[" + row.line + "]" + (row.descriptions ? "" : " --no-descriptions"));
    EXPECT_EQ(complete(row.descriptions ? withDescriptionsScript : without, row.line),
              row.expected);
  }
}

// ---------------------------------------------------------------------------
// bash and zsh typed at in tmux: the text, Tab, and what the screen shows.

class Tmux {
 public:
  Tmux(std::string tmux, fs::path socket, Environment env)
      : tmux_(std::move(tmux)), socket_(std::move(socket)), env_(std::move(env)) {}
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;
  ~Tmux() {
    if (started_) command({"kill-server"});
  }

  // Starts `shell` in a detached 160x60 session in `directory`.
  RunResult start(const std::vector<std::string>& shell, const std::string& directory) {
    std::vector<std::string> args = {"new-session", "-d", "-x",      "160", "-y",
                                     "60",          "-c", directory, "--"};
    args.insert(args.end(), shell.begin(), shell.end());
    RunResult result = command(args);
    started_ = result.exitCode == 0;
    return result;
  }

  void type(const std::string& text) { command({"send-keys", "-l", text}); }
  void press(const std::string& key) { command({"send-keys", key}); }

  // The visible lines, trailing blank lines removed.
  Lines screen() {
    Lines lines = splitLines(command({"capture-pane", "-p"}).out);
    while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos)
      lines.pop_back();
    return lines;
  }

  // Polls the screen until `ready` holds or twenty seconds pass; returns the
  // last screen seen.
  Lines waitFor(const std::function<bool(const Lines&)>& ready) {
    Lines lines;
    waitUntil([&] {
      lines = screen();
      return ready(lines);
    });
    return lines;
  }

 private:
  RunResult command(std::vector<std::string> args) {
    RunOptions options;
    options.executable = tmux_;
    options.args = {"-S", socket_.string(), "-f", "/dev/null"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = env_;
    return runProcess(std::move(options));
  }

  std::string tmux_;
  fs::path socket_;
  Environment env_;
  bool started_ = false;
};

constexpr std::string_view kPrompt = "PROMPT> ";

std::string shownScreen(const Lines& lines) {
  std::string text = "screen:\n";
  for (const auto& line : lines) text += "|" + line + "\n";
  return text;
}

// Whether `word` stands in `text` with no name character on either side.
bool hasWord(const std::string& text, const std::string& word) {
  const auto nameChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
  };
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool before = at == 0 || !nameChar(text[at - 1]);
    const bool after = at + word.size() == text.size() || !nameChar(text[at + word.size()]);
    if (before && after) return true;
  }
  return false;
}

// The screen below the line being edited, where the shells list choices
// (bash draws the prompt and the line again below the list).
std::string listing(const Lines& lines) {
  std::string text;
  bool below = false;
  for (const auto& line : lines) {
    const bool prompt = line.rfind(kPrompt, 0) == 0;
    if (below && !prompt) text += line + "\n";
    below = below || prompt;
  }
  return text;
}

std::string editedLine(const Lines& lines) {
  for (const auto& line : lines) {
    if (line.rfind(kPrompt, 0) == 0) return line.substr(kPrompt.size());
  }
  return {};
}

struct TypedRow {
  std::string text;
  int tabs;
  Lines listed;           // each shown as a word below the line
  Lines notListed;        // none of these is shown
  std::string line;       // the line afterwards, trailing spaces removed; empty: unchanged
  std::string shownText;  // further text the listing shows (a description), or empty
};

class TypedCompletionTest : public CompletionShellTest {
 protected:
  // The shells find a `vorn` first on PATH that notes each run in a log before
  // it starts the built vorn. Every Tab of the rows asks vorn for choices, so
  // the next Tab is pressed only once the log shows the one before it was
  // acted on, however slow the machine.
  void SetUp() override {
    CompletionShellTest::SetUp();
    tmux_ = findProgram("tmux");
    REQUIRE_INSTALLED(!tmux_.empty(), "tmux");
    requestLog_ = home_ / "requests.log";
    const fs::path wrapper = home_ / "bin" / "vorn";
    writeFile(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + requestLog_.string() +
                           "'\nexec '" + vornBinary() + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    env_["PATH"] = wrapper.parent_path().string() + ":" + env_["PATH"];
  }

  // How many times the shell has run vorn so far.
  size_t requests() const {
    std::ifstream log(requestLog_);
    size_t count = 0;
    for (std::string line; std::getline(log, line);) ++count;
    return count;
  }

  // Starts `shell`, then types each row and checks the screen.
  void typeRows(const std::vector<std::string>& shell, const std::vector<TypedRow>& rows) {
    Tmux session(tmux_, home_ / "tmux.sock", env_);
    const RunResult started = session.start(shell, files_.string());
    ASSERT_EQ(started.exitCode, 0) << started.describe();
    // capture-pane drops trailing spaces: an empty line reads "PROMPT>".
    const auto idle = [](const Lines& lines) { return lines.size() == 1 && lines[0] == "PROMPT>"; };
    Lines lines = session.waitFor(idle);
    ASSERT_TRUE(idle(lines)) << "no prompt\n" << shownScreen(lines);

    for (const TypedRow& row : rows) {
      SCOPED_TRACE("typed [" + row.text + "] and " + std::to_string(row.tabs) + " Tab");
      session.type(row.text);
      for (int i = 1; i <= row.tabs; ++i) {
        const size_t before = requests();
        session.press("Tab");
        ASSERT_TRUE(waitUntil([&] { return requests() > before; }))
            << "Tab " << i << " asked vorn nothing\n"
            << shownScreen(session.screen());
      }
      const std::string expectedLine = row.line.empty() ? row.text : row.line;
      const auto shown = [&](const Lines& screen) {
        const std::string below = listing(screen);
        std::string edited = editedLine(screen);
        while (!edited.empty() && edited.back() == ' ') edited.pop_back();
        std::string wanted = expectedLine;
        while (!wanted.empty() && wanted.back() == ' ') wanted.pop_back();
        if (edited != wanted) return false;
        for (const auto& word : row.listed) {
          if (!hasWord(below, word)) return false;
        }
        for (const auto& word : row.notListed) {
          if (hasWord(below, word)) return false;
        }
        return row.shownText.empty() || below.find(row.shownText) != std::string::npos;
      };
      lines = session.waitFor(shown);
      EXPECT_TRUE(shown(lines)) << shownScreen(lines);
      // Clear the line and the screen for the next row.
      session.press("C-u");
      session.press("C-l");
      lines = session.waitFor(idle);
      ASSERT_TRUE(idle(lines)) << "the screen did not clear\n" << shownScreen(lines);
    }
  }

  std::string tmux_;
  fs::path requestLog_;
};

// What bash shows: the first Tab completes, the second lists.
std::vector<TypedRow> bashRows() {
  return {
      {"vorn ", 2, kCommands, {}, "", "(Get status of a job)"},
      {"vorn s", 2, {"ssh", "status"}, {"url", "list"}, "", "(SSH into a VM (or run a command))"},
      {"vorn st", 1, {}, {}, "vorn status", ""},
      {"vorn cron ", 2, kCronCommands, {"run", "url"}, "", ""},
      {"vorn run --", 2, kRunLongOptions, {}, "", ""},
      {"vorn run -f ", 2, {"alpha.txt"}, {"cron"}, "", "beta file.txt"},
      {"vorn run -f al", 1, {}, {}, "vorn run -f alpha.txt", ""},
      {"vorn run --file=b", 1, {}, {}, "vorn run --file=beta\\ file.txt", ""},
  };
}

TEST_F(TypedCompletionTest, BashWithoutBashCompletion) {
  const std::string bash = findProgram("bash");
  REQUIRE_INSTALLED(!bash.empty(), "bash");
  writeFile(home_ / "bashrc", "PS1='PROMPT> '\nsource '" + script("bash") + "'\n");
  writeFile(home_ / "inputrc", "set bell-style none\n");
  env_["INPUTRC"] = (home_ / "inputrc").string();
  typeRows({bash, "--noprofile", "--rcfile", (home_ / "bashrc").string(), "-i"}, bashRows());
}

TEST_F(TypedCompletionTest, BashWithBashCompletion) {
  const std::string bash = findProgram("bash");
  REQUIRE_INSTALLED(!bash.empty(), "bash");
  REQUIRE_INSTALLED(fs::exists(kBashCompletion),
                    std::string("bash-completion (") + kBashCompletion + ")");
  writeFile(home_ / "bashrc", "PS1='PROMPT> '\nsource " + std::string(kBashCompletion) +
                                  "\nsource '" + script("bash") + "'\n");
  writeFile(home_ / "inputrc", "set bell-style none\n");
  env_["INPUTRC"] = (home_ / "inputrc").string();
  typeRows({bash, "--noprofile", "--rcfile", (home_ / "bashrc").string(), "-i"}, bashRows());
}

// What zsh shows: the first Tab completes or lists, with "-- description".
std::vector<TypedRow> zshRows() {
  return {
      {"vorn ", 1, kCommands, {}, "", "-- Get status of a job"},
      {"vorn s", 1, {"ssh", "status"}, {"url", "list"}, "", "-- SSH into a VM (or run a command)"},
      {"vorn st", 1, {}, {}, "vorn status", ""},
      {"vorn cron ", 1, kCronCommands, {"run", "url"}, "", ""},
      {"vorn run --", 1, kRunLongOptions, {}, "", ""},
      {"vorn run -f ", 1, {"alpha.txt"}, {"cron"}, "", "beta\\ file.txt"},
      {"vorn run -f al", 1, {}, {}, "vorn run -f alpha.txt", ""},
      {"vorn run --file=b", 1, {}, {}, "vorn run --file=beta\\ file.txt", ""},
  };
}

void writeZshrc(const fs::path& home, const std::string& body) {
  writeFile(home / "zdot" / ".zshrc", "PS1='PROMPT> '\nunsetopt beep\n" + body);
}

TEST_F(TypedCompletionTest, ZshSourcedScript) {
  const std::string zsh = findProgram("zsh");
  REQUIRE_INSTALLED(!zsh.empty(), "zsh");
  writeZshrc(home_, "autoload -U compinit\ncompinit -u -d '" + (home_ / "zcompdump").string() +
                        "'\nsource '" + script("zsh") + "'\n");
  env_["ZDOTDIR"] = (home_ / "zdot").string();
  typeRows({zsh, "-i"}, zshRows());
}

// Saved as _vorn in a directory of $fpath, compinit autoloads it.
TEST_F(TypedCompletionTest, ZshScriptFromFpath) {
  const std::string zsh = findProgram("zsh");
  REQUIRE_INSTALLED(!zsh.empty(), "zsh");
  writeFile(home_ / "functions" / "_vorn", runVorn({"completion", "zsh"}).out);
  writeZshrc(home_, "fpath=('" + (home_ / "functions").string() +
                        "' $fpath)\nautoload -U compinit\ncompinit -u -d '" +
                        (home_ / "zcompdump").string() + "'\n");
  env_["ZDOTDIR"] = (home_ / "zdot").string();
  typeRows({zsh, "-i"},
           {{"vorn cron ", 1, kCronCommands, {"run", "url"}, "", "-- Create a new cron job"},
            {"vorn run -f al", 1, {}, {}, "vorn run -f alpha.txt", ""}});
}

TEST_F(TypedCompletionTest, ZshWithoutDescriptions) {
  const std::string zsh = findProgram("zsh");
  REQUIRE_INSTALLED(!zsh.empty(), "zsh");
  writeZshrc(home_, "autoload -U compinit\ncompinit -u -d '" + (home_ / "zcompdump").string() +
                        "'\nsource '" + script("zsh", false) + "'\n");
  env_["ZDOTDIR"] = (home_ / "zdot").string();
  typeRows({zsh, "-i"}, {{"vorn s", 1, {"ssh", "status"}, {"--", "SSH"}, "", ""}});
}

// ---------------------------------------------------------------------------
// A completion request costs about one program start: it never loads the
// HTTP module. The dynamic loader's log (LD_DEBUG=files) names what it loads.

TEST(CompletionRequest, LoadsNoHttpModule) {
  Environment env = basicEnvironment();
  env["LD_DEBUG"] = "files";
  // The control: a command that sends a request (to a closed local port) loads it.
  const RunResult request = runVorn({"--token", "t", "--api", "http://127.0.0.1:1", "list"}, env);
  ASSERT_NE(request.err.find("libvorn_http"), std::string::npos)
      << "the loader's log does not show the module\n"
      << request.describe();
  const std::vector<std::string> requests[] = {
      {"__complete", ""}, {"__complete", "run", "-f", ""}, {"__completeNoDesc", "cron", "--"}};
  for (const auto& args : requests) {
    const RunResult result = runVorn(args, env);
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_EQ(result.err.find("libvorn_http"), std::string::npos) << args[1];
    EXPECT_EQ(result.err.find("libcurl"), std::string::npos) << args[1];
  }
}

// ---------------------------------------------------------------------------
// PowerShell: not packaged for Debian, so only the script's text is checked.

TEST(PowerShellCompletion, RegistersANativeCompleterThatAsksVorn) {
  const RunResult withDescriptions = runVorn({"completion", "powershell"});
  const RunResult without = runVorn({"completion", "powershell", "--no-descriptions"});
  ASSERT_EQ(withDescriptions.exitCode, 0) << withDescriptions.describe();
  ASSERT_EQ(without.exitCode, 0) << without.describe();
  for (const RunResult* result : {&withDescriptions, &without}) {
    const std::string& text = result->out;
    EXPECT_NE(text.find("Register-ArgumentCompleter -Native -CommandName 'vorn' -ScriptBlock {"),
              std::string::npos);
    EXPECT_NE(text.find("param($wordToComplete, $commandAst, $cursorPosition)"), std::string::npos);
    EXPECT_NE(text.find("[System.Management.Automation.CompletionResult]::new("),
              std::string::npos);
    EXPECT_NE(text.find("CompleteFilename("), std::string::npos) << "file names for --file";
    EXPECT_NE(text.find(":files "), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '{'), std::count(text.begin(), text.end(), '}'));
    EXPECT_EQ(std::count(text.begin(), text.end(), '('), std::count(text.begin(), text.end(), ')'));
  }
  EXPECT_NE(withDescriptions.out.find("& 'vorn' '__complete' @request"), std::string::npos);
  EXPECT_EQ(withDescriptions.out.find("__completeNoDesc"), std::string::npos);
  EXPECT_NE(without.out.find("& 'vorn' '__completeNoDesc' @request"), std::string::npos);
  EXPECT_EQ(without.out.find("'__complete'"), std::string::npos);
}

}  // namespace
}  // namespace vorn::test

// The state folder at start: made owner-only, refused when other users may
// reach it, rid of cut-off uploads; the service token read from or stored in
// owner-only files, never left empty or partial.

#include "local/store/state_folder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/file_size_limit.hpp"
#include "tests/support/files.hpp"

namespace local {
namespace {

namespace fs = std::filesystem;

using vorn::test::readWhole;

// Writes in binary mode so no newline is translated, then sets the mode with chmod, so the final
// mode is exact whatever the umask is. The temporary ofstream closes at the end of its statement,
// before chmod runs. Neither the write nor chmod is checked.
void writeWhole(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask keeps the
// permission bits plus setuid, setgid and sticky, so 02700 stays 02700. A path that cannot be
// stat'ed gives 0, which never equals the 0700 or 0600 the tests expect.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Only the folder's direct entries are listed, by file name. The std::set sorts them, so
// comparisons do not depend on directory order. A missing folder makes directory_iterator throw.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A newly made token must be exactly 48 lower-case hex digits. "abc123" fails on length, and an
// upper-case digit fails the character check.
bool isTokenText(const std::string& text) {
  return text.size() == 48 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

using vorn::test::FileSizeLimit;

// Each test gets a fresh private temporary folder, so cases never see files left by another test.
class StateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's writable buffer;
    // dir_ is taken from that rewritten buffer.
    std::string pattern = (fs::temp_directory_path() / "vorn-state-folder-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // Gives the owner full access before removing, because tests chmod folders to modes that could
  // stop remove_all from deleting inside them. Errors are swallowed so teardown never throws.
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
};

TEST_F(StateFolderTest, MakesAMissingFolderOwnerOnly) {
  // Even with a umask that lets everyone in.
  const mode_t saved = ::umask(0);
  // Neither the state folder nor its parent exists yet, so prepare must create the intermediate
  // folder as well. With umask 0, a mode taken only from defaults would come out open to all.
  auto folder = StateFolder::prepare(dir_ / "parent" / "state");
  ::umask(saved);
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  EXPECT_EQ(folder->root(), dir_ / "parent" / "state");
  // Checks the root, both subfolders and the uploads folder. Each must be exactly 0700, not merely
  // narrower than requested.
  for (const fs::path& part : {folder->root(), folder->root() / "workspaces",
                               folder->root() / "runs", folder->uploadsFolder()}) {
    EXPECT_EQ(modeOf(part), 0700u) << part;
  }
  // A second start finds all of it in place.
  EXPECT_TRUE(StateFolder::prepare(dir_ / "parent" / "state").has_value());
}

// Any group or other bit is refused, even search-only ones such as 0701 and 0710. Setgid alone
// (02700) is accepted. The shown mode always has four octal digits: 0755 appears as "0755" and
// 01777 as "1777".
TEST_F(StateFolderTest, RefusesAFolderOtherUsersMayReach) {
  struct Case {
    mode_t mode;
    std::string shownMode;  // empty: accepted
  };
  const Case cases[] = {
      {0700, ""},     {02700, ""},    {0755, "0755"},  {0750, "0750"},
      {0705, "0705"}, {0701, "0701"}, {0710, "0710"},  {0770, "0770"},
      {0707, "0707"}, {0777, "0777"}, {01777, "1777"},
  };
  // Numbers the cases so each gets its own folder, state-1, state-2 and so on.
  int n = 0;
  for (const Case& c : cases) {
    const fs::path root = dir_ / ("state-" + std::to_string(++n));
    SCOPED_TRACE(root);
    fs::create_directory(root);
    ASSERT_EQ(::chmod(root.c_str(), c.mode), 0);
    // The folder already exists with the case's mode, so this tests the check on an existing
    // folder rather than on creation.
    auto folder = StateFolder::prepare(root);
    if (c.shownMode.empty()) {
      EXPECT_TRUE(folder.has_value()) << folder.error().message();
      continue;
    }
    ASSERT_FALSE(folder.has_value());
    // The refusal names the folder and its mode and gives the exact chmod command; this plain path
    // is expected unquoted.
    EXPECT_EQ(folder.error().message(), "state folder " + root.string() +
                                            " is open to other users (mode " + c.shownMode +
                                            "): run chmod 700 " + root.string());
    // Nothing was made in it.
    EXPECT_TRUE(fs::is_empty(root));
  }
}

// The path holds a space and an apostrophe. The command wraps it in single quotes and writes each
// apostrophe as '"'"' (close quote, quoted apostrophe, reopen), so "my state's folder" becomes 'my
// state'"'"'s folder' and a POSIX shell sees one argument.
TEST_F(StateFolderTest, TheFixQuotesAFolderNameTheShellWouldSplit) {
  const fs::path root = dir_ / "my state's folder";
  fs::create_directory(root);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  auto folder = StateFolder::prepare(root);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), "state folder " + root.string() +
                                          " is open to other users (mode 0755): run chmod 700 '" +
                                          dir_.string() + "/my state'\"'\"'s folder'");
}

TEST_F(StateFolderTest, RemovesUploadsACrashCutOff) {
  const fs::path root = dir_ / "state";
  // The first prepare creates the uploads folder; the leftovers are planted after it, and the
  // second prepare is the start that cleans them.
  auto first = StateFolder::prepare(root);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const fs::path uploads = first->uploadsFolder();
  // Only names ending exactly in ".part" should go: "4a1f.part" does, while "77c2.part.keep",
  // "0b9e.partial", the bare "part" and "77c2" stay.
  for (const char* name : {"4a1f.part", "77c2", "77c2.part.keep", "0b9e.partial", "part"}) {
    writeWhole(uploads / name, "bytes", 0600);
  }
  // A folder named like a cut-off upload, with a file inside, must be removed together with its
  // contents.
  fs::create_directory(uploads / "odd.part");
  writeWhole(uploads / "odd.part" / "inside", "bytes", 0600);

  auto again = StateFolder::prepare(root);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(namesIn(uploads),
            (std::set<std::string>{"77c2", "77c2.part.keep", "0b9e.partial", "part"}));
}

// The token file is created when missing and holds the token plus one newline, with mode 0600. No
// temporary file is left beside it, and a later call returns the stored token instead of making a
// new one.
TEST_F(StateFolderTest, TokenIsMadeOnceAndKept) {
  const fs::path file = dir_ / "token";
  auto made = loadOrCreateToken(file);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(isTokenText(*made)) << *made;
  EXPECT_EQ(readWhole(file), *made + "\n");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"token"});

  auto again = loadOrCreateToken(file);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *made);

  // Another folder gets another token.
  fs::create_directory(dir_ / "other");
  // A second path gets a different token, so tokens are generated and not a fixed value.
  auto other = loadOrCreateToken(dir_ / "other" / "token");
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_NE(*other, *made);
}

// A trailing "\n" or "\r\n" is stripped, and a missing line break is accepted. Read-only 0400
// counts as owner-only. An empty file, or one holding only a line break, is replaced by a new 0600
// token even at mode 0644. A file with content and any group or other bit is refused, as are two
// lines or more than 4096 bytes (the 5000-byte case).
TEST_F(StateFolderTest, TokenFileTextAndModes) {
  struct Case {
    std::string name;
    std::string text;
    mode_t mode;
    std::string token;  // "<new>": a new random token replaced the file
    std::string error;  // "<file>" stands for the file's path
  };
  const Case cases[] = {
      {"one line", "abc123\n", 0600, "abc123", ""},
      {"no line break", "abc123", 0600, "abc123", ""},
      {"a Windows line break", "abc123\r\n", 0600, "abc123", ""},
      {"read-only", "abc123\n", 0400, "abc123", ""},
      {"empty, left by an older version", "", 0600, "<new>", ""},
      {"empty and open to others", "", 0644, "<new>", ""},
      {"only a line break", "\n", 0600, "<new>", ""},
      {"readable by others", "abc123\n", 0644, "",
       "token file <file> is open to other users (mode 0644): run chmod 600 <file>"},
      {"readable by the group", "abc123\n", 0640, "",
       "token file <file> is open to other users (mode 0640): run chmod 600 <file>"},
      {"writable by others", "abc123\n", 0602, "",
       "token file <file> is open to other users (mode 0602): run chmod 600 <file>"},
      {"two lines", "abc\n123\n", 0600, "", "token file <file> holds more than one line"},
      {"too large", std::string(5000, 'a'), 0600, "",
       "token file <file> is too large to hold a token (over 4096 bytes)"},
  };
  // Each case uses its own folder, so namesIn below can tell whether a temporary file was left
  // behind.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / std::to_string(++n);
    fs::create_directory(folder);
    const fs::path file = folder / "token";
    writeWhole(file, c.text, c.mode);
    auto token = loadOrCreateToken(file);
    if (!c.error.empty()) {
      // The streamed message runs only when the assertion fails, that is when a token was
      // returned, so dereferencing it there is valid.
      ASSERT_FALSE(token.has_value()) << *token;
      std::string expected = c.error;
      for (std::size_t at; (at = expected.find("<file>")) != std::string::npos;) {
        expected.replace(at, 6, file.string());
      }
      EXPECT_EQ(token.error().message(), expected);
      // A refused file must keep its exact bytes: the loader neither rewrites nor clears it.
      EXPECT_EQ(readWhole(file), c.text) << "the file is left as it was";
      continue;
    }
    ASSERT_TRUE(token.has_value()) << token.error().message();
    if (c.token == "<new>") {
      EXPECT_TRUE(isTokenText(*token)) << *token;
      // A replaced file holds the new token plus a newline, and its mode is reset to 0600 even
      // when the empty file was 0644.
      EXPECT_EQ(readWhole(file), *token + "\n");
      EXPECT_EQ(modeOf(file), 0600u);
    } else {
      EXPECT_EQ(*token, c.token);
      EXPECT_EQ(readWhole(file), c.text);
    }
    // Whether the file was kept or replaced, only the token file remains, with no temporary file
    // beside it.
    EXPECT_EQ(namesIn(folder), std::set<std::string>{"token"});
  }
}

// The token path must be a regular file. A symbolic link is not followed and fails when opened
// with the system's link-loop message. A folder is reported as not a file. The error column holds
// only the text after the path.
TEST_F(StateFolderTest, TokenFileThatIsNoFile) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;  // after the path
  };
  const Case cases[] = {
      {"a symbolic link",
       [&](const fs::path& file) {
         writeWhole(dir_ / "elsewhere", "abc\n", 0600);
         fs::create_symlink(dir_ / "elsewhere", file);
       },
       ": too many levels of symbolic links"},
      {"a folder", [](const fs::path& file) { fs::create_directory(file); }, " is not a file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / std::to_string(++n);
    fs::create_directory(folder);
    const fs::path file = folder / "token";
    c.make(file);
    auto token = loadOrCreateToken(file);
    ASSERT_FALSE(token.has_value()) << *token;
    // A leading ':' marks a failure reported by open; other suffixes follow "token file <path>".
    EXPECT_EQ(token.error().message(), c.error.starts_with(":")
                                           ? "open " + file.string() + c.error
                                           : "token file " + file.string() + c.error);
  }
}

// With a write limit below the 49 bytes a token line needs, creating the token must fail without
// leaving anything behind. A missing file stays missing, an empty one stays empty, and no
// temporary file remains. Once the limit is gone, the next call succeeds.
TEST_F(StateFolderTest, AFullDiskLeavesNoEmptyOrPartialToken) {
  struct Case {
    std::string name;
    bool emptyFileBefore;
  };
  for (const Case& c : {Case{"no token file yet", false}, Case{"an empty token file", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / (c.emptyFileBefore ? "empty" : "missing");
    fs::create_directory(folder);
    const fs::path file = folder / "token";
    if (c.emptyFileBefore) writeWhole(file, "", 0600);
    // Declared outside the inner scope so the result outlives the limit, which is held only while
    // loadOrCreateToken runs.
    base::Result<std::string> token;
    {
      // Room for a part of the token only.
      FileSizeLimit limit(10);
      // Stops the case if the limit could not be set, since otherwise the write would succeed and
      // the case would prove nothing.
      ASSERT_TRUE(limit.active());
      token = loadOrCreateToken(file);
    }
    ASSERT_FALSE(token.has_value()) << *token;
    // The write fails with the system's file-too-large error, prefixed by "write" and the token
    // path.
    EXPECT_EQ(token.error().message(), "write " + file.string() + ": file too large");
    // The file is as it was: missing, or empty (and replaced at the next
    // start); no temporary file is left.
    EXPECT_EQ(namesIn(folder),
              c.emptyFileBefore ? std::set<std::string>{"token"} : std::set<std::string>{});
    if (c.emptyFileBefore) {
      EXPECT_EQ(readWhole(file), "");
    }
    // With room again the next start makes the token.
    auto next = loadOrCreateToken(file);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    // With room again, the token line is written whole: the token plus one newline.
    EXPECT_EQ(readWhole(file), *next + "\n");
  }
}

// readTokenFile reads a token the operator names and never writes. Unlike loadOrCreateToken, an
// empty file, or one holding only a line break, is an error and is not replaced. A second line is
// refused even without a trailing newline.
TEST_F(StateFolderTest, TokenFromAFileTheOperatorNames) {
  struct Case {
    std::string name;
    std::string text;
    mode_t mode;
    std::string token;
    std::string error;  // "<file>" stands for the path
  };
  const Case cases[] = {
      {"one line", "from-file\n", 0600, "from-file", ""},
      {"no line break", "from-file", 0400, "from-file", ""},
      {"empty", "", 0600, "", "token file <file> is empty"},
      {"only a line break", "\n", 0600, "", "token file <file> is empty"},
      {"open to others", "from-file\n", 0644, "",
       "token file <file> is open to other users (mode 0644): run chmod 600 <file>"},
      {"two lines", "a\nb", 0600, "", "token file <file> holds more than one line"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files sit directly in dir_ under distinct names, since this reader creates nothing beside
    // them.
    const fs::path file = dir_ / ("given-" + std::to_string(++n));
    writeWhole(file, c.text, c.mode);
    auto token = readTokenFile(file);
    if (c.error.empty()) {
      ASSERT_TRUE(token.has_value()) << token.error().message();
      EXPECT_EQ(*token, c.token);
      continue;
    }
    ASSERT_FALSE(token.has_value()) << *token;
    std::string expected = c.error;
    for (std::size_t at; (at = expected.find("<file>")) != std::string::npos;) {
      expected.replace(at, 6, file.string());
    }
    EXPECT_EQ(token.error().message(), expected);
  }

  // A link to a private file is followed: secrets are often mounted so.
  writeWhole(dir_ / "secret", "linked\n", 0600);
  fs::create_symlink(dir_ / "secret", dir_ / "link");
  // The link is accepted and its target's text returned, unlike the link refused by
  // loadOrCreateToken above.
  auto linked = readTokenFile(dir_ / "link");
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  EXPECT_EQ(*linked, "linked");

  // A missing file is an error, reported as "open <path>:" followed by the lower-case system
  // message.
  auto missing = readTokenFile(dir_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + (dir_ / "missing").string() + ": no such file or directory");
}

// The token comes from the named file first, then from the environment value, then from the state
// folder's own token. The hint is the shell expression that yields the same token: a quoted $(cat
// 'path') or "$VORN_LOCAL_TOKEN". The environment value is passed as an argument, so the test
// never touches the real environment.
TEST_F(StateFolderTest, ServiceTokenComesFromTheFileTheEnvironmentOrTheStateFolder) {
  auto folder = StateFolder::prepare(dir_ / "state");
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  writeWhole(dir_ / "given", "from-file\n", 0600);
  // Built before the cases because the state-folder hint quotes that folder's token file path.
  const std::string stateHint = "\"$(cat '" + folder->tokenFile().string() + "')\"";

  struct Case {
    std::string name;
    fs::path tokenFile;
    std::string fromEnvironment;
    std::string token;  // "<state>": the state folder's own token
    std::string hint;
  };
  const Case cases[] = {
      {"the file wins over the environment", dir_ / "given", "from-env", "from-file",
       "\"$(cat '" + (dir_ / "given").string() + "')\""},
      {"the environment", "", "from-env", "from-env", "\"$VORN_LOCAL_TOKEN\""},
      {"the state folder", "", "", "<state>", stateHint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = serviceToken(*folder, c.tokenFile, c.fromEnvironment);
    ASSERT_TRUE(token.has_value()) << token.error().message();
    EXPECT_EQ(token->value,
              c.token == "<state>" ? readWhole(folder->tokenFile()).substr(0, 48) : c.token);
    EXPECT_EQ(token->hint, c.hint);
    if (c.token == "<state>") {
      EXPECT_TRUE(isTokenText(token->value)) << token->value;
    }
  }
  // Only the state folder's own case made a token file there.
  EXPECT_EQ(namesIn(folder->root()),
            (std::set<std::string>{"token", "workspaces", "runs", "files"}));

  // A relative path is shown as an absolute one: the hint is run elsewhere.
  const fs::path saved = fs::current_path();
  // The working directory is process-wide. It is restored before any assertion can return early
  // from the test.
  fs::current_path(dir_);
  auto relative = serviceToken(*folder, "given", "");
  fs::current_path(saved);
  ASSERT_TRUE(relative.has_value()) << relative.error().message();
  // The relative "given" is resolved against the working directory at call time and shown as an
  // absolute path.
  EXPECT_EQ(relative->hint, "\"$(cat '" + (dir_ / "given").string() + "')\"");

  ::chmod((dir_ / "given").c_str(), 0640);
  // A named file that fails the mode check is an error even though an environment value is
  // available: there is no fallback. The message is prefixed with the option name.
  auto refused = serviceToken(*folder, dir_ / "given", "from-env");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "--token-file: token file " + (dir_ / "given").string() +
                                           " is open to other users (mode 0640): run chmod 600 " +
                                           (dir_ / "given").string());
}

// One lock per state folder: a second holder is refused with the first
// one's pid; status reads the holder and its record without locking, and a
// record without its lock counts for nothing.
TEST_F(StateFolderTest, ServiceLockAllowsOneHolderAndNamesIt) {
  const fs::path state = dir_ / "state";
  // Before anything exists, runningService reports pid 0 rather than an error; the result is
  // dereferenced directly.
  EXPECT_EQ(runningService(state)->pid, 0);
  {
    // Acquiring the lock creates the missing state folder, owner-only.
    auto lock = ServiceLock::acquire(state);
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    EXPECT_EQ(modeOf(state), 0700u);
    // From acquisition on, the holder's pid is visible, with an empty url until record is called.
    const auto starting = runningService(state);
    ASSERT_TRUE(starting.has_value());
    EXPECT_EQ(starting->pid, ::getpid());
    EXPECT_EQ(starting->url, "");

    // record writes the url into the service record, which runningService then reports with the
    // pid.
    ASSERT_TRUE(lock->record("http://127.0.0.1:8377"));
    const auto serving = runningService(state);
    ASSERT_TRUE(serving.has_value());
    EXPECT_EQ(serving->pid, ::getpid());
    EXPECT_EQ(serving->url, "http://127.0.0.1:8377");

    // flock locks of two open files conflict within one process too.
    const auto second = ServiceLock::acquire(state);
    ASSERT_FALSE(second.has_value());
    // The refusal names the holder's pid and the command that stops it.
    EXPECT_EQ(second.error().message(),
              "state folder " + state.string() + " is in use by another vorn-local (pid " +
                  std::to_string(::getpid()) + "); stop it with: vorn-local stop --state " +
                  state.string());
    // While held, the folder holds the lock file and the service record.
    EXPECT_EQ(namesIn(state), (std::set<std::string>{"service.info", "service.lock"}));
  }
  // Releasing the lock removes the record but leaves the lock file. Its absence of a holder alone
  // makes runningService report pid 0.
  EXPECT_EQ(runningService(state)->pid, 0);
  EXPECT_EQ(namesIn(state), std::set<std::string>{"service.lock"});

  // A record whose service was killed: no lock, so none runs.
  writeWhole(state / "service.info", "pid=" + std::to_string(::getpid()) + "\nurl=http://x\n", 0600);
  EXPECT_EQ(runningService(state)->pid, 0);
  auto again = ServiceLock::acquire(state);
  // A new holder succeeds despite the leftover record, and the url reads empty until it records
  // its own.
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(runningService(state)->url, "");
}

}  // namespace
}  // namespace local

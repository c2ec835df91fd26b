// Atomic file writes: the target ends up with exactly the new content and
// mode, a link at its name is replaced rather than followed, and a failure
// at any step leaves the old file as it was and no temporary file behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "base/atomic_file.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/files.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;

using vorn::test::readWhole;

// Uses lstat, so a link at the path reports its own mode rather than its target's; the mask keeps
// the permission, setuid, setgid and sticky bits, and a failed lstat gives 0, which no expected
// mode equals.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

using vorn::test::FileSizeLimit;

// Each test gets a fresh folder under the system temporary directory and runs with the umask
// forced to 077.
class AtomicFileTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place inside the string's buffer, so afterwards pattern names
  // the folder it made; a failed assertion here stops the test before its body runs.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorn-atomic-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The mode asked for is the mode the file gets, whatever the umask.
    savedUmask_ = ::umask(077);
  }
  // The error_code overload keeps a failed cleanup from throwing out of TearDown.
  void TearDown() override {
    ::umask(savedUmask_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The names in the test folder.
  std::set<std::string> names() const {
    std::set<std::string> found;
    // directory_iterator is not recursive, so only names directly in the test folder are
    // collected.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      found.insert(entry.path().filename().string());
    }
    return found;
  }

  fs::path dir_;
  // The umask in force before SetUp, put back in TearDown.
  mode_t savedUmask_ = 0;
};

TEST_F(AtomicFileTest, WritesTheWholeContentWithTheGivenMode) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> before;  // what is at the name first
    std::string data;
    mode_t mode;
  };
  const fs::path outside = dir_ / "outside";
  // With umask 077 a plain create would turn 0644 into 0644 & ~077 = 0600, so the second case
  // shows the mode is applied as given.
  const Case cases[] = {
      {"a new file", [](const fs::path&) {}, "token\n", 0600},
      {"a mode the umask would cut", [](const fs::path&) {}, "shared\n", 0644},
      {"empty content", [](const fs::path&) {}, "", 0600},
      {"content with NUL bytes", [](const fs::path&) {}, std::string("a\0b\n", 4), 0640},
      {"a longer file replaced",
       [](const fs::path& path) { std::ofstream(path) << std::string(10000, 'x'); }, "short", 0600},
      {"a file of another mode replaced",
       [](const fs::path& path) {
         std::ofstream(path) << "old";
         // perms::all is 0777, so ending at 0600 shows the new mode comes from the request and not
         // from the old file.
         fs::permissions(path, fs::perms::all);
       },
       "new", 0600},
      {"a symbolic link replaced, not followed",
       [&](const fs::path& path) {
         // outside is made here, inside the case, and checked after the loop to prove the link's
         // target was never written.
         std::ofstream(outside) << "untouched";
         fs::create_symlink(outside, path);
       },
       "new", 0600},
      {"a dangling symbolic link replaced",
       [&](const fs::path& path) { fs::create_symlink(dir_ / "nowhere", path); }, "new", 0600},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pre-increment makes the first case's name file-1, matching the set built after the loop.
    const fs::path path = dir_ / ("file-" + std::to_string(++n));
    c.before(path);
    const auto written = writeFileAtomically(path, c.data, c.mode);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    // symlink_status does not follow links, so a link left at the name fails here even when its
    // target is a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(readWhole(path), c.data);
    EXPECT_EQ(modeOf(path), c.mode);
  }
  EXPECT_EQ(readWhole(outside), "untouched");
  // The dangling case's target "nowhere" is never created, so the folder should hold only outside
  // and file-1 to file-n; any other name is a leftover temporary file.
  std::set<std::string> expected = {"outside"};
  for (int i = 1; i <= n; ++i) expected.insert("file-" + std::to_string(i));
  EXPECT_EQ(names(), expected) << "no temporary file is left";
}

TEST_F(AtomicFileTest, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  struct Case {
    std::string name;
    fs::path path;
    std::function<void()> before;
    // 4 bytes is less than the 11 bytes of "new content", so the write cannot finish.
    rlim_t sizeLimit;  // 0: none
    std::string error;
    // Empty where nothing existed before, so neither the target nor a temporary file may be left.
    std::set<std::string> names;  // in the test folder afterwards
  };
  const fs::path token = dir_ / "token";
  const fs::path folder = dir_ / "folder";
  const Case cases[] = {
      {"a folder that does not exist",
       dir_ / "missing" / "token",
       [] {},
       0,
       "create " + (dir_ / "missing" / "token").string() + ": no such file or directory",
       {}},
      {"a full disk while writing a new file",
       token,
       [] {},
       4,
       "write " + token.string() + ": file too large",
       {}},
      {"a full disk while replacing a file",
       token,
       [&] { std::ofstream(token) << "old"; },
       4,
       "write " + token.string() + ": file too large",
       {"token"}},
      {"a folder at the name",
       folder,
       [&] { fs::create_directory(folder); },
       0,
       "replace " + folder.string() + ": is a directory",
       {"folder"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // Taken after before() runs, so a replaced file's old content is compared after the failed
    // write.
    const std::string before = fs::is_regular_file(c.path) ? readWhole(c.path) : "";
    // Declared outside the block so the result outlives the limit object.
    Result<void> written;
    {
      std::unique_ptr<FileSizeLimit> limit;
      if (c.sizeLimit != 0) {
        limit = std::make_unique<FileSizeLimit>(c.sizeLimit);
        ASSERT_TRUE(limit->active());
      }
      written = writeFileAtomically(c.path, "new content", 0600);
    }
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), c.error);
    EXPECT_EQ(names(), c.names);
    if (fs::is_regular_file(c.path)) {
      EXPECT_EQ(readWhole(c.path), before);
    }
    std::error_code ignored;
    // Removing what a case leaves lets the next case start from an empty folder; the folder case
    // expects only "folder" because the token from the case before is gone.
    for (const auto& name : c.names) fs::remove_all(dir_ / name, ignored);
  }
}

// A create reports true only when it made the file, and false when anything, even an empty file or
// a dangling link, already holds the name.
TEST_F(AtomicFileTest, CreateLeavesWhatIsThereAlone) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> before;
    bool created;
    std::string content;  // of the name afterwards, read through a link
  };
  const Case cases[] = {
      {"nothing there", [](const fs::path&) {}, true, "mine\n"},
      {"a file there", [](const fs::path& path) { std::ofstream(path) << "theirs\n"; }, false,
       "theirs\n"},
      {"an empty file there", [](const fs::path& path) { std::ofstream{path}; }, false, ""},
      {"a dangling symbolic link there",
       [&](const fs::path& path) { fs::create_symlink(dir_ / "nowhere", path); }, false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / ("file-" + std::to_string(++n));
    c.before(path);
    const auto created = createFileAtomically(path, "mine\n", 0600);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    EXPECT_EQ(*created, c.created);
    EXPECT_EQ(readWhole(path), c.content);
    // The mode is checked only for a created file, since an existing one keeps its own.
    if (c.created) {
      EXPECT_EQ(modeOf(path), 0600u);
    }
  }
  std::set<std::string> expected;
  for (int i = 1; i <= n; ++i) expected.insert("file-" + std::to_string(i));
  EXPECT_EQ(names(), expected) << "no temporary file is left";
  // file-4 is the dangling link case; it is still a link, so it was neither followed nor replaced.
  EXPECT_TRUE(fs::is_symlink(dir_ / "file-4"));
}

}  // namespace
}  // namespace base

// The temporary key file: where it is made, its mode and bytes, and that it
// is removed whichever way its owner goes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "remote/key_file.hpp"

namespace remote {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR at a folder of its own for the test; restores it after.
class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) savedTmpdir_ = old;
    std::string pattern = (fs::temp_directory_path() / "vorn-keyfile-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (savedTmpdir_) {
      ::setenv("TMPDIR", savedTmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::vector<fs::path> filesInDir() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir_)) files.push_back(entry.path());
    return files;
  }

  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::optional<std::string> savedTmpdir_;
  fs::path dir_;
};

TEST_F(KeyFileTest, HoldsExactlyTheKeyWithOwnerOnlyModeAndGoesAway) {
  // No line end is added, and any byte passes unchanged.
  const std::vector<std::string> keys = {
      "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----",
      std::string("a\0b\r\n\xff", 6),
      std::string(200000, 'k'),
  };
  for (const std::string& key : keys) {
    // A umask that would leave group and others bits does not matter.
    const mode_t oldMask = ::umask(0);
    auto file = KeyFile::create(key);
    ::umask(oldMask);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    const fs::path path = file->path();
    EXPECT_EQ(path.parent_path(), dir_);
    const std::string name = path.filename().string();
    ASSERT_EQ(name.size(), std::string("vorn-ssh-key-").size() + 6) << name;
    EXPECT_TRUE(name.starts_with("vorn-ssh-key-")) << name;
    EXPECT_NE(name, "vorn-ssh-key-XXXXXX");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(contents(path), key);
    file = base::Result<KeyFile>(base::fail("gone"));  // destroys the file object
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_TRUE(filesInDir().empty());
}

TEST_F(KeyFileTest, EachFileIsNewAndRemovedOnceEvenAfterMoves) {
  auto first = KeyFile::create("one");
  auto second = KeyFile::create("two");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path(), second->path());
  EXPECT_EQ(filesInDir().size(), 2u);
  {
    KeyFile moved(std::move(*first));
    EXPECT_TRUE(first->path().empty());
    EXPECT_EQ(contents(moved.path()), "one");
    // Assigning over a file removes it first.
    moved = std::move(*second);
    EXPECT_EQ(filesInDir().size(), 1u);
    EXPECT_EQ(contents(moved.path()), "two");
    moved.remove();
    EXPECT_TRUE(moved.path().empty());
    EXPECT_TRUE(filesInDir().empty());
    moved.remove();
  }
  EXPECT_TRUE(filesInDir().empty());
}

TEST_F(KeyFileTest, EmptyTmpdirMeansSlashTmp) {
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(temporaryDirectory(), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(temporaryDirectory(), "/tmp");
  ::setenv("TMPDIR", "/var/tmp/x/", 1);
  EXPECT_EQ(temporaryDirectory(), "/var/tmp/x/");
}

TEST_F(KeyFileTest, CreationFailureNamesTheFolder) {
  const std::string missing = (dir_ / "missing").string();
  ::setenv("TMPDIR", missing.c_str(), 1);
  auto file = KeyFile::create("key");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), "failed to create temp key file: open " + missing +
                                        "/vorn-ssh-key-XXXXXX: no such file or directory");
  ASSERT_NE(file.error().cause(), nullptr);
}

TEST_F(KeyFileTest, WriteFailureRemovesTheFile) {
  // With a file size limit of zero every write to a regular file fails with
  // EFBIG (SIGXFSZ ignored); done in a child so the limit stays there.
  const auto attempt = [] {
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit none = saved;
    none.rlim_cur = 0;
    ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &none);
    auto file = KeyFile::create("key bytes");
    // The death test's record of standard error is a file too.
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::fprintf(stderr, "[%s]", file ? "created" : file.error().message().c_str());
    std::_Exit(file ? 1 : 0);
  };
  EXPECT_EXIT(attempt(), ::testing::ExitedWithCode(0),
              "\\[failed to write key file: write .*/vorn-ssh-key-.*: file too large\\]");
  EXPECT_TRUE(filesInDir().empty());
}

}  // namespace
}  // namespace remote

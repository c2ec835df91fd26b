// Starting a child with base::spawnProcess: each setting changes what the
// child starts with, and each failure comes back as its errno. The children
// are /bin/sh scripts that check their own state and answer through their
// exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file_descriptor.hpp"
#include "base/spawn.hpp"

namespace base {
namespace {

// How a child ended: its exit status, or 128 + the signal that ended it.
int endOf(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// The test process as the children inherit it: SIGUSR1 ignored, SIGUSR2
// blocked in this thread, a descriptor without close-on-exec, a folder with
// a file "input" holding "from-folder".
class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &savedUsr1_), 0);
    const sigset_t usr2 = signalSet({SIGUSR2});
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &savedMask_), 0);

    leaked_ = FileDescriptor(::open("/dev/null", O_RDONLY));
    ASSERT_GE(leaked_.get(), 3);

    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-spawn-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = std::filesystem::canonical(pattern);
    std::ofstream(folder_ / "input") << "from-folder\n";
  }
  void TearDown() override {
    ::sigaction(SIGUSR1, &savedUsr1_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // /bin/sh -c script, with $1 the leaked descriptor, $2 the folder, $3 and
  // $4 the test's process group and session.
  SpawnRequest shell(const std::string& script) const {
    SpawnRequest request;
    request.program = "/bin/sh";
    request.args = {"-c",
                    script,
                    "sh",
                    std::to_string(leaked_.get()),
                    folder_.string(),
                    std::to_string(::getpgrp()),
                    std::to_string(::getsid(0))};
    return request;
  }

  struct sigaction savedUsr1_ {};
  sigset_t savedMask_{};
  FileDescriptor leaked_;
  std::filesystem::path folder_;
};

// The two ways spawnProcess starts a child: posix_spawn, and fork and exec
// when the child needs a parent-death signal. Each table runs with both.
struct Launcher {
  const char* name;
  std::optional<int> parentDeathSignal;
};
const Launcher kLaunchers[] = {{"posix_spawn", std::nullopt}, {"fork and exec", SIGKILL}};

// Keeps the test's group and session in $g and $s, then sets $3 and $4 to the
// child's own from /proc/$$/stat ("sh" has no blank in its name).
constexpr char kStatFields[] = "g=$3 s=$4; set -- $(cut -d' ' -f3- /proc/$$/stat); ";

TEST_F(SpawnTest, ChildStartsAsRequested) {
  struct Row {
    const char* name;
    std::function<void(SpawnRequest&)> configure;
    std::string script;
    int end;  // exit status, or 128 + signal
  };
  const std::vector<Row> rows = {
      {"an ignored signal stays ignored", [](SpawnRequest&) {}, "kill -USR1 $$; exit 7", 7},
      {"a signal set to default is default",
       [](SpawnRequest& r) { r.defaultSignals = signalSet({SIGUSR1}); }, "kill -USR1 $$; exit 7",
       128 + SIGUSR1},
      {"every signal set to default", [](SpawnRequest& r) { r.defaultSignals = allSignals(); },
       "kill -USR1 $$; exit 7", 128 + SIGUSR1},
      {"a blocked signal stays blocked", [](SpawnRequest&) {}, "kill -USR2 $$; exit 7", 7},
      {"an empty mask unblocks it", [](SpawnRequest& r) { r.signalMask = signalSet({}); },
       "kill -USR2 $$; exit 7", 128 + SIGUSR2},
      {"a descriptor without close-on-exec is inherited", [](SpawnRequest&) {},
       "test -e /proc/$$/fd/$1", 0},
      {"closeFrom closes it and keeps 0 to 2",
       [](SpawnRequest& r) { r.fileActions = {SpawnFileAction::closeFrom(3)}; },
       "test ! -e /proc/$$/fd/$1 && test -e /proc/$$/fd/2", 0},
      {"close closes one descriptor",
       [this](SpawnRequest& r) { r.fileActions = {SpawnFileAction::close(leaked_.get())}; },
       "test ! -e /proc/$$/fd/$1", 0},
      {"dup2 gives a descriptor a new number",
       [this](SpawnRequest& r) { r.fileActions = {SpawnFileAction::dup2(leaked_.get(), 0)}; },
       "test \"$(readlink /proc/$$/fd/0)\" = /dev/null", 0},
      {"chdir, then open relative to the new folder",
       [this](SpawnRequest& r) {
         r.fileActions = {SpawnFileAction::chdir(folder_.string()),
                          SpawnFileAction::open(0, "input", O_RDONLY)};
       },
       "read -r line && test \"$line\" = from-folder && test \"$(pwd -P)\" = \"$2\"", 0},
      {"the caller's group", [](SpawnRequest&) {},
       std::string(kStatFields) + "test \"$3\" = \"$g\" && test \"$4\" = \"$s\"", 0},
      {"a new group in the caller's session",
       [](SpawnRequest& r) { r.group = ProcessGroup::newGroup; },
       std::string(kStatFields) + "test \"$3\" = $$ && test \"$4\" = \"$s\"", 0},
      {"a new session", [](SpawnRequest& r) { r.group = ProcessGroup::newSession; },
       std::string(kStatFields) + "test \"$3\" = $$ && test \"$4\" = $$", 0},
      {"the caller's environment", [](SpawnRequest&) {}, "test \"$VORN_SPAWN_TEST\" = parent", 0},
      {"only the given environment",
       [](SpawnRequest& r) { r.environment = std::vector<std::string>{"ONLY=1"}; },
       "test \"$ONLY\" = 1 && test -z \"${VORN_SPAWN_TEST+set}\"", 0},
      {"a name found on PATH",
       [](SpawnRequest& r) {
         r.program = "sh";
         r.searchPath = SearchPath::yes;
       },
       "exit 5", 5},
  };
  ASSERT_EQ(::setenv("VORN_SPAWN_TEST", "parent", 1), 0);
  for (const Launcher& launcher : kLaunchers) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(launcher.name) + ": " + row.name);
      SpawnRequest request = shell(row.script);
      request.parentDeathSignal = launcher.parentDeathSignal;
      row.configure(request);
      const auto pid = spawnProcess(request);
      ASSERT_TRUE(pid.has_value()) << std::strerror(pid.error());
      EXPECT_EQ(endOf(*pid), row.end);
    }
  }
  ::unsetenv("VORN_SPAWN_TEST");
}

TEST_F(SpawnTest, FailuresComeBackAsErrno) {
  const std::filesystem::path notExecutable = folder_ / "input";
  struct Row {
    const char* name;
    std::function<void(SpawnRequest&)> configure;
    int error;
  };
  const std::vector<Row> rows = {
      {"a missing program", [](SpawnRequest& r) { r.program = "/nonexistent/vorn-none"; }, ENOENT},
      {"a name not on PATH",
       [](SpawnRequest& r) {
         r.program = "vorn-no-such-program";
         r.searchPath = SearchPath::yes;
       },
       ENOENT},
      {"a name without PATH lookup", [](SpawnRequest& r) { r.program = "sh"; }, ENOENT},
      {"a file that cannot be run", [&](SpawnRequest& r) { r.program = notExecutable.string(); },
       EACCES},
      {"a missing folder",
       [this](SpawnRequest& r) {
         r.fileActions = {SpawnFileAction::chdir((folder_ / "missing").string())};
       },
       ENOENT},
      {"a missing file to open",
       [this](SpawnRequest& r) {
         r.fileActions = {SpawnFileAction::open(0, (folder_ / "missing").string(), O_RDONLY)};
       },
       ENOENT},
      {"a negative descriptor",
       [](SpawnRequest& r) { r.fileActions = {SpawnFileAction::dup2(-1, 0)}; }, EBADF},
  };
  for (const Launcher& launcher : kLaunchers) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(launcher.name) + ": " + row.name);
      SpawnRequest request = shell("exit 0");
      request.parentDeathSignal = launcher.parentDeathSignal;
      row.configure(request);
      const auto pid = spawnProcess(request);
      if (pid.has_value()) {
        ADD_FAILURE() << "started, ended with " << endOf(*pid);
        continue;
      }
      EXPECT_EQ(pid.error(), row.error) << std::strerror(pid.error());
    }
  }
  SpawnRequest noSignal = shell("exit 0");
  noSignal.parentDeathSignal = 0;
  const auto refused = spawnProcess(noSignal);
  EXPECT_EQ(refused, std::unexpected(EINVAL));
  // A child whose exec failed is reaped: nothing is left to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// The child gets its parent-death signal when the thread that started it
// ends, though the process goes on: the reason to start sshd from the
// service's main thread.
TEST_F(SpawnTest, ParentDeathSignalComesWhenTheStartingThreadEnds) {
  std::expected<pid_t, int> pid = std::unexpected(0);
  std::thread starter([&] {
    SpawnRequest request = shell("exec sleep 60");
    request.parentDeathSignal = SIGTERM;
    pid = spawnProcess(request);
  });
  starter.join();
  ASSERT_TRUE(pid.has_value()) << std::strerror(pid.error());
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pid_t ended = 0;
  while ((ended = ::waitpid(*pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, &status, 0);
    FAIL() << "the child outlived the thread that started it";
  }
  ASSERT_EQ(ended, *pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace base

// Running a program for the SSH transport: how its end is reported, the
// error when it cannot start, and the signal guard around it (in child
// processes, since the guard may end the process).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "remote/launcher.hpp"
#include "remote/signal_guard.hpp"

namespace remote {
namespace {

TEST(DescribeEnd, WordsExitsAndSignals) {
  struct Row {
    ProcessEnd end;
    std::string text;
  };
  const std::vector<Row> rows = {
      {{false, 1, false}, "exit status 1"},
      {{false, 130, false}, "exit status 130"},
      {{false, 255, false}, "exit status 255"},
      {{true, SIGKILL, false}, "signal: killed"},
      {{true, SIGTERM, false}, "signal: terminated"},
      {{true, SIGINT, false}, "signal: interrupt"},
      {{true, SIGHUP, false}, "signal: hangup"},
      {{true, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
  };
  for (const Row& row : rows) EXPECT_EQ(describeEnd(row.end), row.text);
}

TEST(SystemLauncher, ReportsExitStatusAndSignal) {
  struct Row {
    std::string script;
    bool signaled;
    int status;
  };
  const std::vector<Row> rows = {
      {"exit 0", false, 0},
      {"exit 3", false, 3},
      {"exit 255", false, 255},
      {"kill -KILL $$", true, SIGKILL},
      {"kill -TERM $$", true, SIGTERM},
  };
  for (const Row& row : rows) {
    auto end = systemLauncher().run("sh", {"-c", row.script});
    ASSERT_TRUE(end.has_value()) << row.script << ": " << end.error().message();
    EXPECT_EQ(end->signaled, row.signaled) << row.script;
    EXPECT_EQ(end->status, row.status) << row.script;
  }
}

TEST(SystemLauncher, PassesArgumentsUnchangedAndFindsThemOnThePath) {
  // The child writes its arguments back through its exit status: the
  // number of arguments and whether the tricky one arrived whole.
  auto end = systemLauncher().run(
      "sh", {"-c", "[ \"$1\" = \"a 'b' \\\"c\\\"\" ] && [ -z \"$2\" ] && exit $#; exit 100", "zero",
             "a 'b' \"c\"", ""});
  ASSERT_TRUE(end.has_value()) << end.error().message();
  EXPECT_FALSE(end->signaled);
  EXPECT_EQ(end->status, 2);
}

TEST(SystemLauncher, ProgramNotFound) {
  auto end = systemLauncher().run("vorn-test-no-such-program", {});
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(),
            "exec: \"vorn-test-no-such-program\": executable file not found in $PATH");
}

// The statements below run in death-test children: the guard may end them.

void termForwardedThenProcessEnds() {
  const SignalGuard guard;
  // The child asks its parent to end; the guard passes SIGTERM on to it.
  auto end = systemLauncher().run("sh", {"-c", "kill -TERM $PPID; exec sleep 20"});
  std::fprintf(stderr, "<%s>", end ? describeEnd(*end).c_str() : end.error().message().c_str());
  std::fflush(stderr);
}

TEST(SignalGuardDeathTest, SigtermIsPassedToTheChildAndEndsTheClientAfterwards) {
  EXPECT_EXIT(termForwardedThenProcessEnds(), ::testing::KilledBySignal(SIGTERM),
              "<signal: terminated>");
}

void interruptIgnoredWhileTheChildRuns() {
  {
    const SignalGuard guard;
    auto end = systemLauncher().run("sh", {"-c", "kill -INT $PPID; kill -QUIT $PPID; exit 7"});
    std::fprintf(stderr, "<%s>", end ? describeEnd(*end).c_str() : end.error().message().c_str());
  }
  std::fprintf(stderr, "<survived>");
  std::exit(0);
}

TEST(SignalGuardDeathTest, InterruptAndQuitAreIgnoredWhileTheChildRuns) {
  EXPECT_EXIT(interruptIgnoredWhileTheChildRuns(), ::testing::ExitedWithCode(0),
              "<exit status 7><survived>");
}

void interruptDeferredUntilTheGuardEnds() {
  {
    const SignalGuard guard;
    ::raise(SIGINT);
    std::fprintf(stderr, "<still here>");
    // A signal that came before the start keeps the child from starting.
    auto end = systemLauncher().run("sh", {"-c", "echo started >&2"});
    std::fprintf(stderr, "<%s>", end ? "ran" : "not started");
  }
  std::fprintf(stderr, "<after the guard>");
  std::exit(0);
}

TEST(SignalGuardDeathTest, ASignalWithoutAChildWaitsForTheGuardsEnd) {
  EXPECT_EXIT(interruptDeferredUntilTheGuardEnds(), ::testing::KilledBySignal(SIGINT),
              "^<still here><not started>$");
}

void childGetsDefaultDispositions() {
  // Ignored when the guard is made, and so left alone by it.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  const SignalGuard guard;
  // SigIgn in /proc is a hexadecimal mask, bit n-1 for signal n.
  auto end = systemLauncher().run("sh", {"-c",
                                         "mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' "
                                         "/proc/$$/status); exit $(( (0x$mask & 0x5007) != 0 ))"});
  std::fprintf(stderr, "<%s>", end ? describeEnd(*end).c_str() : end.error().message().c_str());
  std::exit(0);
}

TEST(SignalGuardDeathTest, TheChildStartsWithDefaultDispositions) {
  // 0x5007: SIGHUP, SIGINT, SIGQUIT, SIGPIPE and SIGTERM; the child's shell
  // exits with 1 when any of them is ignored in it.
  EXPECT_EXIT(childGetsDefaultDispositions(), ::testing::ExitedWithCode(0), "<exit status 0>");
}

}  // namespace
}  // namespace remote

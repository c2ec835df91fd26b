/*
 * Tests JobProcess, which runs a shell script described by a ProcessSpec and reports a
 * ProcessOutcome from wait(). The fixture makes a fresh temporary directory for each test and
 * builds specs that run there with only PATH set. Scripts write pids into that directory, and the
 * helpers poll those files and /proc until a 30-second safety limit, so tests can check which
 * processes are still running. The cases cover captured output and its truncation, the working
 * directory, environment, descriptors, signals, niceness, very large scripts, timeouts, stop(),
 * persistent jobs and destroying the job.
 */
#include "local/run/job_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace local {
namespace {

namespace fs = std::filesystem;
using End = ProcessOutcome::End;

// Limits that only keep a broken build from hanging forever; no test
// depends on how long anything takes.
constexpr std::chrono::seconds kSafetyLimit{30};

// A process that no longer runs: gone, or a zombie nobody reaped yet (the
// killed children of a job are reparented to init, which may be slow to reap).
bool processGone(pid_t pid) {
  // A missing stat file means no process with that pid exists at all.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name sits in parentheses and may itself contain ')' or spaces, so the last ')' is
  // used. The state letter is two characters after it: in "123 (sleep) S 1", the ')' is at index 9
  // and the state 'S' is at index 11.
  const std::size_t close = line.rfind(')');
  // A line too short to hold a state letter is treated as gone.
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

// Whether `pid` is gone within the safety limit (a SIGKILLed process takes
// a moment to leave).
bool becomesGone(pid_t pid) {
  // Polls every 10 ms and returns false only once the safety limit has passed.
  const auto limit = std::chrono::steady_clock::now() + kSafetyLimit;
  while (!processGone(pid)) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits for a file a job writes and returns its contents as a pid, or 0.
pid_t awaitPidFile(const fs::path& path) {
  // Reopens the file on every try because the job may not have created it yet. An empty file fails
  // the extraction and leaves pid at 0, so the loop waits on.
  const auto limit = std::chrono::steady_clock::now() + kSafetyLimit;
  for (;;) {
    std::ifstream file(path);
    pid_t pid = 0;
    if (file >> pid && pid > 0) return pid;
    if (std::chrono::steady_clock::now() >= limit) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Splits text on '\n'; a final newline adds no empty element, and a last line without one is still
// kept. For example, "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

class JobProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorn-job-process-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which needs the string's writable buffer.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Resolves symlinks in the temporary path so that it compares equal to the real paths the jobs
    // print through pwd and PWD.
    dir_ = fs::canonical(pattern);
  }
  void TearDown() override {
    std::error_code ignored;
    // Uses the error_code overload so a failed cleanup cannot throw out of TearDown.
    fs::remove_all(dir_, ignored);
  }

  ProcessSpec spec(std::string script) const {
    ProcessSpec result;
    result.script = std::move(script);
    result.workingDirectory = dir_;
    // The only variable is PATH, so the tests can name exact environments and outputs.
    result.environment = {"PATH=/usr/bin:/bin"};
    return result;
  }

  std::unique_ptr<JobProcess> start(const ProcessSpec& processSpec) {
    auto job = JobProcess::start(processSpec);
    // Records a non-fatal failure with the start error's message; callers then check for nullptr.
    EXPECT_TRUE(job.has_value()) << (job ? "" : job.error().message());
    return job ? std::move(*job) : nullptr;
  }

  ProcessOutcome run(const ProcessSpec& processSpec) {
    auto job = start(processSpec);
    // If start failed, a default outcome is returned; the failure has already been recorded.
    if (!job) return {};
    return job->wait();
  }

  fs::path dir_;
};

TEST(TruncationMarkerTest, NamesTheLimit) {
  EXPECT_EQ(truncationMarker(1024), "\n[output truncated: only the first 1024 bytes were kept]\n");
  EXPECT_EQ(truncationMarker(0), "\n[output truncated: only the first 0 bytes were kept]\n");
}

TEST_F(JobProcessTest, OutputAndExitStatus) {
  struct Case {
    const char* script;
    const char* stdoutText;
    const char* stderrText;
    int exitCode;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", "out\n", "err\n", 3},
      {"true", "", "", 0},
      {"printf 'no newline'", "no newline", "", 0},
      {"echo one; echo two >&2; echo three", "one\nthree\n", "two\n", 0},
      {"kill -9 $$", "", "", 137},
      {"kill -TERM $$", "", "", 143},
      {"echo partial; kill -KILL $$; echo never", "partial\n", "", 137},
      {"exit 255", "", "", 255},
      {"no-such-command-here", "", "/bin/sh: 1: no-such-command-here: not found\n", 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto job = start(spec(c.script));
    ASSERT_NE(job, nullptr);
    int calls = 0;
    // The callback counts calls so the test can show it never runs for a job that is not
    // persistent.
    const ProcessOutcome outcome = job->wait([&](int) { ++calls; });
    EXPECT_EQ(outcome.end, End::Exited);
    EXPECT_TRUE(outcome.scriptEnded);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_EQ(outcome.stdoutText, c.stdoutText);
    EXPECT_EQ(outcome.stderrText, c.stderrText);
    EXPECT_FALSE(outcome.stdoutCut);
    EXPECT_FALSE(outcome.stderrCut);
    EXPECT_EQ(calls, 0) << "onScriptEnd is for persistent jobs only";
  }
}

TEST_F(JobProcessTest, RunsInTheWorkingDirectory) {
  // The space in the path checks that the directory reaches the job as one path.
  const fs::path nested = dir_ / "with space" / "deeper";
  fs::create_directories(nested);
  for (const fs::path& directory : {dir_, nested}) {
    SCOPED_TRACE(directory);
    ProcessSpec processSpec = spec("pwd; ls");
    processSpec.workingDirectory = directory;
    // The marker file exists only in dir_, so ls there lists it and the nested directory, while
    // the nested directory lists nothing.
    if (directory == dir_) std::ofstream(dir_ / "marker-file") << "x";
    const ProcessOutcome outcome = run(processSpec);
    EXPECT_EQ(outcome.exitCode, 0);
    const std::string listing = directory == dir_ ? "marker-file\nwith space\n" : "";
    EXPECT_EQ(outcome.stdoutText, directory.string() + "\n" + listing);
  }
}

TEST_F(JobProcessTest, FailsToStartInAMissingDirectory) {
  ProcessSpec processSpec = spec("echo should-not-run > ran");
  processSpec.workingDirectory = dir_ / "missing";
  // The script would create a file named ran; start must fail before anything runs.
  const auto job = JobProcess::start(processSpec);
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error().message(), "failed to start job: no such file or directory");
}

TEST_F(JobProcessTest, TheEnvironmentIsExactlyTheGivenOne) {
  // Sets a variable in the test process that must not show up in the job; it is unset right after
  // the run.
  ASSERT_EQ(::setenv("VORN_JOB_PROCESS_TEST_LEAK", "leaked", 1), 0);
  ProcessSpec processSpec = spec("env | sort");
  // An empty value, a value with a space, and one with '=', ';' and '$' must all reach the job
  // verbatim, without expansion.
  processSpec.environment = {"PATH=/usr/bin:/bin", "GREETING=hello world",
                             "EMPTY=", "TRICKY=a=b;$HOME"};
  const ProcessOutcome outcome = run(processSpec);
  ::unsetenv("VORN_JOB_PROCESS_TEST_LEAK");
  EXPECT_EQ(outcome.exitCode, 0);
  // The shell adds PWD itself; everything else must be what we passed.
  std::vector<std::string> seen;
  for (const std::string& line : lines(outcome.stdoutText)) {
    // rfind from position 0 is a prefix test.
    if (line.rfind("PWD=", 0) == 0) {
      EXPECT_EQ(line, "PWD=" + dir_.string());
    } else {
      seen.push_back(line);
    }
  }
  // Sorted because the script pipes env through sort.
  const std::vector<std::string> expected = {"EMPTY=", "GREETING=hello world", "PATH=/usr/bin:/bin",
                                             "TRICKY=a=b;$HOME"};
  EXPECT_EQ(seen, expected);
}

TEST_F(JobProcessTest, StandardInputIsEmpty) {
  struct Case {
    const char* script;
    const char* stdoutText;
  };
  // cat sees end of input at once, read fails with status 1, and descriptor 0 is /dev/null.
  const Case cases[] = {
      {"cat; echo after-cat", "after-cat\n"},
      {"read line; echo \"status $?\"", "status 1\n"},
      {"readlink /proc/$$/fd/0", "/dev/null\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ProcessOutcome outcome = run(spec(c.script));
    EXPECT_EQ(outcome.end, End::Exited);
    EXPECT_EQ(outcome.stdoutText, c.stdoutText);
  }
}

TEST_F(JobProcessTest, InheritsNoOtherDescriptor) {
  // Descriptors the service might hold without close-on-exec, and another
  // job's pipes, all open while the job starts.
  const int file = ::open("/dev/null", O_RDONLY);
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  // Confirms that this descriptor lacks close-on-exec, so only the way the job is started can keep
  // it out of the job.
  ASSERT_EQ(::fcntl(file, F_GETFD) & FD_CLOEXEC, 0);
  // Keeps another job running so its pipes are open while the next job starts.
  auto other = start(spec("sleep 100"));
  ASSERT_NE(other, nullptr);

  // Lists the shell's descriptors, not those of ls. readlink prints "pipe:[inode]" for stdout and
  // stderr, and cut keeps only "pipe".
  const ProcessOutcome outcome =
      run(spec("ls /proc/$$/fd; readlink /proc/$$/fd/1 /proc/$$/fd/2 | cut -d: -f1"));
  ::close(file);
  ::close(sock);
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.stdoutText, "0\n1\n2\npipe\npipe\n");
  EXPECT_EQ(outcome.stderrText, "");
}

TEST_F(JobProcessTest, StartsInItsOwnGroupWithDefaultSignals) {
  // The service ignores SIGPIPE and may block signals in the starting thread;
  // neither must reach the job. (dash clears its signal mask itself; the mask
  // matters for any other /bin/sh.)
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // SIGPIPE is ignored and SIGTERM blocked in this thread only while the job starts; both are
  // restored right after.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  sigset_t block;
  sigset_t savedMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &savedMask), 0);

  // grep looks at its own status: the shell's own mask is briefly all blocked
  // while it starts a command.
  auto job =
      start(spec("grep -E '^Sig(Blk|Ign)' /proc/self/status; cut -d' ' -f5,6 /proc/$$/stat"));
  ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  ::sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_NE(job, nullptr);
  // Read before wait() and compared with the stat fields printed by the shell.
  const pid_t group = job->processGroup();
  const ProcessOutcome outcome = job->wait();

  // The job's group must differ from the test process's own group.
  EXPECT_NE(group, ::getpgrp());
  const std::vector<std::string> seen = lines(outcome.stdoutText);
  ASSERT_EQ(seen.size(), 3u) << outcome.stdoutText;
  EXPECT_EQ(seen[0], "SigBlk:\t0000000000000000");
  // glibc's posix_spawn leaves its two reserved signals (32 and 33) ignored;
  // the classic signals 1 to 31 must all be at their default.
  ASSERT_EQ(seen[1].rfind("SigIgn:\t", 0), 0u) << seen[1];
  // Skips the 8 characters of "SigIgn:\t" and parses the rest as a hexadecimal mask.
  const unsigned long long ignored = std::stoull(seen[1].substr(8), nullptr, 16);
  // Bit n−1 of the mask stands for signal n, so these 31 bits are signals 1 to 31.
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << seen[1];
  // Session and process group are both the shell's own pid.
  const std::string ids = std::to_string(group);
  // Fields 5 and 6 of /proc/<pid>/stat are the process group and session.
  EXPECT_EQ(seen[2], ids + " " + ids);
}

TEST_F(JobProcessTest, RunsNicedAndLeavesTheStartingThreadAsItWas) {
  errno = 0;
  // With a thread id, getpriority reads this thread's nice value, which is the value the job is
  // checked against.
  const int threadNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  // The autogroup file exists only when the kernel groups scheduling by session.
  const bool sessionGroups = fs::exists("/proc/self/autogroup");
  for (const int niceness : {0, 7}) {
    SCOPED_TRACE(niceness);
    // The shell's own nice value (field 19 of its stat), then that of its
    // session's scheduling group, where the kernel groups by session.
    ProcessSpec niced =
        spec("cut -d' ' -f19 /proc/$$/stat; [ -e /proc/$$/autogroup ] && "
             "sed 's/.* nice //' /proc/$$/autogroup; true");
    niced.niceness = niceness;
    const ProcessOutcome outcome = run(niced);
    const std::vector<std::string> seen = lines(outcome.stdoutText);
    ASSERT_EQ(seen.size(), sessionGroups ? 2u : 1u) << outcome.stdoutText;
    // The job's nice value is the thread's plus the requested amount, capped at 19. A thread at 0
    // with niceness 7 gives 7; a thread at 15 would give 19.
    const int expected = std::min(threadNice + niceness, 19);
    EXPECT_EQ(seen[0], std::to_string(expected));
    if (sessionGroups) {
      // The session's group is expected at 0 when no niceness is asked for, and otherwise at the
      // job's own nice value.
      EXPECT_EQ(seen[1], std::to_string(niceness == 0 ? 0 : expected));
    }
    errno = 0;
    // Starting a niced job must not leave the change on the calling thread.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), threadNice);
  }
}

TEST_F(JobProcessTest, ReadsLargeOutputAndCutsItAtTheLimit) {
  // 5 shifted left by 20 bits is 5 MiB.
  constexpr std::size_t kFiveMegabytes = 5u << 20;
  struct Case {
    const char* name;
    std::string script;
    std::size_t limit;
    std::string stdoutText;
    std::string stderrText;
    int exitCode;
  };
  const std::string fiveMegabytes = "head -c " + std::to_string(kFiveMegabytes) + " /dev/zero";
  // A limit cuts each stream separately: the first limit bytes followed by the marker. The job
  // still runs to its own exit code. Exactly the limit is kept whole, a zero limit with output
  // gives only the marker, and a zero limit with no output gives nothing.
  const Case cases[] = {
      {"far beyond the pipe buffer, kept whole", fiveMegabytes + " | tr '\\0' x",
       ProcessSpec{}.outputLimit, std::string(kFiveMegabytes, 'x'), "", 0},
      {"cut at the limit, the job still finishes", fiveMegabytes + " | tr '\\0' x; exit 7",
       1u << 20, std::string(1u << 20, 'x') + truncationMarker(1u << 20), "", 7},
      {"both streams at once",
       "(head -c 3000000 /dev/zero | tr '\\0' e >&2) & head -c 3000000 /dev/zero | tr '\\0' o; "
       "wait",
       1000, std::string(1000, 'o') + truncationMarker(1000),
       std::string(1000, 'e') + truncationMarker(1000), 0},
      {"exactly the limit", "printf abcde; printf 12345 >&2", 5, "abcde", "12345", 0},
      {"one byte over", "printf abcde; printf 1234 >&2", 4, "abcd" + truncationMarker(4), "1234",
       0},
      {"nothing kept", "echo x", 0, truncationMarker(0), "", 0},
      {"nothing written, nothing kept", "true", 0, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec processSpec = spec(c.script);
    processSpec.outputLimit = c.limit;
    const ProcessOutcome outcome = run(processSpec);
    EXPECT_EQ(outcome.end, End::Exited);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_EQ(outcome.stdoutText.size(), c.stdoutText.size());
    // Compares with a plain bool so a failure does not print megabytes of text; the size check
    // above gives the useful detail.
    EXPECT_TRUE(outcome.stdoutText == c.stdoutText);
    EXPECT_EQ(outcome.stderrText.size(), c.stderrText.size());
    EXPECT_TRUE(outcome.stderrText == c.stderrText);
    // The expected text is longer than the limit exactly when a marker was appended: "nothing
    // kept" is marker only, while "exactly the limit" is 5 bytes at limit 5.
    EXPECT_EQ(outcome.stdoutCut, c.stdoutText.size() > c.limit);
    EXPECT_EQ(outcome.stderrCut, c.stderrText.size() > c.limit);
  }
}

// `commands` after a comment line that makes the script `size` bytes long.
std::string paddedScript(std::size_t size, const std::string& commands) {
  // size must be at least commands.size() + 3. For size 20 and "echo edge" (9 bytes), fixed is 12
  // and the comment holds 8 x's: 2 + 8 + 1 + 9 = 20.
  const std::size_t fixed = 2 + 1 + commands.size();  // "# ", "\n", the commands
  return "# " + std::string(size - fixed, 'x') + "\n" + commands;
}

TEST_F(JobProcessTest, ScriptsOfAnySizeRun) {
  constexpr std::size_t kOneMebibyte = 1u << 20;
  // Echo lines up to the megabyte, a comment filling the rest.
  std::string echoes;
  std::string echoed;
  // Stops adding echo lines within 64 bytes of the mebibyte, leaving room for the closing comment
  // line.
  for (int i = 0; echoes.size() < kOneMebibyte - 64; ++i) {
    echoes += "echo line-" + std::to_string(i) + "\n";
    echoed += "line-" + std::to_string(i) + "\n";
  }
  // The "#", the dashes and the "\n" make up exactly the remaining bytes, so the script is 1 MiB
  // long.
  echoes += "#" + std::string(kOneMebibyte - echoes.size() - 2, '-') + "\n";
  ASSERT_EQ(echoes.size(), kOneMebibyte);

  struct Case {
    std::string name;
    std::string script;
    std::string stdoutText;
    std::string stderrText;
    int exitCode;
  };
  const Case cases[] = {
      {"1 MiB of echo lines", echoes, echoed, "", 0},
      {"a long comment and a last line", paddedScript(kOneMebibyte, "echo last; exit 7"), "last\n",
       "", 7},
      // Up to 128 KiB the script is the shell's argument; beyond, it is not.
      {"the largest argument", paddedScript(128 * 1024 - 1, "echo edge"), "edge\n", "", 0},
      {"one byte more", paddedScript(128 * 1024, "echo edge"), "edge\n", "", 0},
      {"no line break at the end", paddedScript(200'000, "printf end"), "end", "", 0},
      {"the shell's name and arguments", paddedScript(200'000, "echo \"$0 $#\""), "/bin/sh 0\n", "",
       0},
      // The script's input is empty and the shell holds no descriptor of
      // its own: its commands cannot read the script.
      {"standard input", paddedScript(200'000, "cat; echo after-cat; readlink /proc/$$/fd/0"),
       "after-cat\n/dev/null\n", "", 0},
      // The shell's, then those of a command it starts (ls's own folder
      // listing is its 3).
      {"descriptors", paddedScript(kOneMebibyte, "ls /proc/$$/fd; ls /proc/self/fd"),
       "0\n1\n2\n0\n1\n2\n3\n", "", 0},
      {"a signal", paddedScript(200'000, "echo partial; kill -KILL $$; echo never"), "partial\n",
       "", 137},
      {"a missing command", paddedScript(200'000, "no-such-command-here"), "",
       "/bin/sh: 2: eval: no-such-command-here: not found\n", 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessOutcome outcome = run(spec(c.script));
    EXPECT_EQ(outcome.end, End::Exited);
    EXPECT_TRUE(outcome.scriptEnded);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    // On failure, prints only the size and the first 200 bytes.
    EXPECT_TRUE(outcome.stdoutText == c.stdoutText)
        << outcome.stdoutText.size() << " bytes: " << outcome.stdoutText.substr(0, 200);
    EXPECT_EQ(outcome.stderrText, c.stderrText);
  }
}

TEST_F(JobProcessTest, ALargeScriptRunsInItsOwnGroup) {
  // A 1 MiB script, well past the 128 KiB boundary above.
  auto job = start(spec(paddedScript(1u << 20, "cut -d' ' -f5,6 /proc/$$/stat")));
  ASSERT_NE(job, nullptr);
  const std::string ids = std::to_string(job->processGroup());
  const ProcessOutcome outcome = job->wait();
  // processGroup() still returns the same value after wait().
  EXPECT_NE(job->processGroup(), ::getpgrp());
  EXPECT_EQ(outcome.stdoutText, ids + " " + ids + "\n");
}

TEST_F(JobProcessTest, TimeoutKillsTheWholeGroup) {
  // The background sleep is a second member of the group; its death after the timeout shows the
  // kill reached the whole group.
  ProcessSpec processSpec = spec("sleep 100 & echo $! > child.pid; echo partial; sleep 100");
  processSpec.timeout = std::chrono::seconds(1);
  const ProcessOutcome outcome = run(processSpec);
  EXPECT_EQ(outcome.end, End::TimedOut);
  // The shell was killed rather than ending by itself.
  EXPECT_FALSE(outcome.scriptEnded);
  EXPECT_EQ(outcome.stdoutText, "partial\n");
  const pid_t child = awaitPidFile(dir_ / "child.pid");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(becomesGone(child));
}

TEST_F(JobProcessTest, TimeoutEndsAJobThatNeverStopsWriting) {
  ProcessSpec processSpec = spec("yes");
  processSpec.timeout = std::chrono::seconds(1);
  processSpec.outputLimit = 100;
  const ProcessOutcome outcome = run(processSpec);
  EXPECT_EQ(outcome.end, End::TimedOut);
  EXPECT_FALSE(outcome.scriptEnded);
  EXPECT_TRUE(outcome.stdoutCut);
  std::string expected;
  // A limit of 100 bytes holds exactly 50 copies of "y\n".
  for (int i = 0; i < 50; ++i) expected += "y\n";
  EXPECT_EQ(outcome.stdoutText, expected + truncationMarker(100));
}

TEST_F(JobProcessTest, BackgroundChildrenDoNotKeepAnOrdinaryJobRunning) {
  struct Case {
    const char* name;
    const char* script;
    const char* stdoutText;
    int exitCode;
  };
  // In the second case a background loop keeps stderr open and writing after the shell exits, so
  // its stderr is not compared.
  const Case cases[] = {
      {"a silent child", "sleep 100 & echo $! > child.pid; echo done", "done\n", 0},
      {"a child that keeps writing",
       "(while :; do echo bg >&2; sleep 0.01; done) & echo $! > child.pid; echo done; exit 2",
       "done\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessOutcome outcome = run(spec(c.script));
    EXPECT_EQ(outcome.end, End::Exited);
    EXPECT_TRUE(outcome.scriptEnded);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_EQ(outcome.stdoutText, c.stdoutText);
    // Once wait() returns, the background child must also be killed.
    const pid_t child = awaitPidFile(dir_ / "child.pid");
    ASSERT_GT(child, 0);
    EXPECT_TRUE(becomesGone(child));
    // Removed so the next case cannot read the previous child's pid.
    fs::remove(dir_ / "child.pid");
  }
}

TEST_F(JobProcessTest, AProcessThatLeftTheGroupDoesNotHoldTheJob) {
  // The escaped process keeps the job's stdout open and survives the group's
  // kill; the job must end regardless, with what the group wrote.
  const ProcessOutcome outcome =
      run(spec("setsid sh -c 'echo $$ > escaped.tmp; mv escaped.tmp escaped.pid; exec sleep 100' & "
               "while [ ! -s escaped.pid ]; do sleep 0.01; done; echo main"));
  const pid_t escaped = awaitPidFile(dir_ / "escaped.pid");
  ASSERT_GT(escaped, 0);
  // The escaped process is still running, which shows it kept the job's stdout open past the
  // group's kill.
  EXPECT_FALSE(processGone(escaped));
  ::kill(escaped, SIGKILL);
  EXPECT_EQ(outcome.end, End::Exited);
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.stdoutText, "main\n");
}

TEST_F(JobProcessTest, PersistentJobRunsOnUntilStopped) {
  ProcessSpec processSpec = spec("sleep 100 & echo $! > child.pid; echo started; exit 4");
  // For a persistent job, the script's exit does not end wait(); only stop() or a timeout does.
  processSpec.persistent = true;
  auto job = start(processSpec);
  ASSERT_NE(job, nullptr);

  std::promise<int> scriptEnd;
  std::atomic<int> calls{0};
  ProcessOutcome outcome;
  std::thread waiter([&] {
    outcome = job->wait([&](int exitCode) {
      // fetch_add returns the old count, so only the first call sets the promise, which can be set
      // only once. Every call is still counted, so the test can check there was exactly one.
      if (calls.fetch_add(1) == 0) scriptEnd.set_value(exitCode);
    });
  });
  std::future<int> ended = scriptEnd.get_future();
  // Bounded wait, so a callback that never comes fails the test instead of hanging it.
  const bool sawEnd = ended.wait_for(kSafetyLimit) == std::future_status::ready;
  const pid_t child = awaitPidFile(dir_ / "child.pid");
  // Checked while the job still runs: the group must outlive the script.
  const bool childRunning = child > 0 && !processGone(child);
  // stop() makes the waiter's wait() return; join only after that.
  job->stop();
  waiter.join();

  ASSERT_TRUE(sawEnd);
  EXPECT_EQ(ended.get(), 4);
  EXPECT_EQ(calls.load(), 1);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(childRunning) << "the group must outlive the script";
  EXPECT_EQ(outcome.end, End::Stopped);
  EXPECT_TRUE(outcome.scriptEnded);
  // The outcome keeps the script's exit code even though the job ended by stop().
  EXPECT_EQ(outcome.exitCode, 4);
  EXPECT_EQ(outcome.stdoutText, "started\n");
  EXPECT_TRUE(becomesGone(child));
}

TEST_F(JobProcessTest, PersistentJobEndsAtTheTimeout) {
  struct Case {
    const char* script;
    bool scriptEnded;
    int exitCode;
  };
  // The script exits, dies by SIGKILL (137), or never ends. The timeout ends the job in all three,
  // and the callback runs only when the script ended.
  const Case cases[] = {
      {"sleep 100 & echo $! > child.pid; exit 5", true, 5},
      {"sleep 100 & echo $! > child.pid; kill -KILL $$", true, 137},
      {"sleep 100 & echo $! > child.pid; sleep 100", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessSpec processSpec = spec(c.script);
    processSpec.persistent = true;
    processSpec.timeout = std::chrono::seconds(1);
    auto job = start(processSpec);
    ASSERT_NE(job, nullptr);
    std::vector<int> calls;
    const ProcessOutcome outcome = job->wait([&](int exitCode) { calls.push_back(exitCode); });
    EXPECT_EQ(outcome.end, End::TimedOut);
    EXPECT_EQ(outcome.scriptEnded, c.scriptEnded);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_EQ(calls, c.scriptEnded ? std::vector<int>{c.exitCode} : std::vector<int>{});
    const pid_t child = awaitPidFile(dir_ / "child.pid");
    ASSERT_GT(child, 0);
    EXPECT_TRUE(becomesGone(child));
    fs::remove(dir_ / "child.pid");
  }
}

TEST_F(JobProcessTest, StopFromAnotherThreadKillsTheGroup) {
  auto job = start(spec("echo before; sleep 100 & echo $! > child.pid; wait"));
  ASSERT_NE(job, nullptr);
  // Stops only after the child's pid file exists, so "before" has been written and the background
  // child is running.
  std::thread stopper([&] {
    (void)awaitPidFile(dir_ / "child.pid");
    job->stop();
    // The second stop() must have no effect.
    job->stop();
  });
  const ProcessOutcome outcome = job->wait();
  stopper.join();
  EXPECT_EQ(outcome.end, End::Stopped);
  EXPECT_FALSE(outcome.scriptEnded);
  EXPECT_EQ(outcome.stdoutText, "before\n");
  const pid_t child = awaitPidFile(dir_ / "child.pid");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(becomesGone(child));
  // processGroup() is the shell's pid, so the group leader must be gone as well.
  EXPECT_TRUE(becomesGone(job->processGroup()));
}

TEST_F(JobProcessTest, StopBeforeWait) {
  struct Case {
    const char* name;
    const char* script;
    bool shellGoneBeforeWait;  // wait() starts only once the shell is gone
    End end;
    bool scriptEnded;  // by itself, before stop()
    int exitCode;
  };
  // The second case calls wait() only after the shell is gone. In the third, the script ended
  // before stop(), so the outcome stays Exited with its own exit code.
  const Case cases[] = {
      {"running job", "echo before; echo $$ > ready.pid; sleep 100", false, End::Stopped, false, 0},
      {"running job, killed before wait", "echo before; echo $$ > ready.pid; sleep 100", true,
       End::Stopped, false, 0},
      {"job that had ended by itself", "echo before; echo $$ > ready.pid; exit 3", true,
       End::Exited, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = start(spec(c.script));
    ASSERT_NE(job, nullptr);
    // The output the job wrote before stop() is kept.
    ASSERT_GT(awaitPidFile(dir_ / "ready.pid"), 0);
    if (c.scriptEnded) {
      // Lets the script finish by itself before stop() is called.
      ASSERT_TRUE(becomesGone(job->processGroup()));
    }
    job->stop();
    if (c.shellGoneBeforeWait) {
      ASSERT_TRUE(becomesGone(job->processGroup()));
    }
    const ProcessOutcome outcome = job->wait();
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(outcome.scriptEnded, c.scriptEnded);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_EQ(outcome.stdoutText, "before\n");
    fs::remove(dir_ / "ready.pid");
  }
}

TEST_F(JobProcessTest, StopAfterTheEndChangesNothing) {
  auto job = start(spec("echo hi; exit 6"));
  ASSERT_NE(job, nullptr);
  const ProcessOutcome outcome = job->wait();
  job->stop();
  job->stop();
  // A second wait() must give the same outcome; stop() after the end changes nothing.
  const ProcessOutcome again = job->wait();
  for (const ProcessOutcome* seen : {&outcome, &again}) {
    EXPECT_EQ(seen->end, End::Exited);
    EXPECT_TRUE(seen->scriptEnded);
    EXPECT_EQ(seen->exitCode, 6);
  }
  EXPECT_EQ(outcome.stdoutText, "hi\n");
}

TEST_F(JobProcessTest, DestroyingTheJobKillsItsGroup) {
  auto job = start(spec("sleep 100 & echo $! > child.pid; sleep 100"));
  ASSERT_NE(job, nullptr);
  const pid_t child = awaitPidFile(dir_ / "child.pid");
  ASSERT_GT(child, 0);
  const pid_t leader = job->processGroup();
  EXPECT_FALSE(processGone(child));
  // Destroying the job must kill the group and reap the shell without any call to stop() or
  // wait().
  job.reset();
  // The shell was our child: reaped, so no trace of it is left at all.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(leader)));
  EXPECT_TRUE(becomesGone(child));
}

}  // namespace
}  // namespace local

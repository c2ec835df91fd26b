#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/file_descriptor.hpp"
#include "local/model/records.hpp"

namespace local {

class JobCpuGroup;

// The descriptors on which a sandbox command (ProcessSpec::sandbox) gets
// the pipe to write its child's pid to, and the one to wait on before the
// job starts.
inline constexpr int kSandboxInfoFd = 4;
inline constexpr int kSandboxBlockFd = 5;

// What to run for one job and how.
struct ProcessSpec {
  std::string script;                      // run by /bin/sh; see JobProcess::start
  std::filesystem::path workingDirectory;  // the child's cwd (must exist)
  std::vector<std::string> environment;    // the child's whole environment, "NAME=value" entries
  std::chrono::seconds timeout{0};         // 0: no limit
  std::size_t outputLimit = 10 << 20;      // bytes kept per stream
  bool persistent = false;                 // see JobProcess::wait()
  // Added to the processes' nice value, so that busy jobs leave the
  // service's own threads the CPU they need to answer.
  int niceness = 0;
  // The cgroup the job is born in; none: the service's own.
  JobCpuGroup* cpuGroup = nullptr;
  // When not empty, the shell runs inside a sandbox: this program and its
  // arguments come before "/bin/sh -c script" (bwrap ... --info-fd
  // kSandboxInfoFd --block-fd kSandboxBlockFd --). The sandbox writes
  // {"child-pid": N} to the info descriptor and waits for a byte on the
  // other; in between `enclose` is called with the sandbox's two processes,
  // so that what the job starts is born where they are put. A failing
  // enclose ends the start.
  std::vector<std::string> sandbox;
  std::function<base::Result<void>(pid_t outer, pid_t inner)> enclose;
};

struct ProcessOutcome {
  enum class End { Exited, TimedOut, Stopped };
  End end = End::Exited;
  bool scriptEnded = false;  // the /bin/sh process itself ended (by exit or signal)
  int exitCode = 0;          // when scriptEnded: its exit status, or 128 + signal number
  std::string stdoutText;  // everything the job wrote, cut at outputLimit with the marker appended
  std::string stderrText;
  bool stdoutCut = false;
  bool stderrCut = false;
};

// One job's script running on this machine, in a session and process group of
// its own (the shell is the group leader, so processGroup() is its pid).
//
// Signalling the group is safe from pid reuse because the shell is reaped only
// at the very end, after the last SIGKILL to the group: while the shell is
// alive or a zombie, neither its pid nor the group id it names can be handed to
// anyone else. The shell's end is seen through a pidfd (or, on kernels without
// one, by checking with waitid(WNOWAIT) a few times a second) without reaping it.
//
// The owner must not reap children with waitpid(-1) nor ignore SIGCHLD: either
// would take the shell's status away from this class.
class JobProcess {
 public:
  // Starts /bin/sh -c script in a new session (hence a new process group),
  // stdin from /dev/null, stdout and stderr on two pipes, with every other
  // descriptor of the service closed and all signals unblocked and at their
  // default action (but for glibc's two reserved signals 32 and 33, which its
  // posix_spawn leaves ignored). A script over 128 KiB, more than one
  // argument can hold, reaches the shell through a sealed memory file that
  // it reads and closes before it runs the script with eval; the script's
  // processes never hold that file, and the shell's messages then name
  // "eval" ("/bin/sh: 3: eval: x: not found"). Fails with "failed to start
  // job: <errno text>", e.g. when the working directory does not exist.
  static base::Result<std::unique_ptr<JobProcess>> start(const ProcessSpec& spec);

  // Kills the whole process group (SIGKILL) if wait() has not ended it, and
  // reaps the shell.
  ~JobProcess();
  JobProcess(const JobProcess&) = delete;
  JobProcess& operator=(const JobProcess&) = delete;

  pid_t processGroup() const { return leader_; }
  // The sandbox's first process inside its namespaces; -1 without sandbox.
  pid_t sandboxInit() const { return sandboxInit_; }

  // Blocks until the job ends and returns its outcome; call it once (a second
  // call returns the same end and status without the texts). Both pipes are
  // read all the time, so the job never blocks on a full pipe; bytes past
  // outputLimit are read and dropped.
  //  - An ordinary job ends when the shell ends. What it left running in its
  //    group is then killed, and the pipes are read to their end; if a process
  //    that left the group keeps a pipe open, reading stops once the group is
  //    gone.
  //  - A persistent job goes on after the shell ends: onScriptEnd(exitCode) is
  //    called once, from this thread, and the job ends only at the timeout or
  //    on stop() (even when nothing of it runs any more).
  //  - At the timeout (counted from start) the whole group is killed: TimedOut.
  //  - stop() kills the whole group: Stopped.
  // In every case the group is sent SIGKILL before wait() returns.
  ProcessOutcome wait(std::function<void(int exitCode)> onScriptEnd = {});

  // Kills the job's group at once and makes wait() return Stopped (unless the
  // job had already ended). Thread-safe; may be called before, during or after
  // wait(); calling it again does nothing more.
  void stop();

 private:
  // One output pipe and what was kept of it.
  struct Stream {
    base::FileDescriptor pipe;
    std::string text;
    bool cut = false;
    // Reads what the pipe holds now; closes it at its end.
    void readAvailable(std::size_t limit);
  };

  JobProcess() = default;

  enum class ShellState { Running, EndedByItself, Killed };

  // SIGKILL to the group, unless the shell was already reaped.
  void killGroup();
  // Looks whether the shell has ended, without reaping it; records its status
  // when it ended before any kill of ours.
  ShellState observeShell();
  bool observeShellLocked();
  // Waits for the shell's end and reaps it; call after killGroup().
  void reapLeader();
  // Reads both pipes to their end, stopping early once the group is gone.
  void drainOutput();

  pid_t leader_ = -1;
  pid_t sandboxInit_ = -1;
  std::chrono::steady_clock::time_point started_;
  std::chrono::seconds timeout_{0};
  std::size_t outputLimit_ = 0;
  bool persistent_ = false;

  Stream stdout_;
  Stream stderr_;
  base::FileDescriptor pidfd_;   // readable once the shell ended; -1 when the kernel has none
  base::FileDescriptor wakeup_;  // eventfd written by stop()

  bool waited_ = false;
  ProcessOutcome::End end_ = ProcessOutcome::End::Exited;

  // Guards what follows: stop() kills from another thread.
  std::mutex groupMutex_;
  bool reaped_ = true;  // false from the spawn until the shell is reaped
  bool groupKilled_ = false;
  bool scriptEnded_ = false;  // exitCode_ is written once, before this turns true
  int exitCode_ = 0;

  std::atomic<bool> stopRequested_{false};
};

}  // namespace local

#include "local/run/job_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "base/memory_file.hpp"
#include "base/os_error.hpp"
#include "base/spawn.hpp"
#include "local/run/cpu_group.hpp"

namespace local {
namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd the shell's end is looked for this often.
constexpr std::chrono::milliseconds kExitCheckInterval{50};
// After the group was killed, how often the pipes' readers look whether the
// group is gone, and how long they read at most (a member stuck in the kernel
// must not hold wait() forever).
constexpr std::chrono::milliseconds kDrainCheckInterval{20};
constexpr std::chrono::seconds kDrainLimit{5};
// One read() takes at most this much; one readAvailable() at most
// kReadsPerTurn reads, so a fast writer on one pipe cannot starve the other.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerTurn = 16;

// The largest script passed as the shell's -c argument: the kernel takes no
// single argument longer than 128 KiB with its NUL (32 pages of 4 KiB).
constexpr std::size_t kLargestArgumentScript = 128 * 1024 - 1;
// A larger script is in a sealed memory file at this descriptor of the
// shell, which reads it whole, closes the descriptor and runs the text with
// eval: the script's own commands never see it. (A missing /bin/cat ends the
// job with 127.)
constexpr int kScriptFd = 3;
constexpr char kRunScriptFromFd[] =
    "eval \"exec 3<&-; $(/bin/cat <&3 || printf '\\nexit 127\\n')\"";

base::Error startError(int error) {
  return base::Error("failed to start job: " + base::errnoText(error));
}

// Moves a descriptor off 0, 1 and 2 (the service may run with some of them
// closed), so that the child's dup2 onto them cannot clobber another pipe end.
int aboveStandardStreams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

// The poll() timeout that ends at `deadline`, rounded up so that poll does
// not return just before it; -1 for no deadline.
int pollTimeout(Clock::time_point now, Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left, INT_MAX));
}

// The shell's status as a number: its exit status, or 128 + the signal.
int statusOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

// Raises the calling thread's nice value to the service's (its main
// thread's) plus `niceness` (19 at most; never lowers it) while it lives, and puts the old one back when allowed (lowering it again
// needs CAP_SYS_NICE or RLIMIT_NICE; without, the thread stays niced, as its
// jobs are).
class ThreadNiceness {
 public:
  explicit ThreadNiceness(int niceness) : thread_(static_cast<id_t>(::gettid())) {
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread_);
    const int service = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    if (errno != 0) return;
    value_ = std::max(current, std::min(service + niceness, 19));
    if (value_ != current && ::setpriority(PRIO_PROCESS, thread_, value_) == 0) previous_ = current;
  }
  ~ThreadNiceness() {
    if (previous_) ::setpriority(PRIO_PROCESS, thread_, *previous_);
  }
  ThreadNiceness(const ThreadNiceness&) = delete;
  ThreadNiceness& operator=(const ThreadNiceness&) = delete;

  // The nice value a child started now has.
  int value() const { return value_; }

 private:
  id_t thread_;
  int value_ = 0;
  std::optional<int> previous_;
};

// A job is a session of its own, and where the kernel groups tasks by
// session (autogroup) the group's nice value is what weighs against the
// service, not the tasks' own. Best effort: without autogroup there is no
// such file.
void niceSessionGroup(pid_t leader, int niceness) {
  const std::string path = "/proc/" + std::to_string(leader) + "/autogroup";
  (void)base::writeExistingFile(path, std::to_string(niceness));
}

// How long a sandbox may take to say which process is its child.
constexpr std::chrono::seconds kSandboxStartLimit{30};

// The pid in the sandbox's {"child-pid": N, ...}, read from `fd` until its
// end or its closing brace; -1 when it ends without one.
pid_t sandboxChild(int fd) {
  std::string text;
  const auto deadline = Clock::now() + kSandboxStartLimit;
  while (text.find('}') == std::string::npos) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, pollTimeout(Clock::now(), deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return -1;
    std::array<char, 512> buffer{};
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  const std::string key = "\"child-pid\":";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  std::size_t digit = at + key.size();
  while (digit < text.size() && text[digit] == ' ') ++digit;
  pid_t pid = 0;
  for (; digit < text.size() && text[digit] >= '0' && text[digit] <= '9'; ++digit) {
    if (pid > 100'000'000) return -1;
    pid = pid * 10 + (text[digit] - '0');
  }
  return pid > 0 ? pid : -1;
}

}  // namespace

void JobProcess::Stream::readAvailable(std::size_t limit) {
  std::array<char, kReadChunk> buffer;
  for (int turn = 0; turn < kReadsPerTurn && pipe.get() >= 0; ++turn) {
    const ssize_t count = ::read(pipe.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      pipe.reset();
      return;
    }
    if (count == 0) {
      pipe.reset();
      return;
    }
    const auto got = static_cast<std::size_t>(count);
    const std::size_t room = limit - std::min(limit, text.size());
    const std::size_t kept = std::min(room, got);
    text.append(buffer.data(), kept);
    if (kept < got) cut = true;
  }
}

base::Result<std::unique_ptr<JobProcess>> JobProcess::start(const ProcessSpec& spec) {
  std::unique_ptr<JobProcess> job(new JobProcess());
  job->timeout_ = spec.timeout;
  job->outputLimit_ = spec.outputLimit;
  job->persistent_ = spec.persistent;

  // Every descriptor is close-on-exec in the service; the child gets its
  // pipe ends through dup2 and closes everything from 3 up regardless, since
  // other parts of the service may open descriptors without O_CLOEXEC.
  const int wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeup < 0) return base::fail(startError(errno));
  job->wakeup_ = base::FileDescriptor(aboveStandardStreams(wakeup));
  if (job->wakeup_.get() < 0) return base::fail(startError(errno));

  std::array<base::FileDescriptor, 2> writeEnds;
  for (std::size_t i = 0; i < writeEnds.size(); ++i) {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) return base::fail(startError(errno));
    base::FileDescriptor readEnd(aboveStandardStreams(ends[0]));
    base::FileDescriptor writeEnd(aboveStandardStreams(ends[1]));
    if (readEnd.get() < 0 || writeEnd.get() < 0) return base::fail(startError(errno));
    // Only the service's end is non-blocking: the job writes as usual.
    if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) return base::fail(startError(errno));
    (i == 0 ? job->stdout_ : job->stderr_).pipe = std::move(readEnd);
    writeEnds[i] = std::move(writeEnd);
  }

  // A new session makes the shell the leader of a new process group with no
  // controlling terminal. The service may ignore or block signals (SIGPIPE
  // above all); the job starts with every signal at its default.
  base::SpawnRequest request;
  request.environment = spec.environment;
  request.fileActions = {
      base::SpawnFileAction::chdir(spec.workingDirectory.string()),
      base::SpawnFileAction::open(STDIN_FILENO, "/dev/null", O_RDONLY),
      base::SpawnFileAction::dup2(writeEnds[0].get(), STDOUT_FILENO),
      base::SpawnFileAction::dup2(writeEnds[1].get(), STDERR_FILENO),
  };
  const bool sandboxed = !spec.sandbox.empty();
  // Descriptors that the child gets at fixed numbers are made above them,
  // so that no dup2 onto a fixed number clobbers another source.
  const int firstFree = sandboxed ? kSandboxBlockFd + 1 : kScriptFd + 1;
  base::FileDescriptor scriptFile;
  std::vector<std::string> shell;
  if (spec.script.size() <= kLargestArgumentScript) {
    shell = {"/bin/sh", "-c", spec.script};
    request.fileActions.push_back(base::SpawnFileAction::close(kScriptFd));
  } else {
    auto memory = base::sealedMemoryFile("vorn-job-script", spec.script);
    if (!memory) return base::fail(base::Error("failed to start job: " + memory.error().message()));
    scriptFile = base::FileDescriptor(::fcntl(memory->get(), F_DUPFD_CLOEXEC, firstFree));
    if (scriptFile.get() < 0) return base::fail(startError(errno));
    shell = {"/bin/sh", "-c", kRunScriptFromFd};
    request.fileActions.push_back(base::SpawnFileAction::dup2(scriptFile.get(), kScriptFd));
  }
  // The sandbox's pipes: it writes its child's pid to one and waits on the
  // other until the job's cgroups hold both of its processes.
  base::FileDescriptor infoRead, infoWrite, blockRead, blockWrite;
  if (sandboxed) {
    for (auto* ends : {&infoRead, &blockRead}) {
      std::array<int, 2> pair{};
      if (::pipe2(pair.data(), O_CLOEXEC) != 0) return base::fail(startError(errno));
      base::FileDescriptor readEnd(pair[0]);
      base::FileDescriptor writeEnd(pair[1]);
      const int high0 = ::fcntl(readEnd.get(), F_DUPFD_CLOEXEC, firstFree);
      const int high1 = ::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, firstFree);
      if (ends == &infoRead) {
        infoRead = base::FileDescriptor(high0);
        infoWrite = base::FileDescriptor(high1);
      } else {
        blockRead = base::FileDescriptor(high0);
        blockWrite = base::FileDescriptor(high1);
      }
      if (high0 < 0 || high1 < 0) return base::fail(startError(errno));
    }
    request.fileActions.push_back(base::SpawnFileAction::dup2(infoWrite.get(), kSandboxInfoFd));
    request.fileActions.push_back(base::SpawnFileAction::dup2(blockRead.get(), kSandboxBlockFd));
    request.program = spec.sandbox.front();
    request.args.assign(spec.sandbox.begin() + 1, spec.sandbox.end());
  } else {
    request.program = shell.front();
    shell.erase(shell.begin());
  }
  request.args.insert(request.args.end(), shell.begin(), shell.end());
  request.fileActions.push_back(base::SpawnFileAction::closeFrom(firstFree));
  request.defaultSignals = base::allSignals();
  request.signalMask = base::signalSet({});
  request.group = base::ProcessGroup::newSession;
  std::expected<pid_t, int> started;
  int niceValue = 0;
  {
    // The child starts with this thread's nice value, so the job is niced
    // from its first instruction on, its exec included.
    const ThreadNiceness niced(spec.niceness);
    niceValue = niced.value();
    const auto spawn = [&] { return base::spawnProcess(request); };
    started = spec.cpuGroup != nullptr ? spec.cpuGroup->bornInside(spawn) : spawn();
  }
  if (!started) return base::fail(startError(started.error()));
  const pid_t child = *started;
  job->leader_ = child;
  if (spec.niceness != 0) niceSessionGroup(child, niceValue);
  job->reaped_ = false;
  job->started_ = Clock::now();
  if (sandboxed) {
    infoWrite.reset();
    blockRead.reset();
    // No pid: the sandbox failed before it made its child, and its message
    // is the job's output.
    if (const pid_t inner = sandboxChild(infoRead.get()); inner > 0) {
      job->sandboxInit_ = inner;
      if (spec.enclose) {
        if (auto enclosed = spec.enclose(child, inner); !enclosed) {
          // The destructor kills what was started.
          return base::fail(base::Error("failed to start job: " + enclosed.error().message()));
        }
      }
      (void)base::writeAll(blockWrite.get(), "1");
    }
  }

  // Kernels before 5.3 have no pidfd; wait() then checks for the end now
  // and then instead.
  // (glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, hence the syscall.)
  const auto pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pidfd >= 0) job->pidfd_ = base::FileDescriptor(aboveStandardStreams(pidfd));
  return job;
}

JobProcess::~JobProcess() {
  killGroup();
  reapLeader();
}

JobProcess::ShellState JobProcess::observeShell() {
  const std::lock_guard lock(groupMutex_);
  if (!observeShellLocked()) return ShellState::Running;
  return scriptEnded_ ? ShellState::EndedByItself : ShellState::Killed;
}

bool JobProcess::observeShellLocked() {
  if (reaped_) return true;
  siginfo_t info{};
  // WNOWAIT leaves the shell a zombie: its pid, and so the group id, stay ours.
  if (::waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != ECHILD) return false;
    // Someone else reaped the shell: its status is lost and the group id may
    // already name another group, so it must not be signalled any more.
    reaped_ = true;
    if (!groupKilled_ && !scriptEnded_) {
      exitCode_ = -1;
      scriptEnded_ = true;
    }
    return true;
  }
  if (info.si_pid == 0) return false;
  // An end after our own SIGKILL is not the script's.
  if (!groupKilled_ && !scriptEnded_) {
    exitCode_ = statusOf(info);
    scriptEnded_ = true;
  }
  return true;
}

void JobProcess::killGroup() {
  const std::lock_guard lock(groupMutex_);
  // reaped_ is also true before a shell was started: leader_ is -1 then, and
  // kill(1) must never happen.
  if (reaped_ || leader_ <= 0) return;
  // Looked at first so that a shell that ended on its own just before this
  // kill is still counted as ended by itself.
  if (!groupKilled_) (void)observeShellLocked();
  if (reaped_) return;
  // The shell is alive or a zombie here, so -leader_ can only be its group.
  (void)::kill(-leader_, SIGKILL);
  groupKilled_ = true;
}

void JobProcess::reapLeader() {
  {
    const std::lock_guard lock(groupMutex_);
    if (reaped_ || leader_ <= 0) return;
  }
  // Wait for the end without reaping, so that stop() may still signal the
  // group meanwhile; then reap under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  const std::lock_guard lock(groupMutex_);
  int status = 0;
  while (::waitpid(leader_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void JobProcess::drainOutput() {
  const auto limit = Clock::now() + kDrainLimit;
  for (;;) {
    std::array<pollfd, 2> fds{{{stdout_.pipe.get(), POLLIN, 0}, {stderr_.pipe.get(), POLLIN, 0}}};
    if (fds[0].fd < 0 && fds[1].fd < 0) return;
    // Once no member of the group is left, nothing more of the job's own can
    // arrive: what is in the pipes now is the rest, even if a process that
    // left the group still holds them open. (The group id may be reused by
    // then; signal 0 to a stranger only makes this wait longer.)
    const bool groupGone = ::kill(-leader_, 0) != 0 && errno == ESRCH;
    const int timeout = groupGone ? 0 : static_cast<int>(kDrainCheckInterval.count());
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) stdout_.readAvailable(outputLimit_);
    if (fds[1].revents != 0) stderr_.readAvailable(outputLimit_);
    if (groupGone || Clock::now() >= limit) return;
  }
}

ProcessOutcome JobProcess::wait(std::function<void(int exitCode)> onScriptEnd) {
  ProcessOutcome outcome;
  if (waited_) {
    const std::lock_guard lock(groupMutex_);
    outcome.end = end_;
    outcome.scriptEnded = scriptEnded_;
    outcome.exitCode = exitCode_;
    return outcome;
  }
  waited_ = true;

  const Clock::time_point deadline =
      timeout_.count() > 0 ? started_ + timeout_ : Clock::time_point::max();
  bool scriptEndSeen = false;
  // Looked at once before the first poll: the shell may be gone already.
  bool pidfdReady = true;
  for (;;) {
    const ShellState shell =
        scriptEndSeen || (pidfd_.get() >= 0 && !pidfdReady) ? ShellState::Running : observeShell();
    if (shell == ShellState::Killed) {
      // Only stop() kills the group while this loop runs.
      end_ = ProcessOutcome::End::Stopped;
      break;
    }
    if (shell == ShellState::EndedByItself) {
      scriptEndSeen = true;
      if (!persistent_) {
        end_ = ProcessOutcome::End::Exited;
        break;
      }
      if (onScriptEnd) onScriptEnd(exitCode_);
    }
    if (stopRequested_.load()) {
      end_ = ProcessOutcome::End::Stopped;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      end_ = ProcessOutcome::End::TimedOut;
      break;
    }

    std::array<pollfd, 4> fds{{{stdout_.pipe.get(), POLLIN, 0},
                               {stderr_.pipe.get(), POLLIN, 0},
                               {wakeup_.get(), POLLIN, 0},
                               {scriptEndSeen ? -1 : pidfd_.get(), POLLIN, 0}}};
    int timeout = pollTimeout(now, deadline);
    if (pidfd_.get() < 0 && !scriptEndSeen) {
      const int check = static_cast<int>(kExitCheckInterval.count());
      timeout = timeout < 0 ? check : std::min(timeout, check);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // poll cannot go on (out of memory): end the job rather than spin.
      end_ = ProcessOutcome::End::Stopped;
      break;
    }
    if (fds[0].revents != 0) stdout_.readAvailable(outputLimit_);
    if (fds[1].revents != 0) stderr_.readAvailable(outputLimit_);
    if (fds[2].revents != 0) {
      std::uint64_t count = 0;
      (void)::read(wakeup_.get(), &count, sizeof count);
    }
    pidfdReady = fds[3].revents != 0;
  }

  killGroup();
  reapLeader();
  drainOutput();
  stdout_.pipe.reset();
  stderr_.pipe.reset();
  {
    const std::lock_guard lock(groupMutex_);
    outcome.scriptEnded = scriptEnded_;
    outcome.exitCode = scriptEnded_ ? exitCode_ : 0;
  }
  // A shell that ended on its own before the kill ends an ordinary job as
  // Exited even when the timeout or stop() came in the same instant.
  if (!persistent_ && outcome.scriptEnded) end_ = ProcessOutcome::End::Exited;
  outcome.end = end_;
  outcome.stdoutText = std::move(stdout_.text);
  outcome.stderrText = std::move(stderr_.text);
  outcome.stdoutCut = stdout_.cut;
  outcome.stderrCut = stderr_.cut;
  if (outcome.stdoutCut) outcome.stdoutText += truncationMarker(outputLimit_);
  if (outcome.stderrCut) outcome.stderrText += truncationMarker(outputLimit_);
  return outcome;
}

void JobProcess::stop() {
  if (stopRequested_.exchange(true)) return;
  killGroup();
  const std::uint64_t one = 1;
  (void)::write(wakeup_.get(), &one, sizeof one);
}

}  // namespace local

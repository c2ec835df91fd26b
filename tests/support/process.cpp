/*
 * Runs a child process for tests and collects its output, exit status and peak memory.
 * ChildProcess owns a heap-held State. start() makes pipes, spawns the program in a new process
 * group and hands the parent's pipe ends to a collector thread. That thread feeds standard input,
 * reads output, kills the group at the time limit and finally reaps the child. The destructor
 * kills and joins, wait() joins and returns the result, and sendSignal() and outputSoFar() may be
 * called meanwhile under the two mutexes.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/spawn.hpp"

namespace vorn::test {
namespace {

using Clock = std::chrono::steady_clock;

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

bool makePipe(Pipe& pipe) {
  std::array<int, 2> fds{};
  // O_CLOEXEC keeps these ends out of other children; the spawn's dup2 gives this child plain
  // copies on descriptors 0, 1 and 2.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return false;
  pipe.read = Fd(fds[0]);
  pipe.write = Fd(fds[1]);
  return true;
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writing to a child that has already closed its standard input must not
// kill the test process; children get the default action back at spawn.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

std::string errnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Reads what is available, at most `maxReads` buffers, so that a child that
// writes without pause cannot keep the caller from its time limit. Returns
// false at end of stream or on an error.
bool readSome(int fd, std::string& into, int maxReads) {
  std::array<char, 65536> buffer{};
  // `reads` counts only non-empty reads, so EINTR retries do not use up the budget.
  for (int reads = 0; reads < maxReads;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      into.append(buffer.data(), static_cast<size_t>(n));
      ++reads;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Returning true here means the pipe is still open but empty for now. n == 0 (end of stream)
    // and any other error return false.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

// A pipe holds at most 1 MiB; this drains it whole after the child's end.
constexpr int kDrainReads = 32;

}  // namespace

Environment basicEnvironment() {
  Environment env;
  // Only these variables are passed on, and only the ones that are set; the child sees nothing
  // else from the test's environment.
  for (const char* name : {"PATH", "HOME", "TMPDIR"}) {
    if (const char* value = std::getenv(name); value != nullptr) env[name] = value;
  }
  return env;
}

std::string vornBinary() { return VORN_BINARY; }

// The first matching case wins: a start error hides everything else, and a timed-out child reports
// the timeout rather than the SIGKILL that ended it.
std::string RunResult::describe() const {
  std::string text;
  if (!startError.empty()) {
    text = "could not start: " + startError;
  } else if (timedOut) {
    text = "timed out and killed";
  } else if (signal != 0) {
    text = "killed by signal " + std::to_string(signal);
  } else {
    text = "exit status " + std::to_string(exitCode);
  }
  text += "\n--- stdout ---\n" + out + "\n--- stderr ---\n" + err + "\n--- end ---";
  return text;
}

struct ChildProcess::State {
  RunOptions options;
  pid_t pid = 0;
  Fd pidFd;
  Fd stdinFd;
  Fd outFd;
  Fd errFd;
  std::mutex mutex;  // guards `reaped` against a signal sent to a recycled pid
  bool reaped = false;
  std::mutex outputMutex;  // guards result.out and result.err while the child runs
  RunResult result;
  std::thread collector;

  void start();
  void collect();
  // readSome() into result.out or result.err under outputMutex.
  bool readOutput(int fd, std::string RunResult::*stream, int maxReads);
  bool hasExited();
  void reap();
};

void ChildProcess::State::start() {
  ignoreSigpipe();
  Pipe in;
  Pipe out;
  Pipe err;
  // With mergeOutput set, no error pipe is made, and errFd stays closed for the whole run.
  if (!makePipe(in) || !makePipe(out) || (!options.mergeOutput && !makePipe(err))) {
    result.startError = errnoText("pipe", errno);
    return;
  }

  base::SpawnRequest request;
  request.program = options.executable;
  request.args = options.args;
  // Engaging the optional makes the environment explicit, so the child gets exactly the entries in
  // options.env.
  request.environment.emplace();
  for (const auto& [name, value] : options.env) request.environment->push_back(name + "=" + value);
  request.fileActions = {
      base::SpawnFileAction::dup2(in.read.get(), STDIN_FILENO),
      base::SpawnFileAction::dup2(out.write.get(), STDOUT_FILENO),
      base::SpawnFileAction::dup2(options.mergeOutput ? out.write.get() : err.write.get(),
                                  STDERR_FILENO),
  };
  if (!options.workingDirectory.empty()) {
    request.fileActions.push_back(base::SpawnFileAction::chdir(options.workingDirectory));
  }
  // Sockets of a test service must not leak into the child.
  request.fileActions.push_back(base::SpawnFileAction::closeFrom(STDERR_FILENO + 1));
  request.defaultSignals = base::signalSet({SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP});
  request.signalMask = base::signalSet({});
  // A new group lets the timeout and the destructor reach grandchildren too, through kill(-pid).
  request.group = base::ProcessGroup::newGroup;

  const auto child = base::spawnProcess(request);
  if (!child) {
    result.startError = errnoText(options.executable, child.error());
    return;
  }
  pid = *child;
  // pidfd_open may fail and leave pidFd at -1; collect() then falls back to polling hasExited().
  pidFd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // The parent must drop the child's ends here, or the output pipes would never report end of
  // stream.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (options.stdinText.empty()) {
    // Closing at once gives the child end of stream on standard input when there is nothing to
    // send.
    in.write.reset();
  } else {
    setNonBlocking(in.write.get());
    stdinFd = std::move(in.write);
  }
  setNonBlocking(out.read.get());
  outFd = std::move(out.read);
  if (!options.mergeOutput) {
    setNonBlocking(err.read.get());
    errFd = std::move(err.read);
  }
  // The thread captures `this`. State lives behind a unique_ptr, so the pointer stays valid until
  // the destructor has joined the thread.
  collector = std::thread([this] { collect(); });
}

bool ChildProcess::State::readOutput(int fd, std::string RunResult::*stream, int maxReads) {
  std::string text;
  const bool open = readSome(fd, text, maxReads);
  // The read happens outside the lock, so outputSoFar() is held up only for the append.
  const std::lock_guard lock(outputMutex);
  (result.*stream) += text;
  return open;
}

bool ChildProcess::State::hasExited() {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // An error other than EINTR, such as an already reaped child, counts as exited, so that
    // collect() does not loop forever.
    return errno != EINTR;
  }
  // WNOWAIT leaves the child for reap() to collect. With WNOHANG, si_pid stays 0 while the child
  // runs.
  return info.si_pid != 0;
}

void ChildProcess::State::collect() {
  const auto deadline = Clock::now() + options.timeLimit;
  size_t written = 0;
  bool exited = false;
  while (!exited) {
    const auto now = Clock::now();
    // The kill happens only once; later turns keep draining until the child is gone.
    if (!result.timedOut && now >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      result.timedOut = true;
    }

    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    const auto watch = [&](const Fd& fd, short events) {
      if (fd.open()) fds[count++] = pollfd{fd.get(), events, 0};
    };
    watch(stdinFd, POLLOUT);
    watch(outFd, POLLIN);
    watch(errFd, POLLIN);
    watch(pidFd, POLLIN);

    long long waitMs = 1000;
    if (!result.timedOut) {
      // The extra millisecond rounds up so that poll does not wake just before the deadline. After
      // a timeout, each turn waits up to one second.
      waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    }
    if (!pidFd.open()) waitMs = std::min(waitMs, 10LL);  // no pidfd: look at the child often
    const int ready = ::poll(fds.data(), count, static_cast<int>(waitMs));
    if (ready < 0 && errno != EINTR) break;

    for (nfds_t i = 0; i < count && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == stdinFd.get()) {
        const std::string& text = options.stdinText;
        // Writing resumes at `written`, since a non-blocking write may take only part of the text.
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // A hard error such as EPIPE (seen instead of SIGPIPE, which is ignored) or a fully
        // written text closes the pipe, so the child gets end of stream.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == text.size()) {
          stdinFd.reset();
        }
      } else if (fd == outFd.get()) {
        // Reading one buffer per turn keeps the loop coming back to check the deadline.
        if (!readOutput(fd, &RunResult::out, 1)) outFd.reset();
      } else if (fd == errFd.get()) {
        if (!readOutput(fd, &RunResult::err, 1)) errFd.reset();
      } else if (fd == pidFd.get()) {
        // The loop ends on the child's exit alone; the output pipes need not reach end of stream
        // first.
        exited = true;
      }
    }
    if (!pidFd.open()) exited = hasExited();
  }

  // The child's own writes are all in the pipes now; a grandchild that still
  // holds them open is not waited for.
  if (outFd.open()) readOutput(outFd.get(), &RunResult::out, kDrainReads);
  if (errFd.open()) readOutput(errFd.get(), &RunResult::err, kDrainReads);
  stdinFd.reset();
  outFd.reset();
  errFd.reset();
  reap();
}

void ChildProcess::State::reap() {
  // Wait for the end without reaping, then reap under the lock, so that
  // sendSignal() never sees a pid that may already belong to someone else.
  siginfo_t info{};
  // This blocking wait keeps the zombie, so the pid cannot be reused while sendSignal() might
  // still target it.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  const std::lock_guard lock(mutex);
  int status = 0;
  rusage usage{};
  pid_t done = 0;
  do {
    done = ::wait4(pid, &status, 0, &usage);
  } while (done < 0 && errno == EINTR);
  // Set even when wait4 fails, so that later signals are refused.
  reaped = true;
  if (done != pid) {
    result.startError = errnoText("wait4", errno);
    return;
  }
  // ru_maxrss is reported in kilobytes on Linux.
  result.peakRssKb = usage.ru_maxrss;
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

ChildProcess::ChildProcess(RunOptions options) : state_(std::make_unique<State>()) {
  // An empty executable means the CLI binary under test.
  if (options.executable.empty()) options.executable = vornBinary();
  state_->options = std::move(options);
  state_->start();
}

ChildProcess::~ChildProcess() {
  // The collector is not joinable when start() failed early, so there is nothing to kill or join.
  if (state_->collector.joinable()) {
    {
      const std::lock_guard lock(state_->mutex);
      if (!state_->reaped) {
        ::kill(-state_->pid, SIGKILL);
        ::kill(state_->pid, SIGKILL);
      }
    }
    state_->collector.join();
  }
}

pid_t ChildProcess::pid() const { return state_->pid; }

bool ChildProcess::sendSignal(int signal) {
  const std::lock_guard lock(state_->mutex);
  if (state_->pid == 0 || state_->reaped) return false;
  // Only the child itself is signalled, not its process group.
  return ::kill(state_->pid, signal) == 0;
}

std::string ChildProcess::outputSoFar() const {
  const std::lock_guard lock(state_->outputMutex);
  // Returns a copy of standard output only; with mergeOutput set, that includes standard error.
  return state_->result.out;
}

const RunResult& ChildProcess::wait() {
  // Joining only while joinable lets repeated calls return the same result. The reference lives as
  // long as the ChildProcess.
  if (state_->collector.joinable()) state_->collector.join();
  return state_->result;
}

RunResult runProcess(RunOptions options) {
  ChildProcess child(std::move(options));
  // The result is copied out before the child's destructor runs.
  return child.wait();
}

RunResult runVorn(std::vector<std::string> args, Environment env) {
  RunOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  return runProcess(std::move(options));
}

}  // namespace vorn::test

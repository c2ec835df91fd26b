#include "remote/launcher.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/os_error.hpp"
#include "base/spawn.hpp"
#include "remote/signal_guard.hpp"

namespace remote {
namespace {

// A signal's name as Go's os/exec words it: the C library's text with a
// lower-case first letter ("killed", "terminated", "interrupt").
std::string signalText(int signal) {
  const char* text = ::strsignal(signal);
  std::string name = text == nullptr ? "signal " + std::to_string(signal) : std::string(text);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

base::Error startError(const std::string& program, int error) {
  // posix_spawnp gives ENOENT when no file of that name is on the path and
  // EACCES when the only ones found cannot be run: both "not found" for Go.
  if (error == ENOENT || error == EACCES) {
    return base::Error("exec: \"" + program + "\": executable file not found in $PATH");
  }
  return base::Error("fork/exec " + program + ": " + base::errnoText(error));
}

// Lets the client see its child's end even when it was started with SIGCHLD
// ignored (the kernel would then reap the child unseen); restores it after.
class ChildEndsSeen {
 public:
  ChildEndsSeen() {
    if (::sigaction(SIGCHLD, nullptr, &saved_) != 0 || saved_.sa_handler != SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    changed_ = ::sigaction(SIGCHLD, &action, nullptr) == 0;
  }
  ~ChildEndsSeen() {
    if (changed_) (void)::sigaction(SIGCHLD, &saved_, nullptr);
  }
  ChildEndsSeen(const ChildEndsSeen&) = delete;
  ChildEndsSeen& operator=(const ChildEndsSeen&) = delete;

 private:
  struct sigaction saved_ {};
  bool changed_ = false;
};

class SystemLauncher final : public Launcher {
 public:
  base::Result<ProcessEnd> run(const std::string& program,
                               const std::vector<std::string>& args) override {
    base::SpawnRequest request;
    request.program = program;
    request.searchPath = base::SearchPath::yes;
    request.args = args;
    sigset_t defaults = guardedSignals();
    ::sigaddset(&defaults, SIGPIPE);
    request.defaultSignals = defaults;
    request.signalMask = base::signalSet({});

    const ChildEndsSeen seen;
    pid_t child = 0;
    {
      const SignalHold hold;
      if (const int pending = pendingSignal(); pending != 0) {
        return base::fail("not started: interrupted by " + signalText(pending));
      }
      const auto started = base::spawnProcess(request);
      if (!started) return base::fail(startError(program, started.error()));
      child = *started;
      setGuardedChild(child);
    }
    return waitFor(child);
  }

 private:
  static base::Result<ProcessEnd> waitFor(pid_t child) {
    // Wait without reaping first, so that the pid cannot be reused while the
    // guard may still pass a signal on to it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      const SignalHold hold;
      setGuardedChild(0);
      return base::fail("wait: " + base::errnoText(error));
    }
    {
      const SignalHold hold;
      setGuardedChild(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
      if (errno == EINTR) continue;
      return base::fail("wait: " + base::errnoText(errno));
    }
    ProcessEnd end;
    if (WIFSIGNALED(status)) {
      end.signaled = true;
      end.status = WTERMSIG(status);
      end.coreDumped = WCOREDUMP(status);
    } else {
      end.status = WEXITSTATUS(status);
    }
    return end;
  }
};

}  // namespace

std::string describeEnd(const ProcessEnd& end) {
  if (!end.signaled) return "exit status " + std::to_string(end.status);
  return "signal: " + signalText(end.status) + (end.coreDumped ? " (core dumped)" : "");
}

Launcher& systemLauncher() {
  static SystemLauncher launcher;
  return launcher;
}

}  // namespace remote

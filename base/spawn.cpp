#include "base/spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

extern char** environ;

namespace base {
namespace {

// Owns a posix_spawn_file_actions_t; error() is the first failure, of the
// initialisation or of an add().
class FileActions {
 public:
  FileActions() : error_(::posix_spawn_file_actions_init(&actions_)), owned_(error_ == 0) {}
  ~FileActions() {
    if (owned_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void add(const SpawnFileAction& action) {
    if (error_ != 0) return;
    switch (action.kind) {
      case SpawnFileAction::Kind::dup2:
        error_ = ::posix_spawn_file_actions_adddup2(&actions_, action.fd, action.target);
        break;
      case SpawnFileAction::Kind::open:
        error_ = ::posix_spawn_file_actions_addopen(&actions_, action.fd, action.path.c_str(),
                                                    action.flags, action.mode);
        break;
      case SpawnFileAction::Kind::close:
        error_ = ::posix_spawn_file_actions_addclose(&actions_, action.fd);
        break;
      case SpawnFileAction::Kind::closeFrom:
        error_ = ::posix_spawn_file_actions_addclosefrom_np(&actions_, action.fd);
        break;
      case SpawnFileAction::Kind::chdir:
        error_ = ::posix_spawn_file_actions_addchdir_np(&actions_, action.path.c_str());
        break;
    }
  }
  int error() const { return error_; }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int error_;
  bool owned_;
};

// Owns a posix_spawnattr_t; error() is the failure of its initialisation.
class Attributes {
 public:
  Attributes() : error_(::posix_spawnattr_init(&attributes_)) {}
  ~Attributes() {
    if (error_ == 0) ::posix_spawnattr_destroy(&attributes_);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  int error() const { return error_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  int error_;
};

// Pointers into `words` with the null that ends an argv or envp; `words`
// must outlive them.
std::vector<char*> nullTerminated(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The path `program` names: itself when it holds a '/', else the first
// executable file of that name in a folder on the caller's PATH, as
// posix_spawnp looks it up. Fails with ENOENT when there is none.
std::expected<std::string, int> programPath(const SpawnRequest& request) {
  if (request.searchPath == SearchPath::no ||
      request.program.find('/') != std::string::npos) {
    return request.program;
  }
  if (request.program.empty()) return std::unexpected(ENOENT);
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  int error = ENOENT;
  while (true) {
    const std::size_t end = std::min(folders.find(':'), folders.size());
    const std::string_view folder = folders.substr(0, end);
    // An empty entry stands for the current folder.
    const std::string candidate =
        (folder.empty() ? std::string(".") : std::string(folder)) + "/" + request.program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (end == folders.size()) return std::unexpected(error);
    folders.remove_prefix(end + 1);
  }
}

// Closes every descriptor from `lowest` up but `keep`. Only async-signal-safe
// calls: it runs between fork and exec.
void closeFromKeeping(int lowest, int keep) {
  if (keep >= lowest) {
    if (keep > lowest) ::syscall(SYS_close_range, lowest, keep - 1, 0);
    ::syscall(SYS_close_range, keep + 1, ~0U, 0);
  } else {
    ::syscall(SYS_close_range, lowest, ~0U, 0);
  }
}

// Tells the parent why the child failed and ends the child.
[[noreturn]] void childFailed(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child's side of forkAndExec: everything between fork and exec, with
// only async-signal-safe calls, since another thread of the parent may have
// held a lock (of malloc, say) at the fork. Every signal is blocked on entry.
[[noreturn]] void becomeChild(const SpawnRequest& request, const char* program,
                              char* const* argv, char* const* envp, int report,
                              pid_t parent, const sigset_t& parentMask) {
  // Handlers of the parent must not run in the child once signals are
  // unblocked: they reset to the default, as exec would reset them.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    const bool handled = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    const bool toDefault =
        request.defaultSignals && ::sigismember(&*request.defaultSignals, signal) == 1;
    if (handled || (toDefault && current.sa_handler != SIG_DFL)) {
      struct sigaction byDefault {};
      byDefault.sa_handler = SIG_DFL;
      ::sigemptyset(&byDefault.sa_mask);
      ::sigaction(signal, &byDefault, nullptr);
    }
  }
  if (request.parentDeathSignal) {
    if (::prctl(PR_SET_PDEATHSIG, *request.parentDeathSignal) != 0) childFailed(report, errno);
    // The parent may have ended before the prctl: then nobody would send
    // the signal, and the child must not go on alone.
    if (::getppid() != parent) ::_exit(127);
  }
  if (request.group == ProcessGroup::newGroup && ::setpgid(0, 0) != 0) childFailed(report, errno);
  if (request.group == ProcessGroup::newSession && ::setsid() < 0) childFailed(report, errno);

  // The report descriptor moves above every number the actions name, so no
  // action closes or replaces it.
  int highest = report;
  for (const SpawnFileAction& action : request.fileActions) {
    highest = std::max({highest, action.fd, action.target});
  }
  if (highest > report) {
    const int moved = ::fcntl(report, F_DUPFD_CLOEXEC, highest + 1);
    if (moved < 0) childFailed(report, errno);
    report = moved;
  }
  for (const SpawnFileAction& action : request.fileActions) {
    switch (action.kind) {
      case SpawnFileAction::Kind::dup2:
        if (action.fd == action.target) {
          // As posix_spawn does: the descriptor loses close-on-exec.
          const int flags = ::fcntl(action.fd, F_GETFD);
          if (flags < 0 || ::fcntl(action.fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
            childFailed(report, errno);
          }
        } else if (::dup2(action.fd, action.target) < 0) {
          childFailed(report, errno);
        }
        break;
      case SpawnFileAction::Kind::open: {
        const int fd = ::open(action.path.c_str(), action.flags, action.mode);
        if (fd < 0) childFailed(report, errno);
        if (fd != action.fd) {
          if (::dup2(fd, action.fd) < 0) childFailed(report, errno);
          ::close(fd);
        }
        break;
      }
      case SpawnFileAction::Kind::close:
        ::close(action.fd);
        break;
      case SpawnFileAction::Kind::closeFrom:
        closeFromKeeping(action.fd, report);
        break;
      case SpawnFileAction::Kind::chdir:
        if (::chdir(action.path.c_str()) != 0) childFailed(report, errno);
        break;
    }
  }
  const sigset_t& mask = request.signalMask ? *request.signalMask : parentMask;
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  ::execve(program, argv, envp);
  childFailed(report, errno);
}

// spawnProcess for a child that needs what posix_spawn cannot do: fork, set
// the child up, exec. The child reports a failure before or of the exec as
// its errno through a close-on-exec pipe; no report means the exec worked.
std::expected<pid_t, int> forkAndExec(const SpawnRequest& request, char* const* argv,
                                      char* const* envp) {
  if (*request.parentDeathSignal <= 0 || *request.parentDeathSignal >= NSIG) {
    return std::unexpected(EINVAL);
  }
  for (const SpawnFileAction& action : request.fileActions) {
    if (action.fd < 0 && action.kind != SpawnFileAction::Kind::chdir) {
      return std::unexpected(EBADF);
    }
    if (action.kind == SpawnFileAction::Kind::dup2 && action.target < 0) {
      return std::unexpected(EBADF);
    }
  }
  const auto program = programPath(request);
  if (!program) return std::unexpected(program.error());

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  const pid_t parent = ::getpid();
  // No signal may reach the child before it has reset the handlers.
  sigset_t all;
  sigset_t callerMask;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &callerMask);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    becomeChild(request, program->c_str(), argv, envp, report[1], parent, callerMask);
  }
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return std::unexpected(forkError);
  }
  int error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got <= 0) return child;
  // The child failed and ends on its own: reap it, as posix_spawn does.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(error);
}

}  // namespace

SpawnFileAction SpawnFileAction::dup2(int fd, int target) {
  SpawnFileAction action;
  action.kind = Kind::dup2;
  action.fd = fd;
  action.target = target;
  return action;
}

SpawnFileAction SpawnFileAction::open(int target, std::string path, int flags, mode_t mode) {
  SpawnFileAction action;
  action.kind = Kind::open;
  action.fd = target;
  action.path = std::move(path);
  action.flags = flags;
  action.mode = mode;
  return action;
}

SpawnFileAction SpawnFileAction::close(int fd) {
  SpawnFileAction action;
  action.kind = Kind::close;
  action.fd = fd;
  return action;
}

SpawnFileAction SpawnFileAction::closeFrom(int lowest) {
  SpawnFileAction action;
  action.kind = Kind::closeFrom;
  action.fd = lowest;
  return action;
}

SpawnFileAction SpawnFileAction::chdir(std::string folder) {
  SpawnFileAction action;
  action.kind = Kind::chdir;
  action.path = std::move(folder);
  return action;
}

sigset_t signalSet(std::initializer_list<int> signals) {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int signal : signals) ::sigaddset(&set, signal);
  return set;
}

sigset_t allSignals() {
  sigset_t set;
  ::sigfillset(&set);
  return set;
}

std::expected<pid_t, int> spawnProcess(const SpawnRequest& request) {
  if (request.parentDeathSignal) {
    std::vector<std::string> words;
    words.reserve(request.args.size() + 1);
    words.push_back(request.program);
    words.insert(words.end(), request.args.begin(), request.args.end());
    const std::vector<char*> argv = nullTerminated(words);
    std::vector<std::string> entries = request.environment.value_or(std::vector<std::string>{});
    const std::vector<char*> envp = nullTerminated(entries);
    return forkAndExec(request, argv.data(), request.environment ? envp.data() : environ);
  }
  FileActions actions;
  for (const SpawnFileAction& action : request.fileActions) actions.add(action);
  if (actions.error() != 0) return std::unexpected(actions.error());

  Attributes attributes;
  if (attributes.error() != 0) return std::unexpected(attributes.error());
  int flags = 0;
  int error = 0;
  if (request.defaultSignals) {
    flags |= POSIX_SPAWN_SETSIGDEF;
    error = ::posix_spawnattr_setsigdefault(attributes.get(), &*request.defaultSignals);
  }
  if (request.signalMask && error == 0) {
    flags |= POSIX_SPAWN_SETSIGMASK;
    error = ::posix_spawnattr_setsigmask(attributes.get(), &*request.signalMask);
  }
  if (request.group == ProcessGroup::newGroup && error == 0) {
    flags |= POSIX_SPAWN_SETPGROUP;
    error = ::posix_spawnattr_setpgroup(attributes.get(), 0);
  }
  if (request.group == ProcessGroup::newSession) flags |= POSIX_SPAWN_SETSID;
  if (error == 0) error = ::posix_spawnattr_setflags(attributes.get(), static_cast<short>(flags));
  if (error != 0) return std::unexpected(error);

  std::vector<std::string> words;
  words.reserve(request.args.size() + 1);
  words.push_back(request.program);
  words.insert(words.end(), request.args.begin(), request.args.end());
  const std::vector<char*> argv = nullTerminated(words);
  std::vector<std::string> entries;
  std::vector<char*> envp;
  if (request.environment) {
    entries = *request.environment;
    envp = nullTerminated(entries);
  }
  char* const* environment = request.environment ? envp.data() : environ;

  pid_t child = -1;
  error = request.searchPath == SearchPath::yes
              ? ::posix_spawnp(&child, request.program.c_str(), actions.get(), attributes.get(),
                               argv.data(), environment)
              : ::posix_spawn(&child, request.program.c_str(), actions.get(), attributes.get(),
                              argv.data(), environment);
  if (error != 0) return std::unexpected(error);
  return child;
}

}  // namespace base

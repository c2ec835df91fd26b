#include "local/sandbox/enter.hpp"

#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/file_descriptor.hpp"
#include "base/os_error.hpp"
#include "local/sandbox/sandbox.hpp"

namespace fs = std::filesystem;

namespace local {
namespace {

bool listsPid(std::string_view procs, pid_t pid) {
  const std::string wanted = std::to_string(pid);
  while (!procs.empty()) {
    const std::size_t end = std::min(procs.find('\n'), procs.size());
    if (procs.substr(0, end) == wanted) return true;
    procs.remove_prefix(std::min(end + 1, procs.size()));
  }
  return false;
}

// Only what a job's own processes may do: the bounding set keeps the
// sandbox's capabilities, the inheritable and ambient sets are emptied, so
// that what the session runs has no more.
base::Result<void> keepJobCapabilities() {
  const int last = std::atoi(base::readSmallFile("/proc/sys/kernel/cap_last_cap").c_str());
  const auto& kept = sandboxCapabilities();
  for (int number = 0; number <= std::max(last, CAP_LAST_CAP); ++number) {
    const bool keep = std::any_of(kept.begin(), kept.end(),
                                  [&](const Capability& c) { return c.number == number; });
    if (!keep && ::prctl(PR_CAPBSET_DROP, number, 0, 0, 0) != 0 && errno != EINVAL) {
      return base::fail("cannot drop capability " + std::to_string(number) + ": " +
                        base::errnoText(errno));
    }
  }
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0 ||
      (data[0].inheritable = 0, data[1].inheritable = 0,
       ::syscall(SYS_capset, &header, data) != 0)) {
    return base::fail("cannot clear inheritable capabilities: " + base::errnoText(errno));
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return base::fail("cannot set no_new_privs: " + base::errnoText(errno));
  }
  return {};
}

}  // namespace

base::Result<int> enterSandbox(const EnterRequest& request) {
  const std::string gone = "the job's sandbox is gone";
  if (request.init <= 0) return base::fail(gone);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, request.init, 0));
  if (pidfd < 0) return base::fail(gone);
  const base::FileDescriptor process(pidfd);
  // The pid names the job's process only while that process is in the
  // job's cgroups: the pidfd then holds it, not a later one of that pid.
  for (const fs::path& procs : request.cgroupProcs) {
    const std::string text = procs.string();
    if (!text.starts_with("/sys/fs/cgroup/") || procs.filename() != "cgroup.procs" ||
        text.find("/../") != std::string::npos) {
      return base::fail("not a cgroup: " + text);
    }
    if (!listsPid(base::readSmallFile(procs), request.init)) return base::fail(gone);
  }
  for (const fs::path& procs : request.cgroupProcs) {
    if (const int error = base::writeExistingFile(procs, std::to_string(::getpid())); error != 0) {
      return base::fail(base::pathError("join the job's cgroup", procs.string(), error));
    }
  }
  if (::setns(process.get(), CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID |
                                 CLONE_NEWCGROUP) != 0) {
    return base::fail(errno == ESRCH ? gone : "cannot enter the job's sandbox: " +
                                                  base::errnoText(errno));
  }
  if (::chdir("/root") != 0 && ::chdir("/") != 0) {
    return base::fail("cannot change to /root: " + base::errnoText(errno));
  }
  if (auto kept = keepJobCapabilities(); !kept) return base::fail(kept.error());

  std::vector<std::string> args;
  if (request.command) {
    args = {"/bin/sh", "-c", *request.command};
  } else if (::access("/bin/bash", X_OK) == 0) {
    args = {"/bin/bash", "-l"};
  } else {
    args = {"/bin/sh", "-l"};
  }
  std::vector<std::string> environment = request.environment;
  if (!request.term.empty()) environment.push_back("TERM=" + request.term);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // The PID namespace holds only the processes made after setns.
  const pid_t child = ::fork();
  if (child < 0) return base::fail("fork: " + base::errnoText(errno));
  if (child == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return base::fail("wait: " + base::errnoText(errno));
  }
  // Ends here, without exit handlers: nothing is left for them to do, and
  // whatever they would start (a sanitizer's leak check starts a tracer)
  // is born in the job's PID namespace, from which this process is out of
  // sight.
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace local

#include "local/run/cpu_group.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/file_descriptor.hpp"
#include "base/os_error.hpp"
#include "local/run/cgroup_hierarchy.hpp"

namespace fs = std::filesystem;

namespace local {
namespace {

constexpr std::string_view kGroupPrefix = "vorn-local-";

// Removes a service's group; rmdir leaves any part that still holds a
// process (a job that outlived its service).
void removeGroup(const fs::path& top) {
  ::rmdir((top / "jobs").c_str());
  ::rmdir((top / "service").c_str());
  ::rmdir(top.c_str());
}

// Removes the groups of services that no longer run.
void removeLeftGroups(const fs::path& home) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kGroupPrefix, 0) != 0) continue;
    const std::string digits = name.substr(kGroupPrefix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    if (digits.size() > 9) continue;
    const auto pid = static_cast<pid_t>(std::stol(digits));
    if (::kill(pid, 0) != 0 && errno == ESRCH) removeGroup(entry.path());
  }
}

bool moveThread(const fs::path& group) {
  return base::writeExistingFile(group / "tasks", std::to_string(::gettid())) == 0;
}

}  // namespace

base::Result<std::unique_ptr<JobCpuGroup>> JobCpuGroup::open(int shares) {
  const std::string mount = v1HierarchyMount(base::readSmallFile("/proc/self/mounts"), "cpu");
  if (mount.empty()) return base::fail("no cgroup v1 hierarchy with the cpu controller");
  const auto own = v1CgroupPath(base::readSmallFile("/proc/self/cgroup"), "cpu");
  if (!own) return base::fail("the service is in no cgroup of the cpu controller");
  // The service's cgroup relative to the mount ("/" is the hierarchy's root).
  const fs::path home = fs::path(mount) / fs::path(*own).relative_path();
  removeLeftGroups(home);
  const fs::path top = home / (std::string(kGroupPrefix) + std::to_string(::getpid()));
  for (const fs::path& folder : {top, top / "service", top / "jobs"}) {
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::fail(base::pathError("mkdir", folder.string(), errno));
    }
  }
  const fs::path sharesFile = top / "jobs" / "cpu.shares";
  if (const int error = base::writeExistingFile(sharesFile, std::to_string(shares)); error != 0) {
    removeGroup(top);
    return base::fail(base::pathError("write", sharesFile.string(), error));
  }
  // Every thread of the service, and what it starts from now on.
  const fs::path procs = top / "service" / "cgroup.procs";
  if (const int error = base::writeExistingFile(procs, std::to_string(::getpid())); error != 0) {
    removeGroup(top);
    return base::fail(base::pathError("write", procs.string(), error));
  }
  return std::unique_ptr<JobCpuGroup>(new JobCpuGroup(top, home));
}

JobCpuGroup::~JobCpuGroup() {
  (void)base::writeExistingFile(home_ / "cgroup.procs", std::to_string(::getpid()));
  // Stays while a job's process is left in it; a later start removes it.
  removeGroup(top_);
}

bool JobCpuGroup::enter() { return moveThread(top_ / "jobs"); }

void JobCpuGroup::leave() { (void)moveThread(top_ / "service"); }

}  // namespace local

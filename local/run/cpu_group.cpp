#include "local/run/cpu_group.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/file_descriptor.hpp"
#include "base/os_error.hpp"

namespace fs = std::filesystem;

namespace local {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool namesCpu(std::string_view list) {
  for (const std::string_view item : split(list, ',')) {
    if (item == "cpu") return true;
  }
  return false;
}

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

std::string cpuHierarchyMount(std::string_view mounts) {
  for (const std::string_view line : split(mounts, '\n')) {
    // device mount-point type options dump pass
    const std::vector<std::string_view> fields = split(line, ' ');
    if (fields.size() < 4 || fields[2] != "cgroup") continue;
    if (namesCpu(fields[3])) return std::string(fields[1]);
  }
  return {};
}

std::optional<std::string> cpuCgroupPath(std::string_view cgroups) {
  for (const std::string_view line : split(cgroups, '\n')) {
    // hierarchy-id:controllers:path; the path may hold ':' itself.
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    if (namesCpu(line.substr(first + 1, second - first - 1))) {
      return std::string(line.substr(second + 1));
    }
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<JobCpuGroup>> JobCpuGroup::open(int shares) {
  const std::string mount = cpuHierarchyMount(base::readSmallFile("/proc/self/mounts"));
  if (mount.empty()) return base::fail("no cgroup v1 hierarchy with the cpu controller");
  const auto own = cpuCgroupPath(base::readSmallFile("/proc/self/cgroup"));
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

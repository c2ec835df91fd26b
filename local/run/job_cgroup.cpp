#include "local/run/job_cgroup.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <set>
#include <thread>

#include "base/file_descriptor.hpp"
#include "base/os_error.hpp"
#include "local/model/ids.hpp"
#include "local/run/cgroup_hierarchy.hpp"

namespace fs = std::filesystem;

namespace local {
namespace {

constexpr std::string_view kJobsFolderPrefix = "vorn-jobs-";
constexpr std::string_view kJobFolderPrefix = "job-";
constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup/";
// How long killing a job's processes may take before it gives up.
constexpr std::chrono::milliseconds kKillDeadline{2000};
// Pidfds open at once while killing, well below the usual 1024 descriptors.
constexpr std::size_t kKillBatch = 256;

std::string memoryText(std::int64_t bytes) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  constexpr std::int64_t kGiB = 1024 * kMiB;
  if (bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

bool has(const std::vector<std::string>& controllers, std::string_view controller) {
  return std::find(controllers.begin(), controllers.end(), controller) != controllers.end();
}

// Called directly: glibc 2.36 declares its wrappers without C linkage.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
bool pidfdKill(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U) == 0;
}

// The pids listed in a cgroup.procs text.
std::set<pid_t> listedPids(std::string_view procs) {
  std::set<pid_t> pids;
  while (!procs.empty()) {
    const std::size_t end = std::min(procs.find('\n'), procs.size());
    pid_t pid = 0;
    const std::string_view line = procs.substr(0, end);
    const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (error == std::errc() && rest == line.data() + line.size() && pid > 0) pids.insert(pid);
    procs.remove_prefix(std::min(end + 1, procs.size()));
  }
  return pids;
}

std::set<pid_t> pidsIn(const fs::path& folder) {
  return listedPids(base::readSmallFile(folder / "cgroup.procs"));
}

// Sends SIGKILL to the processes of `folder` among `pids`, and waits until
// they have ended or `deadline` passed. A pid is checked to be in the group
// after a pidfd holds it, so a pid that was reused meanwhile by a process
// elsewhere is never hit. Returns how many it signalled.
std::size_t killBatch(const fs::path& folder, const std::vector<pid_t>& pids,
                      std::chrono::steady_clock::time_point deadline) {
  std::vector<std::pair<pid_t, base::FileDescriptor>> held;
  for (const pid_t pid : pids) {
    const int fd = pidfdOpen(pid);
    if (fd >= 0) held.emplace_back(pid, base::FileDescriptor(fd));
  }
  const std::set<pid_t> stillThere = pidsIn(folder);
  std::vector<pollfd> waits;
  for (const auto& [pid, fd] : held) {
    if (!stillThere.contains(pid)) continue;
    if (pidfdKill(fd.get())) {
      waits.push_back(pollfd{.fd = fd.get(), .events = POLLIN, .revents = 0});
    }
  }
  const std::size_t signalled = waits.size();
  // A pidfd turns readable when its process has ended.
  while (!waits.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int ready = ::poll(waits.data(), waits.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    std::erase_if(waits, [](const pollfd& wait) { return wait.revents != 0; });
  }
  return signalled;
}

// SIGKILL to every process in `folders` until all are empty; false when one
// still holds a process at the deadline. A folder that is gone is empty.
bool killEveryProcess(const std::vector<fs::path>& folders) {
  // Kernels since 5.14 kill a whole v2 group at once; v1 has no such file.
  for (const fs::path& folder : folders) {
    (void)base::writeExistingFile(folder / "cgroup.kill", "1");
  }
  const auto deadline = std::chrono::steady_clock::now() + kKillDeadline;
  for (;;) {
    bool empty = true;
    std::size_t signalled = 0;
    for (const fs::path& folder : folders) {
      const std::set<pid_t> pids = pidsIn(folder);
      if (pids.empty()) continue;
      empty = false;
      // Processes that fork meanwhile are found in the next round; one that
      // has SIGKILL pending forks no more.
      std::vector<pid_t> batch;
      for (const pid_t pid : pids) {
        batch.push_back(pid);
        if (batch.size() == kKillBatch) {
          signalled += killBatch(folder, batch, deadline);
          batch.clear();
        }
      }
      if (!batch.empty()) signalled += killBatch(folder, batch, deadline);
    }
    if (empty) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Listed but out of reach for now (ended, leaving): look again shortly
    // rather than spin.
    if (signalled == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Whether `folder` is on a cgroup file system (v1 or v2), or gone.
bool cgroupOrGone(const fs::path& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return errno == ENOENT;
  return info.f_type == CGROUP_SUPER_MAGIC || info.f_type == CGROUP2_SUPER_MAGIC;
}

// rmdir that counts a folder already gone as removed.
bool removeGroup(const fs::path& folder) { return ::rmdir(folder.c_str()) == 0 || errno == ENOENT; }

base::Result<void> makeFolder(const fs::path& folder, mode_t mode) {
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    return base::fail(base::pathError("mkdir", folder.string(), errno));
  }
  return {};
}

base::Result<void> writeRecord(const fs::path& file, std::string_view text) {
  base::FileDescriptor out(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return base::fail(base::pathError("create", file.string(), errno));
  if (const int error = base::writeAll(out.get(), text); error != 0) {
    ::unlink(file.c_str());
    return base::fail(base::pathError("write", file.string(), error));
  }
  return {};
}

base::Result<void> writeControl(const fs::path& file, std::string_view text) {
  if (const int error = base::writeExistingFile(file, text); error != 0) {
    return base::fail(base::pathError("write", file.string(), error));
  }
  return {};
}

// The records folder, owner-only, with its parents.
base::Result<void> makeRecordsFolder(const fs::path& records) {
  std::error_code ec;
  fs::create_directories(records.parent_path(), ec);
  if (ec) return base::fail(base::pathError("mkdir", records.parent_path().string(), ec.value()));
  if (auto made = makeFolder(records, 0700); !made) return made;
  struct stat info {};
  if (::lstat(records.c_str(), &info) != 0) {
    return base::fail(base::pathError("stat", records.string(), errno));
  }
  if (!S_ISDIR(info.st_mode)) return base::fail(base::pathError("mkdir", records.string(), EEXIST));
  if ((info.st_mode & 07777) != 0700 && ::chmod(records.c_str(), 0700) != 0) {
    return base::fail(base::pathError("chmod", records.string(), errno));
  }
  return {};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> limitFiles(
    CgroupVersion version, const std::vector<std::string>& controllers,
    const JobCgroupLimits& limits) {
  std::vector<std::pair<std::string, std::string>> files;
  if (limits.maxProcesses > 0 && has(controllers, "pids")) {
    files.emplace_back("pids.max", std::to_string(limits.maxProcesses));
  }
  if (limits.memoryBytes > 0 && has(controllers, "memory")) {
    files.emplace_back(version == CgroupVersion::v1 ? "memory.limit_in_bytes" : "memory.max",
                       std::to_string(limits.memoryBytes));
  }
  return files;
}

std::string describeJobCgroups(CgroupVersion version, const std::vector<std::string>& controllers,
                               const JobCgroupLimits& limits) {
  std::string text = version == CgroupVersion::v1 ? "cgroup v1 (" : "cgroup v2 (";
  for (std::size_t i = 0; i < controllers.size(); ++i) {
    text += (i == 0 ? "" : ", ") + controllers[i];
  }
  text += "), ";
  const bool processes = limits.maxProcesses > 0;
  const bool memory = limits.memoryBytes > 0;
  if (!processes && !memory) return text + "no limit on processes or memory";
  text += "at most ";
  if (processes) text += std::to_string(limits.maxProcesses) + " processes";
  if (processes && memory) text += " and ";
  if (memory) text += memoryText(limits.memoryBytes) + " of memory";
  return text + " per job";
}

bool recordedGroupAllowed(std::string_view folder, std::string_view jobId) {
  if (!folder.starts_with(kCgroupRoot) || folder.size() == kCgroupRoot.size()) return false;
  // A NUL would end the path the system calls see early, at a parent.
  if (folder.find('\0') != std::string_view::npos) return false;
  const fs::path path(folder);
  for (const fs::path& part : path.relative_path()) {
    if (part == "." || part == ".." || part.empty()) return false;
  }
  return path.filename() == std::string(kJobFolderPrefix) + std::string(jobId);
}

base::Result<std::unique_ptr<JobCgroups>> JobCgroups::open(JobCgroupLimits limits,
                                                           fs::path records) {
  if (auto made = makeRecordsFolder(records); !made) return base::fail(made.error());
  const std::string mounts = base::readSmallFile("/proc/self/mounts");
  const std::string cgroups = base::readSmallFile("/proc/self/cgroup");
  std::vector<std::string> wanted = {"pids"};
  if (limits.memoryBytes > 0) wanted.emplace_back("memory");
  const std::string jobsName = std::string(kJobsFolderPrefix) + std::to_string(::getpid());

  const CgroupVersion version =
      unifiedAtSysFsCgroup(mounts) ? CgroupVersion::v2 : CgroupVersion::v1;
  // Made before the folders, so that a failure half-way removes them again.
  std::unique_ptr<JobCgroups> groups(new JobCgroups(version, limits, std::move(records)));
  if (version == CgroupVersion::v1) {
    for (const std::string& controller : wanted) {
      const std::string mount = v1HierarchyMount(mounts, controller);
      if (mount.empty())
        return base::fail("no cgroup v1 hierarchy with the " + controller + " controller");
      const auto own = v1CgroupPath(cgroups, controller);
      if (!own)
        return base::fail("the service is in no cgroup of the " + controller + " controller");
      const fs::path jobsFolder = fs::path(mount) / fs::path(*own).relative_path() / jobsName;
      // Controllers mounted together share one hierarchy.
      auto same = std::find_if(groups->hierarchies_.begin(), groups->hierarchies_.end(),
                               [&](const Hierarchy& h) { return h.jobsFolder == jobsFolder; });
      if (same != groups->hierarchies_.end()) {
        same->controllers.push_back(controller);
        continue;
      }
      if (auto made = makeFolder(jobsFolder, 0755); !made) return base::fail(made.error());
      groups->hierarchies_.push_back(
          Hierarchy{.controllers = {controller}, .jobsFolder = jobsFolder});
    }
    return groups;
  }

  // The unified hierarchy: the service's own cgroup holds processes, so its
  // children may have no controllers ("no internal processes"). They are
  // enabled one level down, in vorn-jobs-<pid>, which holds none itself.
  const auto own = v2CgroupPath(cgroups);
  if (!own) return base::fail("the service is in no cgroup of the unified hierarchy");
  const fs::path ownFolder = fs::path("/sys/fs/cgroup") / fs::path(*own).relative_path();
  const std::string delegated = base::readSmallFile(ownFolder / "cgroup.subtree_control");
  std::string enable;
  for (const std::string& controller : wanted) {
    if (!listsController(delegated, controller)) {
      return base::fail("cgroup v2: " + ownFolder.string() + " does not pass the " + controller +
                        " controller on to its children (cgroup.subtree_control)");
    }
    enable += (enable.empty() ? "+" : " +") + controller;
  }
  const fs::path jobsFolder = ownFolder / jobsName;
  if (auto made = makeFolder(jobsFolder, 0755); !made) return base::fail(made.error());
  groups->hierarchies_.push_back(Hierarchy{.controllers = wanted, .jobsFolder = jobsFolder});
  if (auto written = writeControl(jobsFolder / "cgroup.subtree_control", enable); !written) {
    return base::fail(written.error());
  }
  return groups;
}

std::vector<std::string> JobCgroups::killLeftovers(const fs::path& records) {
  std::vector<std::string> jobIds;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(records, ec)) {
    const std::string jobId = entry.path().filename().string();
    if (!validUuid(jobId) || !entry.is_regular_file(ec)) continue;
    const std::string text = base::readSmallFile(entry.path());
    std::vector<fs::path> folders;
    std::string_view lines = text;
    while (!lines.empty()) {
      const std::size_t end = std::min(lines.find('\n'), lines.size());
      const std::string_view line = lines.substr(0, end);
      lines.remove_prefix(std::min(end + 1, lines.size()));
      if (recordedGroupAllowed(line, jobId) && cgroupOrGone(line)) folders.emplace_back(line);
    }
    (void)killEveryProcess(folders);
    bool removed = true;
    for (const fs::path& folder : folders) {
      if (!removeGroup(folder)) {
        removed = false;
        continue;
      }
      // The jobs folder of the service that made it, once it is empty.
      const fs::path parent = folder.parent_path();
      if (parent.filename().string().starts_with(kJobsFolderPrefix)) (void)::rmdir(parent.c_str());
    }
    if (removed) fs::remove(entry.path(), ec);
    jobIds.push_back(jobId);
  }
  std::sort(jobIds.begin(), jobIds.end());
  return jobIds;
}

JobCgroups::~JobCgroups() {
  for (const Hierarchy& hierarchy : hierarchies_) (void)::rmdir(hierarchy.jobsFolder.c_str());
}

base::Result<std::unique_ptr<JobCgroup>> JobCgroups::create(const std::string& jobId) {
  if (!validUuid(jobId)) return base::fail("job id \"" + jobId + "\" is not a UUID");
  const std::string name = std::string(kJobFolderPrefix) + jobId;
  std::vector<fs::path> folders;
  std::string recordText;
  for (const Hierarchy& hierarchy : hierarchies_) {
    folders.push_back(hierarchy.jobsFolder / name);
    recordText += folders.back().string() + "\n";
  }
  // The record goes first: a service killed before the groups exist leaves
  // a record of folders that are not there, never groups without a record.
  // It need not outlive the machine (its groups do not) and is not flushed
  // to disk: a job's start does not wait for the disk. A record cut short by
  // a killed service names no "job-<id>" folder and is left alone.
  const fs::path record = records_ / jobId;
  if (auto written = writeRecord(record, recordText); !written) return base::fail(written.error());
  std::unique_ptr<JobCgroup> job(new JobCgroup(folders, record));
  for (std::size_t i = 0; i < hierarchies_.size(); ++i) {
    if (auto made = makeFolder(folders[i], 0755); !made) return base::fail(made.error());
    for (const auto& [file, text] : limitFiles(version_, hierarchies_[i].controllers, limits_)) {
      if (auto written = writeControl(folders[i] / file, text); !written) {
        return base::fail(written.error());
      }
    }
  }
  return job;
}

std::vector<std::string> JobCgroups::controllers() const {
  std::vector<std::string> all;
  for (const Hierarchy& hierarchy : hierarchies_) {
    all.insert(all.end(), hierarchy.controllers.begin(), hierarchy.controllers.end());
  }
  return all;
}

std::string JobCgroups::describe() const {
  return describeJobCgroups(version_, controllers(), limits_);
}

JobCgroup::~JobCgroup() {
  (void)killAll();
  bool removed = true;
  for (const fs::path& folder : folders_) removed = removeGroup(folder) && removed;
  if (removed) (void)::unlink(record_.c_str());
}

base::Result<void> JobCgroup::add(pid_t pid) {
  for (const fs::path& file : procsFiles()) {
    if (auto written = writeControl(file, std::to_string(pid)); !written) return written;
  }
  return {};
}

bool JobCgroup::killAll() { return killEveryProcess(folders_); }

std::vector<fs::path> JobCgroup::procsFiles() const {
  std::vector<fs::path> files;
  for (const fs::path& folder : folders_) files.push_back(folder / "cgroup.procs");
  return files;
}

}  // namespace local

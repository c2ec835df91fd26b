#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace local {

// Where a cgroup v1 hierarchy holding the cpu controller is mounted, read
// from the text of /proc/self/mounts; empty when there is none.
std::string cpuHierarchyMount(std::string_view mounts);

// The cgroup (such as "/" or "/user.slice") that the text of
// /proc/<pid>/cgroup gives for the v1 hierarchy holding the cpu controller;
// nullopt when there is none.
std::optional<std::string> cpuCgroupPath(std::string_view cgroups);

// One cgroup for every job of the service, with a small CPU weight. However
// many jobs run, together they weigh against the service like one task, so
// the service keeps the CPU it needs to answer while a burst of jobs starts.
// It also takes the jobs out of the kernel's per-session scheduling groups
// (autogroup applies only outside cgroups), in which every job, each a
// session of its own, weighed as much as the whole service.
// Needs a writable cgroup v1 cpu hierarchy (root, on machines that mount
// one); cgroup v2 moves only whole processes, so a job could not be born in
// the group there.
class JobCpuGroup {
 public:
  // Makes the cgroup "vorn-local-<pid>" under the service's own cgroup, with
  // cpu.shares `shares` (1024 is one ordinary task's weight), and removes
  // the empty ones that services no longer running left there. Fails,
  // saying why, where there is no writable cgroup v1 cpu hierarchy.
  static base::Result<std::unique_ptr<JobCpuGroup>> open(int shares);
  // Removes the cgroup when no process is left in it.
  ~JobCpuGroup();
  JobCpuGroup(const JobCpuGroup&) = delete;
  JobCpuGroup& operator=(const JobCpuGroup&) = delete;

  // Calls `spawn` with the calling thread inside the group, so that what it
  // starts is born there (its exec included), then puts the thread back.
  // When the thread cannot enter, `spawn` runs outside the group.
  template <typename Spawn>
  auto bornInside(Spawn spawn) -> decltype(spawn()) {
    const bool entered = enter();
    auto result = spawn();
    if (entered) leave();
    return result;
  }

  const std::filesystem::path& path() const { return group_; }

 private:
  JobCpuGroup(std::filesystem::path group, std::filesystem::path home)
      : group_(std::move(group)), home_(std::move(home)) {}
  bool enter();
  void leave();

  std::filesystem::path group_;  // the jobs' cgroup folder
  std::filesystem::path home_;   // the service's own cgroup folder
};

}  // namespace local

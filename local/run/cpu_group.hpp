#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace local {

// The service and its jobs in a cgroup of their own, "vorn-local-<pid>",
// under the service's cgroup: "service" holds the service's threads, "jobs"
// every job, with a small CPU weight. Against the rest of the machine the
// two weigh like one ordinary session; inside, however many jobs run, they
// weigh against the service like one task, so the service keeps the CPU it
// needs to answer while a burst of jobs starts. It also takes the jobs out
// of the kernel's per-session scheduling groups (autogroup applies only
// outside cgroups), in which every job, each a session of its own, weighed
// as much as the whole service.
// Needs a writable cgroup v1 cpu hierarchy (root, on machines that mount
// one); cgroup v2 moves only whole processes, so a job could not be born in
// the group there.
class JobCpuGroup {
 public:
  // Makes the groups, gives "jobs" cpu.shares `shares` (1024 is one
  // ordinary task's weight), moves the whole service into "service", and
  // removes the groups that services no longer running left beside it.
  // Fails, saying why, where there is no writable cgroup v1 cpu hierarchy.
  static base::Result<std::unique_ptr<JobCpuGroup>> open(int shares);
  // Moves the service back to its own cgroup and removes the groups, as far
  // as no job's process is left in them.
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

  // The group's folder, "vorn-local-<pid>".
  const std::filesystem::path& path() const { return top_; }

 private:
  JobCpuGroup(std::filesystem::path top, std::filesystem::path home)
      : top_(std::move(top)), home_(std::move(home)) {}
  bool enter();
  void leave();

  std::filesystem::path top_;   // "vorn-local-<pid>"
  std::filesystem::path home_;  // the cgroup the service came from
};

}  // namespace local

#pragma once

// Every job of vorn-local in cgroups of its own: a limit on its processes
// (and its memory), and a way to kill all it started, also what left its
// process group or session. The engine moves a job's first processes in
// before they run the job's script, so everything the job starts is born
// inside.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace local {

struct JobCgroupLimits {
  std::int64_t maxProcesses = 4096;  // pids.max of each job; 0: none
  std::int64_t memoryBytes = 0;      // 0: no memory limit
};

enum class CgroupVersion { v1, v2 };

// The control files a job's group gets, name and text, in a hierarchy with
// `controllers` ("pids", "memory"): v1 pids.max and memory.limit_in_bytes,
// v2 pids.max and memory.max. Nothing for a limit of 0.
std::vector<std::pair<std::string, std::string>> limitFiles(
    CgroupVersion version, const std::vector<std::string>& controllers,
    const JobCgroupLimits& limits);

// The start report's line, such as "cgroup v1 (pids, memory), at most 4096
// processes and 512 MiB of memory per job".
std::string describeJobCgroups(CgroupVersion version, const std::vector<std::string>& controllers,
                               const JobCgroupLimits& limits);

// Whether a folder read from the record of job `jobId` may be touched: an
// absolute path under /sys/fs/cgroup/ without "." or ".." parts or NUL whose last
// part is "job-<jobId>". The records are the service's own, but a corrupt one
// must not make it kill processes elsewhere.
bool recordedGroupAllowed(std::string_view folder, std::string_view jobId);

class JobCgroup;

// The per-job cgroups of one service. v2 when /sys/fs/cgroup itself is the
// unified hierarchy, else v1, which needs the pids hierarchy (and the memory
// one for a memory limit). A job's groups are
// "<service's own cgroup>/vorn-jobs-<service pid>/job-<job id>" in each
// hierarchy. The JobCgroup objects must go before this one.
class JobCgroups {
 public:
  // Makes the vorn-jobs-<pid> folders; `records` (created 0700 when
  // missing, with its parents) gets one file per job, named by the job id,
  // listing that job's group folders, one absolute path a line. Fails saying
  // why, such as "no cgroup v1 hierarchy with the pids controller", or a
  // failed write with its path.
  static base::Result<std::unique_ptr<JobCgroups>> open(JobCgroupLimits limits,
                                                        std::filesystem::path records);

  // For every record in `records` (left by a service that was killed): kills
  // every process in the groups it names, removes the groups and their
  // emptied vorn-jobs-<pid> folders, and removes the record. Returns the job
  // ids of all records found, sorted. Folders that recordedGroupAllowed
  // refuses, or that are no cgroup, are left alone. A record whose groups
  // could not all be removed stays for the next start to try again. Call it
  // before open(), before the service marks its interrupted jobs.
  static std::vector<std::string> killLeftovers(const std::filesystem::path& records);

  // Removes the vorn-jobs-<pid> folders (rmdir: only when empty).
  ~JobCgroups();
  JobCgroups(const JobCgroups&) = delete;
  JobCgroups& operator=(const JobCgroups&) = delete;

  // Makes the groups of job `jobId` (a UUID: checked) with the limits, after
  // writing its record. Several threads may call it at once.
  base::Result<std::unique_ptr<JobCgroup>> create(const std::string& jobId);

  // For the start report, such as "cgroup v1 (pids), at most 4096 processes
  // per job".
  std::string describe() const;

 private:
  // One mounted hierarchy: v1 one per controller (unless mounted together),
  // v2 just one.
  struct Hierarchy {
    std::vector<std::string> controllers;
    std::filesystem::path jobsFolder;  // "<own>/vorn-jobs-<pid>"
  };

  JobCgroups(CgroupVersion version, JobCgroupLimits limits, std::filesystem::path records)
      : version_(version), limits_(limits), records_(std::move(records)) {}
  std::vector<std::string> controllers() const;

  CgroupVersion version_;
  JobCgroupLimits limits_;
  std::filesystem::path records_;
  std::vector<Hierarchy> hierarchies_;
};

// The groups of one job, one per hierarchy.
class JobCgroup {
 public:
  // killAll(), removes every group and then the record; a record whose
  // groups stay (a process that would not die) is left for killLeftovers.
  ~JobCgroup();
  JobCgroup(const JobCgroup&) = delete;
  JobCgroup& operator=(const JobCgroup&) = delete;

  // Moves a process, every thread of it, into all of the job's groups.
  // Fails with the write that failed and its path.
  base::Result<void> add(pid_t pid);

  // SIGKILL to everything in the groups until they are empty (v2 kernels
  // with cgroup.kill kill at once; otherwise cgroup.procs is read and killed
  // over and over). True when they are empty; false when a process is still
  // there after about 2 s. Safe to call more than once.
  bool killAll();

  // The groups' cgroup.procs files (a job's ssh login joins them).
  std::vector<std::filesystem::path> procsFiles() const;

  // The groups' folders, one per hierarchy.
  const std::vector<std::filesystem::path>& folders() const { return folders_; }

 private:
  friend class JobCgroups;
  JobCgroup(std::vector<std::filesystem::path> folders, std::filesystem::path record)
      : folders_(std::move(folders)), record_(std::move(record)) {}

  std::vector<std::filesystem::path> folders_;
  std::filesystem::path record_;
};

}  // namespace local

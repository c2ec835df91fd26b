#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "local/model/clock.hpp"
#include "local/run/admission.hpp"
#include "local/run/job_runner.hpp"
#include "local/store/state_folder.hpp"
#include "local/store/store.hpp"

namespace local {

struct ProcessSpec;
class JobCgroup;
class JobCgroups;
class JobCpuGroup;
class JobProcess;
class Sandbox;
class SshServer;
struct JobRoot;

struct EngineOptions {
  std::size_t outputLimit = 10 << 20;    // bytes kept per output stream
  std::vector<std::string> environment;  // the jobs' base environment, "NAME=value"
  std::size_t maxRunning = 16;           // jobs running at once; the rest wait as "pending"
  int jobNiceness = 0;                   // added to the jobs' nice value
  JobCpuGroup* cpuGroup = nullptr;       // where jobs are born; none: the service's cgroup
  // Set: every job runs in a sandbox of its own (the environment above is
  // then not used) and in cgroups of its own (when `cgroups` is set too).
  Sandbox* sandbox = nullptr;
  JobCgroups* cgroups = nullptr;
  // The program whose "sandbox-enter" puts an SSH login into a job's
  // sandbox (this service's own executable).
  std::filesystem::path enterProgram;
};

// Runs jobs from "pending" to "completed" or "error", with their records and
// logs in the store. A fixed set of worker threads, made once at start, runs
// at most `maxRunning` jobs at once, in the order they came, one at a time
// per workspace they change (Admission). Whatever fails in the service, a
// job ends with a status: a job that cannot start ends "error" at once.
class JobEngine final : public JobRunner {
 public:
  // `ssh` may be null; `sshUnavailable` then says why.
  JobEngine(Store& store, const StateFolder& folder, const ServiceClock& clock, SshServer* ssh,
            std::string sshUnavailable, EngineOptions options);
  ~JobEngine() override;  // shutdown()
  JobEngine(const JobEngine&) = delete;
  JobEngine& operator=(const JobEngine&) = delete;

  // Makes the worker threads; fails when the system cannot give them.
  base::Result<void> start();

  base::Result<std::string> submit(const JobRequest& request) override;
  bool running(const std::string& jobId) override;
  bool listensOn(const std::string& jobId, int port) override;
  base::Result<SshGrant> grantSsh(const std::string& jobId) override;
  void note(const std::string& jobId, const std::string& message) override;
  std::string unfinishedJobOfCron(const std::string& cronId) override;

  // Called with each job's final record once it has ended.
  void setFinishedListener(std::function<void(const JobRecord&)> listener);
  // Called with a job's id each time it starts running or ends, after its
  // record says so.
  void setChangeListener(std::function<void(const std::string&)> listener);

  // Stops every running job, ends the waiting ones "error", refuses new ones
  // and returns when the workers are done.
  void shutdown();

 private:
  // Workers that start or end a job at once.
  static constexpr std::ptrdiff_t kBookkeepingSlots = 4;
  struct Active {
    std::filesystem::path workingFolder;
    JobProcess* process = nullptr;  // set while the script runs
    std::string cronId;
    std::string workspaceId;
    JobCgroup* cgroup = nullptr;  // the job's cgroups, when sandboxed
  };

  void work();
  void announceChange(const std::string& jobId);
  void runJob(JobRecord job);
  // Stores the job's end; a failure is retried a few times and then told on
  // the service's standard error (the next start marks the job "error").
  void end(JobRecord& job, const std::string& closingLine, bool failed);
  void log(const std::string& jobId, std::string_view level, std::string_view source,
           std::string_view message);
  base::Result<std::filesystem::path> prepareFolder(const JobRecord& job, bool& temporary);
  // The job's folder with its uploads, and the process settings that run
  // the script there; a message when that fails.
  std::string preparePlain(const JobRecord& job, ProcessSpec& spec,
                           std::optional<std::filesystem::path>& folder, bool& temporary);
  // The job's root with its uploads, its cgroups, and the process settings
  // that run the script in its sandbox; a message when that fails.
  std::string prepareSandboxed(const JobRecord& job, ProcessSpec& spec,
                               std::shared_ptr<JobRoot>& root, std::unique_ptr<JobCgroup>& cgroup);
  void finishRoot(JobRecord& job, const std::shared_ptr<JobRoot>& root);
  void finishFolder(JobRecord& job, const std::filesystem::path& folder, bool temporary);

  Store& store_;
  const StateFolder& folder_;
  const ServiceClock& clock_;
  SshServer* ssh_;
  std::string sshUnavailable_;
  EngineOptions options_;

  // Held by the workers whose job is starting or ending.
  class Bookkeeping {
   public:
    explicit Bookkeeping(std::counting_semaphore<>& slots) : slots_(slots) { acquire(); }
    ~Bookkeeping() { release(); }
    Bookkeeping(const Bookkeeping&) = delete;
    Bookkeeping& operator=(const Bookkeeping&) = delete;
    void acquire() {
      if (!held_) slots_.acquire();
      held_ = true;
    }
    void release() {
      if (held_) slots_.release();
      held_ = false;
    }

   private:
    std::counting_semaphore<>& slots_;
    bool held_ = false;
  };
  std::counting_semaphore<> bookkeeping_{kBookkeepingSlots};

  std::mutex mutex_;
  std::condition_variable changed_;
  Admission admission_;
  std::map<std::string, JobRecord> waiting_;
  std::map<std::string, Active> active_;
  std::vector<std::thread> workers_;
  bool closing_ = false;
  std::function<void(const JobRecord&)> finished_;
  std::function<void(const std::string&)> changeListener_;
};

}  // namespace local

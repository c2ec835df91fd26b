#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "local/model/clock.hpp"
#include "local/store/state_folder.hpp"
#include "local/store/store.hpp"

namespace local {

class JobProcess;
class SshServer;

// What a job is asked to do; the caller has checked every value.
struct JobRequest {
  std::string workspaceId;      // empty: no workspace
  std::string baseWorkspaceId;  // empty: none
  std::string script;
  std::string startupCommand;
  bool persistent = false;
  std::int64_t timeoutSeconds = 300;
  std::vector<std::string> fileIds;  // known uploaded files
  std::string cronId;
};

struct EngineOptions {
  std::size_t outputLimit = 10 << 20;    // bytes kept per output stream
  std::vector<std::string> environment;  // the jobs' base environment, "NAME=value"
};

// SSH details for one running job, or why there are none.
struct SshGrant {
  std::string host;
  int port = 0;
  std::string privateKey;
  std::string unavailable;  // set when SSH cannot be offered
};

// Runs jobs: each on a thread of its own, from "pending" to "completed" or
// "error", with its record and log in the store.
class JobEngine {
 public:
  // `ssh` may be null; `sshUnavailable` then says why.
  JobEngine(Store& store, const StateFolder& folder, const ServiceClock& clock, SshServer* ssh,
            std::string sshUnavailable, EngineOptions options);
  ~JobEngine();  // stops every job that still runs and waits for their threads
  JobEngine(const JobEngine&) = delete;
  JobEngine& operator=(const JobEngine&) = delete;

  // Records the job as "pending" and starts it. Returns its identifier.
  base::Result<std::string> submit(const JobRequest& request);

  // Called with each job's final record once it has ended.
  void setFinishedListener(std::function<void(const JobRecord&)> listener);

  // Whether the job runs now (has a working folder and a process).
  bool running(const std::string& jobId);

  // SSH access into a running job's working folder.
  base::Result<SshGrant> grantSsh(const std::string& jobId);

  // Stops every job and refuses new ones; returns when their threads are done.
  void shutdown();

 private:
  struct Active {
    std::filesystem::path workingFolder;
    JobProcess* process = nullptr;  // set while the script runs
    bool stopRequested = false;
  };

  void runJob(JobRecord job);
  void log(const std::string& jobId, std::string_view level, std::string_view source,
           std::string_view message);
  base::Result<std::filesystem::path> prepareFolder(const JobRecord& job, bool& temporary);
  void finish(JobRecord& job, const std::filesystem::path& folder, bool temporary);

  Store& store_;
  const StateFolder& folder_;
  const ServiceClock& clock_;
  SshServer* ssh_;
  std::string sshUnavailable_;
  EngineOptions options_;

  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::string, Active> active_;
  int threads_ = 0;
  bool closing_ = false;
  std::function<void(const JobRecord&)> finished_;
};

}  // namespace local

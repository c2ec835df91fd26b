#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace local {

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

// SSH details for one running job, or why there are none.
struct SshGrant {
  std::string host;
  int port = 0;
  std::string privateKey;
  std::string unavailable;  // set when SSH cannot be offered
};

// What the service's operations and the scheduler need of whatever runs the
// jobs (the job engine; a fake in tests).
class JobRunner {
 public:
  virtual ~JobRunner() = default;

  // Records the job as "pending" and queues it; it starts when a slot and
  // its workspaces are free. Returns its identifier; fails when the job
  // cannot be recorded or the service is stopping.
  virtual base::Result<std::string> submit(const JobRequest& request) = 0;

  // Whether the job runs now (has a working folder and a process).
  virtual bool running(const std::string& jobId) = 0;

  // Whether one of the running job's own processes listens on
  // 127.0.0.1:`port`.
  virtual bool listensOn(const std::string& jobId, int port) = 0;

  // SSH access into a running job's working folder.
  virtual base::Result<SshGrant> grantSsh(const std::string& jobId) = 0;

  // Adds a line to a job's log (the scheduler notes a skipped run there).
  virtual void note(const std::string& jobId, const std::string& message) = 0;

  // The unfinished job started by the cron job `cronId`, or empty.
  virtual std::string unfinishedJobOfCron(const std::string& cronId) = 0;
};

}  // namespace local

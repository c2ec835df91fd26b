#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "local/model/clock.hpp"
#include "local/model/records.hpp"
#include "local/run/job_runner.hpp"
#include "local/service/service_error.hpp"
#include "local/service/service_store.hpp"

namespace local {

// Limits on what a job may ask for.
inline constexpr std::size_t kMaxScriptBytes = 1 << 20;
inline constexpr std::int64_t kMaxTimeoutSeconds = 30LL * 24 * 60 * 60;
inline constexpr std::int64_t kDefaultTimeoutSeconds = 300;
inline constexpr std::int64_t kDefaultListLimit = 20;
inline constexpr std::int64_t kLargestListLimit = 1000;

// A create-job request as the client sends it.
struct CreateJobRequest {
  std::string script;
  std::string type = "inline";
  bool persistent = false;
  std::int64_t timeoutSeconds = kDefaultTimeoutSeconds;
  std::string workspaceId;
  std::string baseWorkspaceId;
  std::vector<std::string> fileIds;
  std::string startupCommand;
};

// What a job-access request granted.
struct AccessGrant {
  std::int64_t port = 0;
  // Port 22: SSH into the job's working folder (or why not).
  bool ssh = false;
  SshGrant sshGrant;
  // Any other port: the subdomain that forwards to it.
  std::string subdomain;
};

// The job operations of the API, with their checks and rules; no HTTP here.
class JobService {
 public:
  JobService(ServiceStore& store, JobRunner& runner, const ServiceClock& clock)
      : store_(store), runner_(runner), clock_(clock) {}

  // Checks the request and queues the job; gives its identifier.
  ServiceResult<std::string> create(const CreateJobRequest& request);
  // Newest first; a limit of 0 or less means the default, and at most 1000.
  ServiceResult<std::vector<JobRecord>> list(std::int64_t limit);
  ServiceResult<JobRecord> job(const std::string& id);
  ServiceResult<std::vector<LogRecord>> logs(const std::string& id);
  ServiceResult<void> setStartupCommand(const std::string& id, const std::string& command);
  // Access to `port` of a running job.
  ServiceResult<AccessGrant> grantAccess(const std::string& id, std::int64_t port);

  // An upload's name must be one path component of 1 to 255 bytes.
  ServiceResult<void> checkUploadName(const std::string& name);
  ServiceResult<void> recordUpload(const FileRecord& file);

 private:
  ServiceStore& store_;
  JobRunner& runner_;
  const ServiceClock& clock_;
};

// The checks every script passes: not empty, no NUL byte, at most 1 MiB.
ServiceResult<void> checkScript(const std::string& script);

// A workspace name given under `member`: empty, or valid as a folder name.
ServiceResult<void> checkWorkspaceId(const std::string& id, const char* member);

// A store failure is the service's own.
ServiceError internalError(const base::Error& error);

}  // namespace local

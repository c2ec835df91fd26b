/*
 * Checks client requests for jobs, uploaded files and access grants, and passes valid ones on to
 * the store or the runner, reporting each refusal as a ServiceError. The helpers checkScript,
 * checkWorkspaceId and internalError are shared with the cron operations. Store failures become
 * Internal, while a runner that cannot take a job gives Unavailable. Checks run in a fixed order,
 * so a request with several faults is refused for the first one found.
 */
#include "local/service/job_service.hpp"

#include <algorithm>

#include "base/random.hpp"
#include "local/model/ids.hpp"

namespace local {

using Kind = ServiceError::Kind;

// Only the error's message is kept; the Internal kind marks the failure as the service's, not the
// request's.
ServiceError internalError(const base::Error& error) { return {Kind::Internal, error.message()}; }

ServiceResult<void> checkScript(const std::string& script) {
  if (script.empty()) return refuse(Kind::Invalid, "script is required");
  // Checked before the size, so a NUL is reported even in an oversize script.
  if (script.find('\0') != std::string::npos) {
    return refuse(Kind::Invalid, "script must not contain NUL bytes");
  }
  if (script.size() > kMaxScriptBytes) {
    return refuse(Kind::TooLarge, "script is larger than " + std::to_string(kMaxScriptBytes) +
                                      " bytes (" + std::to_string(script.size()) + ")");
  }
  return {};
}

ServiceResult<void> checkWorkspaceId(const std::string& id, const char* member) {
  // An empty id is accepted and stands for no workspace.
  if (id.empty() || validWorkspaceId(id)) return {};
  return refuse(Kind::Invalid,
                std::string("invalid ") + member + " \"" + id +
                    "\": use 1 to 128 letters, digits, '.', '_' or '-', starting with a letter or "
                    "digit");
}

ServiceResult<std::string> JobService::create(const CreateJobRequest& request) {
  if (auto checked = checkScript(request.script); !checked) return std::unexpected(checked.error());
  if (request.type != "inline") {
    return refuse(Kind::Invalid,
                  "unsupported job type \"" + request.type + "\": only \"inline\" jobs run here");
  }
  if (request.timeoutSeconds < 1)
    return refuse(Kind::Invalid, "timeout_seconds must be at least 1");
  if (request.timeoutSeconds > kMaxTimeoutSeconds) {
    return refuse(Kind::Invalid, "timeout_seconds must be at most " +
                                     std::to_string(kMaxTimeoutSeconds) + " (30 days)");
  }
  if (auto checked = checkWorkspaceId(request.workspaceId, "workspace_id"); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = checkWorkspaceId(request.baseWorkspaceId, "base_workspace_id"); !checked) {
    return std::unexpected(checked.error());
  }
  // Only the base must already exist; a workspace id that names nothing yet is allowed.
  if (!request.baseWorkspaceId.empty() && !store_.workspaceExists(request.baseWorkspaceId)) {
    return refuse(Kind::NotFound,
                  "base workspace \"" + request.baseWorkspaceId + "\" does not exist");
  }
  // Each file id must name a stored upload; an unknown one makes the request Invalid rather than
  // NotFound.
  for (const auto& fileId : request.fileIds) {
    auto file = store_.file(fileId);
    if (!file) return std::unexpected(internalError(file.error()));
    if (!*file) return refuse(Kind::Invalid, "unknown file_id \"" + fileId + "\"");
  }
  JobRequest job;
  job.script = request.script;
  job.persistent = request.persistent;
  job.timeoutSeconds = request.timeoutSeconds;
  job.workspaceId = request.workspaceId;
  job.baseWorkspaceId = request.baseWorkspaceId;
  job.fileIds = request.fileIds;
  job.startupCommand = request.startupCommand;
  auto id = runner_.submit(job);
  // Any refusal by the runner is reported as Unavailable with the runner's message.
  if (!id) return refuse(Kind::Unavailable, id.error().message());
  return std::move(*id);
}

ServiceResult<std::vector<JobRecord>> JobService::list(std::int64_t limit) {
  // Zero or a negative limit means the default, and anything above kLargestListLimit is cut down
  // to it.
  if (limit <= 0) limit = kDefaultListLimit;
  auto jobs = store_.listJobs(std::min(limit, kLargestListLimit));
  if (!jobs) return std::unexpected(internalError(jobs.error()));
  return std::move(*jobs);
}

ServiceResult<JobRecord> JobService::job(const std::string& id) {
  auto found = store_.job(id);
  if (!found) return std::unexpected(internalError(found.error()));
  if (!*found) return refuse(Kind::NotFound, "job \"" + id + "\" not found");
  return std::move(**found);
}

ServiceResult<std::vector<LogRecord>> JobService::logs(const std::string& id) {
  // Looking the job up first makes an unknown id a NotFound instead of an empty list of logs.
  if (auto found = job(id); !found) return std::unexpected(found.error());
  auto entries = store_.logs(id);
  if (!entries) return std::unexpected(internalError(entries.error()));
  return std::move(*entries);
}

ServiceResult<void> JobService::setStartupCommand(const std::string& id,
                                                  const std::string& command) {
  auto saved = store_.setStartupCommand(id, command);
  if (!saved) return std::unexpected(internalError(saved.error()));
  // A false result means no job has that id.
  if (!*saved) return refuse(Kind::NotFound, "job \"" + id + "\" not found");
  return {};
}

ServiceResult<AccessGrant> JobService::grantAccess(const std::string& id, std::int64_t port) {
  auto found = job(id);
  if (!found) return std::unexpected(found.error());
  // The job must exist before the port is checked, so a bad id with a bad port reports NotFound.
  if (port < 1 || port > 65535) return refuse(Kind::Invalid, "port must be between 1 and 65535");
  if (!runner_.running(id)) {
    return refuse(Kind::Conflict, "job \"" + id + "\" is not running (status \"" +
                                      std::string(statusText(found->status)) + "\")");
  }
  AccessGrant grant;
  grant.port = port;
  // Port 22 goes through the runner's SSH grant instead of a URL; this path stores nothing and
  // gives no subdomain.
  if (port == 22) {
    auto ssh = runner_.grantSsh(id);
    if (!ssh) return refuse(Kind::Conflict, ssh.error().message());
    grant.ssh = true;
    grant.sshGrant = std::move(*ssh);
    return grant;
  }
  // A job keeps one subdomain: a later grant for another port reuses it, and only a job without
  // one draws a fresh random hex name.
  grant.subdomain = found->subdomain;
  if (grant.subdomain.empty()) {
    auto fresh = base::randomHex(6);
    if (!fresh) return std::unexpected(internalError(fresh.error()));
    grant.subdomain = std::move(*fresh);
  }
  // Nothing is saved until a name was obtained, so a failed random draw leaves the job unchanged.
  if (auto saved = store_.setUrlAccess(id, grant.subdomain, port); !saved) {
    return std::unexpected(internalError(saved.error()));
  }
  return grant;
}

ServiceResult<void> JobService::checkUploadName(const std::string& name) {
  if (validFileName(name)) return {};
  return refuse(Kind::Invalid, "invalid file name \"" + name + "\": it must be one path component");
}

ServiceResult<void> JobService::recordUpload(const FileRecord& file) {
  if (auto saved = store_.insertFile(file); !saved) {
    return std::unexpected(internalError(saved.error()));
  }
  return {};
}

}  // namespace local

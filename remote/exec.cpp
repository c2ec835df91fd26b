#include "remote/exec.hpp"

#include <chrono>

#include "api/endpoints.hpp"
#include "api/token.hpp"
#include "base/output.hpp"
#include "jobs/status_poll.hpp"
#include "jobs/submit.hpp"
#include "remote/ssh_transport.hpp"

namespace remote {
namespace {

constexpr std::chrono::seconds kReadinessPause{1};

// The lookup for exec and ssh: a job whose fetched status is "running", or
// none. A failed lookup is shown only in verbose mode and counts as none.
std::optional<api::Job> runningJobOf(api::Client& client, const std::string& workspace) {
  auto found = findRunningJob(client, workspace);
  if (!found) {
    if (client.settings().verbose) {
      base::printErr("Warning: failed to check for running jobs: " + found.error().message() +
                     "\n");
    }
    return std::nullopt;
  }
  if (!*found || (*found)->Status != "running") return std::nullopt;
  base::printOut("📡 Found running VM for workspace '" + workspace +
                 "' (job: " + (*found)->RequestID + ")\n");
  return std::move(*found);
}

// Starts the persistent VM of an interactive session; gives its job.
base::Result<std::string> startSessionVM(api::Client& client, const std::string& workspace) {
  base::printOut("🔄 Starting VM with workspace '" + workspace + "'...\n");
  api::NewJob session;
  session.script = kSessionScript;
  session.timeoutSeconds = kSessionTimeout;
  session.persistent = true;
  session.workspaceID = workspace;  // sent even when empty
  return jobs::submitJob(client, session);
}

// Polls the job until it runs, at most kReadinessTries times; goes on
// silently when it never does. Fails only on a status answer that will not
// change (a revoked token, a job the service does not know for too long).
base::Result<void> waitUntilRunning(api::Client& client, const std::string& jobID,
                                    jobs::Clock& clock) {
  jobs::JobStatusPoll poll(client, jobID, clock);
  for (int attempt = 0; attempt < kReadinessTries; ++attempt) {
    auto job = poll.fetch();
    if (!job && job.error().kind == api::RequestError::Kind::Refused) {
      return base::fail(std::move(job.error().error));
    }
    if (job && *job && (*job)->Status == "running") return {};
    clock.sleepFor(kReadinessPause);
  }
  return {};
}

}  // namespace

base::Result<std::optional<api::Job>> findRunningJob(api::Client& client,
                                                     const std::string& workspace) {
  if (auto token = api::requireToken(client.settings(), api::kTokenRequiredForLookup); !token) {
    return base::fail(std::move(token.error()));
  }
  auto listed = api::listJobSummaries(client, kLookupPageSize);
  if (!listed) return base::fail(listed.error().worded());
  for (const api::JobSummary& summary : *listed) {
    if (summary.WorkspaceID != workspace) continue;
    if (summary.Status != "running" && summary.Status != "pending") continue;
    auto job = api::getJobStatus(client, summary.RequestID);
    if (job) return std::optional<api::Job>(std::move(*job));
  }
  return std::optional<api::Job>();
}

base::Result<int> execInWorkspace(api::Client& client, const std::string& workspace,
                                  const std::string& command, std::int64_t timeout,
                                  Launcher& launcher, jobs::Clock& clock) {
  if (const auto job = runningJobOf(client, workspace)) {
    return execViaSSH(client, job->RequestID, command, launcher);
  }
  jobs::RunRequest request;
  request.script = command;
  request.workspace = workspace;
  request.timeout = timeout;
  return jobs::runJob(client, std::move(request), clock);
}

base::Result<void> sshToVM(api::Client& client, const std::string& workspace, Launcher& launcher,
                           jobs::Clock& clock) {
  if (auto token = api::requireToken(client.settings()); !token) return token;
  std::string jobID;
  if (const auto job = runningJobOf(client, workspace)) {
    jobID = job->RequestID;
  } else {
    auto started = startSessionVM(client, workspace);
    if (!started) return base::fail(started.error());
    jobID = std::move(*started);
    base::printOut("📦 Job: " + jobID + "\n");
    base::printOut("⏳ Waiting for VM to be ready...\n");
    if (auto ready = waitUntilRunning(client, jobID, clock); !ready) return ready;
  }
  return connectViaSSH(client, jobID, workspace, launcher);
}

}  // namespace remote

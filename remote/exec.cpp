#include "remote/exec.hpp"

#include <chrono>

#include "api/job_status.hpp"
#include "api/json_writer.hpp"
#include "base/output.hpp"
#include "jobs/submit.hpp"
#include "remote/ssh_transport.hpp"

namespace remote {
namespace {

constexpr std::int64_t kUrlPort = 8080;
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
  api::JsonObject body;
  body.set("script", kSessionScript)
      .set("type", "inline")
      .set("workspace_id", workspace)
      .set("timeout_seconds", kSessionTimeout)
      .set("persistent", true);
  auto response = client.send("POST", "/api/v1/vorn-jobs", body.write(), "application/json");
  if (!response) {
    if (response.error().kind == api::RequestError::Kind::Build)
      return base::fail(response.error().error);
    return base::fail(base::wrapError("failed to connect to API", response.error().error));
  }
  if (response->status != 200 && response->status != 202) {
    return base::fail("API error (" + std::to_string(response->status) + "): " + response->body);
  }
  return api::requestIdOf(response->body);
}

// Polls the job until it runs, at most kReadinessTries times; goes on
// silently when it never does.
void waitUntilRunning(api::Client& client, const std::string& jobID, jobs::Clock& clock) {
  for (int attempt = 0; attempt < kReadinessTries; ++attempt) {
    const auto job = api::getJobStatus(client, jobID);
    if (job && job->Status == "running") return;
    clock.sleepFor(kReadinessPause);
  }
}

}  // namespace

base::Result<std::optional<api::Job>> findRunningJob(api::Client& client,
                                                     const std::string& workspace) {
  if (client.settings().apiToken.empty()) return base::fail("API token required");
  auto response =
      client.send("GET", "/api/v1/vorn-jobs?page_size=" + std::to_string(kLookupPageSize));
  if (!response) return base::fail(api::errorOf(response.error()));
  for (const api::JobSummary& listed : api::decodeJobSummaries(response->body)) {
    if (listed.WorkspaceID != workspace) continue;
    if (listed.Status != "running" && listed.Status != "pending") continue;
    auto job = api::getJobStatus(client, listed.RequestID);
    if (job) return std::optional<api::Job>(std::move(*job));
  }
  return std::optional<api::Job>();
}

base::Result<void> execInWorkspace(api::Client& client, const std::string& workspace,
                                   const std::string& command, std::int64_t timeout,
                                   Launcher& launcher, jobs::Clock& clock) {
  if (const auto job = runningJobOf(client, workspace)) {
    return execViaSSH(client, job->RequestID, command, launcher);
  }
  return jobs::runJob(client, command, workspace, timeout, /*wait=*/true, /*persistent=*/false,
                      /*ephemeral=*/false, /*startupCommand=*/"", /*enableURL=*/false, kUrlPort,
                      clock);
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
    waitUntilRunning(client, jobID, clock);
  }
  return connectViaSSH(client, jobID, workspace, launcher);
}

}  // namespace remote

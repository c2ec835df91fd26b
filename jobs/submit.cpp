/*
 * Checks the `vorn run` option combinations, uploads files and builds an api::NewJob from a
 * RunRequest. It then submits the job and prints the start report. After that it either returns 0
 * or hands over to waitForCompletion for the job's own exit status. runJob reuses the same path
 * with the base workspace and files cleared.
 */
#include "jobs/submit.hpp"

#include <vector>

#include "api/token.hpp"
#include "base/output.hpp"
#include "jobs/upload.hpp"
#include "jobs/wait.hpp"

namespace jobs {

// The ephemeral conflicts are checked before --url. For example, --ephemeral --persistent --url
// reports the ephemeral/persistent conflict.
base::Result<void> checkRunOptions(const RunRequest& request) {
  if (request.ephemeral && !request.workspace.empty()) {
    return base::fail(
        "cannot use --ephemeral with --workspace; ephemeral VMs have no persistent storage");
  }
  if (request.ephemeral && request.persistent) {
    return base::fail(
        "cannot use --ephemeral with --persistent; ephemeral VMs are destroyed after execution");
  }
  if (request.ephemeral && !request.baseWorkspace.empty()) {
    return base::fail(
        "cannot use --ephemeral with --base; ephemeral VMs have no workspace support");
  }
  if (request.enableURL && !request.persistent) {
    return base::fail(
        "--url requires --persistent (-p); URL access only works with persistent VMs");
  }
  return {};
}

std::string automaticWorkspaceName(std::int64_t unixSeconds) {
  return "vorn-" + std::to_string(unixSeconds);
}

base::Result<std::string> submitJob(api::Client& client, const api::NewJob& job) {
  auto created = api::createJob(client, job);
  if (!created) return base::fail(created.error().worded("failed to connect to API"));
  return std::move(*created);
}

base::Result<int> runJobWithFiles(api::Client& client, const RunRequest& request, Clock& clock) {
  // The token's failure is re-wrapped because it is a Result<void>, while this function gives a
  // Result<int>.
  if (auto token = api::requireToken(client.settings()); !token) {
    return base::fail(std::move(token.error()));
  }

  std::vector<std::string> fileIDs;
  // Files upload one at a time in the order given. The first failure stops the run before any job
  // is created; earlier uploads are not undone here.
  for (const std::string& path : request.files) {
    base::printOut("📤 Uploading " + path + "...\n");
    auto uploaded = uploadFileToAPI(client, path, clock);
    if (!uploaded) return base::fail(base::wrapError("failed to upload " + path, uploaded.error()));
    base::printOut("✅ Uploaded: " + path + " (" + *uploaded + ")\n");
    fileIDs.push_back(std::move(*uploaded));
  }

  // Made here, after the uploads, so the name tells when the job was created.
  std::string workspace = request.workspace;
  // A name is generated only when no workspace, no --ephemeral and no --base were given. For
  // example, Unix time 1234 gives "vorn-1234".
  if (workspace.empty() && !request.ephemeral && request.baseWorkspace.empty()) {
    workspace = automaticWorkspaceName(clock.nowSeconds());
  }

  api::NewJob job;
  job.script = request.script;
  job.timeoutSeconds = request.timeout;
  job.persistent = request.persistent;
  // This function sends no workspace for ephemeral runs itself, whatever checkRunOptions allowed.
  if (!request.ephemeral && !workspace.empty()) job.workspaceID = workspace;
  job.baseWorkspaceID = request.baseWorkspace;
  job.startupCommand = request.startupCommand;
  job.fileIDs = fileIDs;
  auto jobID = submitJob(client, job);
  if (!jobID) return base::fail(std::move(jobID.error()));

  std::string report = "🚀 Job started: " + *jobID + "\n";
  // In ephemeral mode the mode line replaces the workspace line.
  if (request.ephemeral) {
    report += "⚡ Mode: ephemeral (no S3 sync)\n";
  } else if (!workspace.empty()) {
    report += "📁 Workspace: " + workspace + "\n";
  }
  if (!request.baseWorkspace.empty()) {
    report += "📦 Base workspace: " + request.baseWorkspace + " (read-only)\n";
  }
  if (!fileIDs.empty()) report += "📎 Files: " + std::to_string(fileIDs.size()) + " uploaded\n";
  if (request.persistent) {
    report += "🔄 Persistent: VM will stay alive for URL access\n";
    if (!request.startupCommand.empty()) {
      report += "🌅 Startup command: " + request.startupCommand + "\n";
    }
  }
  base::printOut(report);

  if (!request.wait) {
    base::printOut("\nUse 'vorn logs " + *jobID + "' to view output\n");
    // Without --wait, the run ends with 0 regardless of how the job ends.
    return 0;
  }
  base::printOut("⏳ Running...\n\n");
  return waitForCompletion(client, *jobID, request.persistent, request.enableURL, request.urlPort,
                           clock);
}

base::Result<int> runJob(api::Client& client, RunRequest request, Clock& clock) {
  // `request` is a copy, so the caller's files and base workspace are untouched.
  request.baseWorkspace.clear();
  request.files.clear();
  return runJobWithFiles(client, request, clock);
}

}  // namespace jobs

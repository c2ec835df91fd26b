#include "jobs/submit.hpp"

#include <vector>

#include "api/job_status.hpp"
#include "api/json_writer.hpp"
#include "api/records.hpp"
#include "base/output.hpp"
#include "jobs/upload.hpp"
#include "jobs/wait.hpp"

namespace jobs {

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

base::Result<void> runJobWithFiles(api::Client& client, const RunRequest& request, Clock& clock) {
  if (auto token = api::requireToken(client.settings()); !token) return token;

  std::vector<std::string> fileIDs;
  for (const std::string& path : request.files) {
    base::printOut("📤 Uploading " + path + "...\n");
    auto uploaded = uploadFileToAPI(client, path, clock);
    if (!uploaded) return base::fail(base::wrapError("failed to upload " + path, uploaded.error()));
    base::printOut("✅ Uploaded: " + path + " (" + *uploaded + ")\n");
    fileIDs.push_back(std::move(*uploaded));
  }

  // Made here, after the uploads, so the name tells when the job was created.
  std::string workspace = request.workspace;
  if (workspace.empty() && !request.ephemeral && request.baseWorkspace.empty()) {
    workspace = automaticWorkspaceName(clock.nowSeconds());
  }

  api::JsonObject body;
  body.set("script", request.script)
      .set("type", std::string("inline"))
      .set("timeout_seconds", request.timeout)
      .set("persistent", request.persistent);
  if (!request.ephemeral && !workspace.empty()) body.set("workspace_id", workspace);
  if (!request.baseWorkspace.empty()) body.set("base_workspace_id", request.baseWorkspace);
  if (!request.startupCommand.empty()) body.set("startup_command", request.startupCommand);
  if (!fileIDs.empty()) body.set("file_ids", fileIDs);

  auto response = client.send("POST", "/api/v1/vorn-jobs", body.write(), "application/json");
  if (!response) {
    if (response.error().kind == api::RequestError::Kind::Build) {
      return base::fail(response.error().error);
    }
    return base::fail(base::wrapError("failed to connect to API", response.error().error));
  }
  if (response->status != 200 && response->status != 202) {
    return base::fail("API error (" + std::to_string(response->status) + "): " + response->body);
  }
  auto jobID = api::requestIdOf(response->body);
  if (!jobID) return base::fail(jobID.error());

  std::string report = "🚀 Job started: " + *jobID + "\n";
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
    return {};
  }
  base::printOut("⏳ Running...\n\n");
  return waitForCompletion(client, *jobID, request.persistent, request.enableURL, request.urlPort,
                           clock);
}

base::Result<void> runJob(api::Client& client, const std::string& script,
                          const std::string& workspace, std::int64_t timeout, bool wait,
                          bool persistent, bool ephemeral, const std::string& startupCommand,
                          bool enableURL, std::int64_t urlPort, Clock& clock) {
  RunRequest request;
  request.script = script;
  request.workspace = workspace;
  request.timeout = timeout;
  request.wait = wait;
  request.persistent = persistent;
  request.ephemeral = ephemeral;
  request.startupCommand = startupCommand;
  request.enableURL = enableURL;
  request.urlPort = urlPort;
  return runJobWithFiles(client, request, clock);
}

}  // namespace jobs

#include "jobs/url_access.hpp"

#include "api/job_status.hpp"
#include "api/json_writer.hpp"
#include "api/records.hpp"
#include "base/output.hpp"
#include "jobs/wait.hpp"

namespace jobs {

base::Result<void> enableURL(api::Client& client, const std::string& jobID, std::int64_t port,
                             const std::string& startupCommand) {
  if (client.settings().apiToken.empty()) {
    return base::fail("API token required. Set VORN_TOKEN or use --token");
  }
  const std::string jobPath = "/api/v1/vorn-jobs/" + api::escapePathSegment(jobID);

  if (!startupCommand.empty()) {
    base::printOut("🌅 Setting startup command: " + startupCommand + "\n");
    api::JsonObject update;
    update.set("startup_command", startupCommand);
    auto response = client.send("PATCH", jobPath, update.write(), "application/json");
    if (!response) {
      if (response.error().kind == api::RequestError::Kind::Build) {
        return base::fail(response.error().error);
      }
      return base::fail(base::wrapError("failed to set startup command", response.error().error));
    }
    if (response->status != 200) {
      return base::fail("failed to set startup command: " + response->body);
    }
  }

  base::printOut("🔗 Enabling URL access on port " + std::to_string(port) + "...\n");
  api::JsonObject access;
  access.set("port", port);
  auto response = client.send("POST", jobPath + "/access", access.write(), "application/json");
  if (!response) {
    if (response.error().kind == api::RequestError::Kind::Build) {
      return base::fail(response.error().error);
    }
    return base::fail(base::wrapError("failed to enable access", response.error().error));
  }
  if (response->status != 200) return base::fail("failed to enable access: " + response->body);
  const api::AccessResponse granted = api::decodeAccessResponse(response->body);

  auto job = api::getJobStatus(client, jobID);
  if (!job) return base::fail(base::wrapError("failed to get job status", job.error()));
  if (job->Subdomain.empty()) return base::fail("no subdomain assigned to job");

  std::string report = "\n✅ URL access enabled!\n\n";
  report += "🌐 URL: " + publicURL(job->Subdomain) + "\n";
  report += "📡 Port: " + std::to_string(port) + "\n";
  report += "🔄 Access Type: " + granted.AccessType + "\n";
  if (!startupCommand.empty()) report += "🌅 Wake Command: " + startupCommand + "\n";
  report += "\nThe VM will auto-wake when the URL is accessed after sleeping.\n";
  base::printOut(report);
  return {};
}

}  // namespace jobs

#include "api/job_status.hpp"

namespace api {

base::Result<void> requireToken(const Settings& settings) {
  if (settings.apiToken.empty()) {
    return base::fail("API token required. Set VORN_API_TOKEN or use --token");
  }
  return {};
}

base::Result<Job> getJobStatus(Client& client, const std::string& jobID) {
  auto response = client.send("GET", "/api/v1/vorn-jobs/" + escapePathSegment(jobID) + "/status");
  if (!response) return base::fail(errorOf(response.error()));
  return decodeJob(response->body);
}

}  // namespace api

/*
 * Checks that a token is set, reads the job identifier out of a create-job answer, and fetches one
 * job's record over the client.
 */
#include "api/job_status.hpp"

namespace api {

base::Result<void> requireToken(const Settings& settings) {
  if (settings.apiToken.empty()) {
    return base::fail("API token required. Set VORN_API_TOKEN or use --token");
  }
  return {};
}

// The job identifier of a create-job answer: its "request_id" text.
base::Result<std::string> requestIdOf(std::string_view body) {
  // The checks run in order (not an object, no key, not a string), so {"request_id": 7} fails with
  // the third message.
  const auto answer = decodeObject(body);
  if (!answer) return base::fail("invalid API response: not a JSON object");
  const auto found = answer->find("request_id");
  if (found == answer->end()) return base::fail("invalid API response: missing request_id");
  if (found->second.type != JsonMember::Type::String) {
    return base::fail("invalid API response: request_id is not a string");
  }
  return found->second.text;
}

base::Result<Job> getJobStatus(Client& client, const std::string& jobID) {
  auto response = client.send("GET", "/api/v1/vorn-jobs/" + escapePathSegment(jobID) + "/status");
  if (!response) return base::fail(errorOf(response.error()));
  // The status is not looked at: the body of an error answer goes to decodeJob like that of a
  // success.
  return decodeJob(response->body);
}

}  // namespace api

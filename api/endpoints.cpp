/*
 * Wraps each job-service endpoint in one function on top of Client. Each function builds the path
 * and any JSON body, sends them, checks the status with accepted where the endpoint does so, and
 * decodes the body. Errors from Client pass through unchanged. A status outside the accepted set
 * becomes Refused through refusal(). A create-job or upload answer that cannot be used becomes
 * Invalid, with status 0.
 */
#include "api/endpoints.hpp"

#include <algorithm>
#include <initializer_list>

#include "api/json_writer.hpp"

namespace api {
namespace {

// Job and cron identifiers are appended to these paths only after escapePathSegment, so each one
// stays a single path segment.
constexpr char kJobsPath[] = "/api/v1/vorn-jobs";
constexpr char kFilesPath[] = "/api/v1/vorn-files";
constexpr char kCronPath[] = "/api/v1/vorn-cron";
// The Content-Type sent with every JSON body.
constexpr char kJson[] = "application/json";
// The SSH access body: always these 12 bytes, one blank after the colon.
constexpr char kSshAccessBody[] = "{\"port\": 22}";

std::string jobPath(const std::string& jobID) {
  return std::string(kJobsPath) + "/" + escapePathSegment(jobID);
}

std::string cronPath(const std::string& id) {
  return std::string(kCronPath) + "/" + escapePathSegment(id);
}

// The answer when its status is one of `codes` (empty: any 2xx); Refused
// otherwise. A request that got no answer passes its error on.
RequestResult<HttpResponse> accepted(RequestResult<HttpResponse> response,
                                     std::initializer_list<long> codes = {}) {
  // A request that got no answer, or could not be built, keeps its own error.
  if (!response) return response;
  const long status = response->status;
  // For example, 204 passes when `codes` is empty, but createJob's {200, 202} refuses 201.
  const bool ok = codes.size() == 0 ? status >= 200 && status <= 299
                                    : std::find(codes.begin(), codes.end(), status) != codes.end();
  // The Refused error carries the status and the body.
  if (!ok) return std::unexpected(refusal(*response));
  return response;
}

RequestError invalid(base::Error error) {
  return RequestError{RequestError::Kind::Invalid, std::move(error), 0, {}};
}

// The job identifier of a create-job answer: its "request_id" text.
base::Result<std::string> requestIdOf(std::string_view body) {
  // An answer that does not decode as an object gets its own text, apart from a missing or
  // mistyped request_id.
  const auto answer = decodeObject(body);
  if (!answer) return base::fail("invalid API response: not a JSON object");
  const auto found = answer->find("request_id");
  if (found == answer->end()) return base::fail("invalid API response: missing request_id");
  // For example, "request_id": 42 fails here rather than being turned into text.
  if (found->second.type != JsonMember::Type::String) {
    return base::fail("invalid API response: request_id is not a string");
  }
  return found->second.text;
}

}  // namespace

// script, type, timeout_seconds and persistent are always sent, with type fixed to "inline"; the
// other fields are sent only when set.
RequestResult<std::string> createJob(Client& client, const NewJob& job) {
  JsonObject body;
  body.set("script", job.script)
      .set("type", "inline")
      .set("timeout_seconds", job.timeoutSeconds)
      .set("persistent", job.persistent);
  // Sent whenever workspaceID holds a value, even an empty one, unlike the fields checked with
  // empty().
  if (job.workspaceID) body.set("workspace_id", *job.workspaceID);
  if (!job.baseWorkspaceID.empty()) body.set("base_workspace_id", job.baseWorkspaceID);
  if (!job.startupCommand.empty()) body.set("startup_command", job.startupCommand);
  if (!job.fileIDs.empty()) body.set("file_ids", job.fileIDs);
  // Only 200 or 202 counts as created.
  auto response = accepted(client.send("POST", kJobsPath, body.write(), kJson), {200, 202});
  if (!response) return std::unexpected(std::move(response.error()));
  auto jobID = requestIdOf(response->body);
  // The answer had an accepted status but no usable identifier; this comes back as Invalid.
  if (!jobID) return std::unexpected(invalid(std::move(jobID.error())));
  return std::move(*jobID);
}

RequestResult<Job> getJobStatus(Client& client, const std::string& jobID) {
  auto response = accepted(client.send("GET", jobPath(jobID) + "/status"));
  if (!response) return std::unexpected(std::move(response.error()));
  return decodeJob(response->body);
}

RequestResult<LogsResponse> getJobLogs(Client& client, const std::string& jobID) {
  auto response = accepted(client.send("GET", jobPath(jobID) + "/logs"));
  if (!response) return std::unexpected(std::move(response.error()));
  return decodeLogs(response->body);
}

RequestResult<JobListResponse> listJobs(Client& client, std::int64_t limit) {
  // For example, a limit of 20 gives "/api/v1/vorn-jobs?limit=20".
  auto response =
      accepted(client.send("GET", std::string(kJobsPath) + "?limit=" + std::to_string(limit)));
  if (!response) return std::unexpected(std::move(response.error()));
  return decodeJobList(response->body);
}

RequestResult<std::vector<JobSummary>> listJobSummaries(Client& client, int pageSize) {
  auto response =
      client.send("GET", std::string(kJobsPath) + "?page_size=" + std::to_string(pageSize));
  if (!response) return std::unexpected(std::move(response.error()));
  return decodeJobSummaries(response->body);
}

RequestResult<AccessResponse> enableURLAccess(Client& client, const std::string& jobID,
                                              std::int64_t port) {
  JsonObject body;
  // The port goes out as a JSON number.
  body.set("port", port);
  auto response =
      accepted(client.send("POST", jobPath(jobID) + "/access", body.write(), kJson), {200});
  if (!response) return std::unexpected(std::move(response.error()));
  return decodeAccessResponse(response->body);
}

RequestResult<AccessResponse> requestSSHAccess(Client& client, const std::string& jobID) {
  // Uses the same endpoint as enableURLAccess but with a fixed body; only 200 is accepted.
  auto response =
      accepted(client.send("POST", jobPath(jobID) + "/access", kSshAccessBody, kJson), {200});
  if (!response) return std::unexpected(std::move(response.error()));
  return decodeAccessResponse(response->body);
}

RequestResult<void> updateJobStartupCommand(Client& client, const std::string& jobID,
                                            const std::string& startupCommand) {
  JsonObject body;
  body.set("startup_command", startupCommand);
  // Goes to the job path itself; the answer's body is not read.
  auto response = accepted(client.send("PATCH", jobPath(jobID), body.write(), kJson), {200});
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

RequestResult<std::string> uploadFile(Client& client, BodySource& body,
                                      const std::string& boundary) {
  // The Content-Type is built from `boundary` as given, and 200 or 201 are accepted.
  auto response = accepted(
      client.sendStream("POST", kFilesPath, body, "multipart/form-data; boundary=" + boundary),
      {200, 201});
  if (!response) return std::unexpected(std::move(response.error()));
  auto decoded = decodeFileUpload(response->body);
  if (!decoded) {
    // The decoder's error is wrapped as "failed to parse response: <cause>" and returned as
    // Invalid.
    return std::unexpected(invalid(base::wrapError("failed to parse response", decoded.error())));
  }
  // Only the file identifier is kept from the decoded answer.
  return std::move(decoded->FileID);
}

RequestResult<std::map<std::string, JsonMember>> createCronJob(Client& client,
                                                               const NewCronJob& job) {
  JsonObject body;
  body.set("name", job.name)
      .set("cron_expression", job.cronExpression)
      .set("script", job.script)
      .set("persistent", job.persistent);
  if (!job.workspaceID.empty()) body.set("workspace_id", job.workspaceID);
  // Accepts 201 or 200.
  auto response = accepted(client.send("POST", kCronPath, body.write(), kJson), {201, 200});
  if (!response) return std::unexpected(std::move(response.error()));
  // A body that is not a JSON object gives an empty map rather than an error.
  return decodeObject(response->body).value_or(std::map<std::string, JsonMember>{});
}

RequestResult<CronListResponse> listCronJobs(Client& client) {
  auto response = accepted(client.send("GET", kCronPath));
  if (!response) return std::unexpected(std::move(response.error()));
  return decodeCronList(response->body);
}

RequestResult<void> deleteCronJob(Client& client, const std::string& id) {
  // Only 200 is accepted, so a 204 answer would come back as Refused.
  auto response = accepted(client.send("DELETE", cronPath(id)), {200});
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

RequestResult<void> setCronJobEnabled(Client& client, const std::string& id, bool enabled) {
  JsonObject body;
  // Sent as a JSON boolean.
  body.set("enabled", enabled);
  auto response = accepted(client.send("PATCH", cronPath(id), body.write(), kJson), {200});
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

}  // namespace api

#pragma once

// The job service's endpoints as typed operations. Each builds its path and
// body and applies the same rules: a request that cannot be built or gets no
// answer fails with that (Build, Transport); an answer whose status is not
// one of the endpoint's success codes fails as Refused with the status and
// the body; a success decodes leniently (api/records.hpp). Callers word the
// failures (RequestError::worded) and never spell a path or a body again.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/records.hpp"

namespace api {

// The members of a create-job request.
struct NewJob {
  std::string script;
  std::int64_t timeoutSeconds = 0;
  bool persistent = false;
  std::optional<std::string> workspaceID;  // sent when set, even when empty
  std::string baseWorkspaceID;             // sent when not empty
  std::string startupCommand;              // sent when not empty
  std::vector<std::string> fileIDs;        // sent when not empty
};

// create-job (200, 202): the new job's identifier, the answer's
// "request_id" text; Invalid "invalid API response: ..." without one.
RequestResult<std::string> createJob(Client& client, const NewJob& job);

// job-status (any 2xx): the job's record.
RequestResult<Job> getJobStatus(Client& client, const std::string& jobID);

// job-logs (any 2xx).
RequestResult<LogsResponse> getJobLogs(Client& client, const std::string& jobID);

// list-jobs with ?limit= (any 2xx); the limit is sent as given, 0 and
// negative values too.
RequestResult<JobListResponse> listJobs(Client& client, std::int64_t limit);

// list-jobs with ?page_size=, the elements read as summaries, whatever the
// status: the running-job lookup only looks for a job to reuse, and an
// error answer reads as an empty list.
RequestResult<std::vector<JobSummary>> listJobSummaries(Client& client, int pageSize);

// job-access (200) for a port of the job's VM on its public URL.
RequestResult<AccessResponse> enableURLAccess(Client& client, const std::string& jobID,
                                              std::int64_t port);

// job-access (200) for the SSH proxy; the body is always the same 12 bytes.
RequestResult<AccessResponse> requestSSHAccess(Client& client, const std::string& jobID);

// update-job (200): sets the command the VM runs when it wakes.
RequestResult<void> updateJobStartupCommand(Client& client, const std::string& jobID,
                                            const std::string& startupCommand);

// upload-file (200, 201): sends the multipart `body` whose boundary is
// `boundary`; gives the file's identifier (empty when the answer has none).
// An answer that does not decode is Invalid: "failed to parse response: ...".
RequestResult<std::string> uploadFile(Client& client, BodySource& body,
                                      const std::string& boundary);

// The members of a create-cron request.
struct NewCronJob {
  std::string name;
  std::string cronExpression;
  std::string script;
  bool persistent = false;
  std::string workspaceID;  // sent when not empty
};

// create-cron (201, 200): the answer read as a plain object (empty when it
// is not one).
RequestResult<std::map<std::string, JsonMember>> createCronJob(Client& client,
                                                               const NewCronJob& job);

// list-cron (any 2xx).
RequestResult<CronListResponse> listCronJobs(Client& client);

// delete-cron (200).
RequestResult<void> deleteCronJob(Client& client, const std::string& id);

// update-cron (200): switches the cron job on or off.
RequestResult<void> setCronJobEnabled(Client& client, const std::string& id, bool enabled);

}  // namespace api

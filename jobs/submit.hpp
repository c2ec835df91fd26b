#pragma once

#include <cstdint>
#include <string>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "base/error.hpp"
#include "jobs/clock.hpp"
#include "jobs/run_request.hpp"

namespace jobs {

// The option combinations `vorn run` refuses, checked in a fixed order
// before anything else; the first that applies is the error.
base::Result<void> checkRunOptions(const RunRequest& request);

// "vorn-" and the Unix time in seconds.
std::string automaticWorkspaceName(std::int64_t unixSeconds);

// Sends a create-job request and gives the new job's identifier. A request
// that cannot be built fails with that error, no answer with "failed to
// connect to API: <cause>", a status other than 200 and 202 with "API error
// (<status>): <body>", an answer without a request_id text with
// "invalid API response: ...".
base::Result<std::string> submitJob(api::Client& client, const api::NewJob& job);

// Uploads the request's files, creates the job, prints the start report and,
// when `wait` is set, follows the job to its end (waitForCompletion). Gives
// the exit status vorn ends with: 0, or the finished job's own.
base::Result<int> runJobWithFiles(api::Client& client, const RunRequest& request,
                                  Clock& clock = systemClock());

// The same submission for exec and ssh, which never have a base workspace
// or files (any in `request` are left out).
base::Result<int> runJob(api::Client& client, RunRequest request, Clock& clock = systemClock());

}  // namespace jobs

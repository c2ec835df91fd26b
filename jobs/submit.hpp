#pragma once

#include <cstdint>
#include <string>

#include "api/client.hpp"
#include "base/error.hpp"
#include "jobs/clock.hpp"
#include "jobs/run_request.hpp"

namespace jobs {

// The option combinations `vorn run` refuses, checked in a fixed order
// before anything else; the first that applies is the error.
base::Result<void> checkRunOptions(const RunRequest& request);

// "vorn-" and the Unix time in seconds.
std::string automaticWorkspaceName(std::int64_t unixSeconds);

// Uploads the request's files, creates the job, prints the start report and,
// when `wait` is set, follows the job to its end (waitForCompletion).
base::Result<void> runJobWithFiles(api::Client& client, const RunRequest& request,
                                   Clock& clock = systemClock());

// The same submission with no base workspace and no files (exec and ssh).
base::Result<void> runJob(api::Client& client, const std::string& script,
                          const std::string& workspace, std::int64_t timeout, bool wait,
                          bool persistent, bool ephemeral, const std::string& startupCommand,
                          bool enableURL, std::int64_t urlPort, Clock& clock = systemClock());

}  // namespace jobs

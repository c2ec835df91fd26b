#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/records.hpp"
#include "base/error.hpp"
#include "jobs/clock.hpp"

namespace jobs {

// The two texts picked from a job's log; each is one log message.
struct JobOutput {
  std::string stdoutText;
  std::string stderrText;
};

// `text` without leading and trailing characters of the Unicode White_Space
// property (as Go's strings.TrimSpace); bytes of invalid UTF-8 are not space.
std::string_view trimWhiteSpace(std::string_view text);

// For each stream, the longest trimmed non-empty message whose source is
// exactly "stdout" or "stderr"; of equally long ones, the first.
JobOutput pickJobOutput(const api::LogsResponse& logs);

// Fetches the job's log and picks its output. Fails when the log cannot be
// fetched (no answer, or a status other than 2xx); a body that does not
// decode gives two empty texts.
base::Result<JobOutput> getJobOutput(api::Client& client, const std::string& jobID);

// The public URL of a job with this subdomain.
std::string publicURL(std::string_view subdomain);

// Follows the job until it is "completed" or "error" (or "running" when
// `persistent`), polling at once and then every 500 ms through answers that
// may still change (JobStatusPoll), then prints its output and outcome.
// Gives the exit status vorn ends with: the job's own code for a "completed"
// job (exitStatusOf), 0 for a running persistent one. An "error" job fails
// with "job failed with exit code %d", the error carrying the job's code as
// its exit status.
base::Result<int> waitForCompletion(api::Client& client, const std::string& jobID, bool persistent,
                                    bool enableURL, std::int64_t urlPort,
                                    Clock& clock = systemClock());

}  // namespace jobs

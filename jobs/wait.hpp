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

// Fetches the job's log and picks its output; two empty texts when the log
// cannot be fetched or decoded.
JobOutput getJobOutput(api::Client& client, const std::string& jobID);

// Asks the service to expose `port` of the job on its public URL.
base::Result<void> enableURLAccess(api::Client& client, const std::string& jobID,
                                   std::int64_t port);

// The public URL of a job with this subdomain.
std::string publicURL(std::string_view subdomain);

// Follows the job until it is "completed" or "error" (or "running" when
// `persistent`), polling at once and then every 500 ms, then prints its
// output and outcome. An "error" job fails with "job failed with exit code %d".
base::Result<void> waitForCompletion(api::Client& client, const std::string& jobID, bool persistent,
                                     bool enableURL, std::int64_t urlPort,
                                     Clock& clock = systemClock());

}  // namespace jobs

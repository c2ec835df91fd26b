#pragma once

#include <cstdint>
#include <string>

#include "api/client.hpp"
#include "base/error.hpp"

namespace inspect {

// `vorn list`: a table of recent jobs. The answer's status is not looked at:
// an error answer gives the header and rule only.
base::Result<void> listJobs(api::Client& client, std::int64_t limit);

// `vorn logs`: one "[source] message" line per log entry.
base::Result<void> showLogs(api::Client& client, const std::string& jobID);

// `vorn status`: the job's record and captured output. Makes no token check.
base::Result<void> showStatus(api::Client& client, const std::string& jobID);

}  // namespace inspect

#pragma once

#include <cstdint>
#include <string>

#include "api/client.hpp"
#include "base/error.hpp"

namespace jobs {

// `vorn url`: optionally sets the job's startup command, asks for access to
// `port` and prints the job's public URL.
base::Result<void> enableURL(api::Client& client, const std::string& jobID, std::int64_t port,
                             const std::string& startupCommand);

}  // namespace jobs

#pragma once

#include <string>

#include "api/client.hpp"
#include "api/records.hpp"
#include "base/error.hpp"

namespace api {

// "API token required. Set VORN_API_TOKEN or use --token" when the token is
// empty.
base::Result<void> requireToken(const Settings& settings);

// Fetches one job's record. Fails only when the request cannot be built or
// gets no answer (that error, unchanged); any status code decodes leniently.
base::Result<Job> getJobStatus(Client& client, const std::string& jobID);

// The job identifier in a create-job answer: its "request_id", which must
// be a JSON string; an error of ours otherwise.
base::Result<std::string> requestIdOf(std::string_view body);

// The error of a request that got no answer, unchanged.
inline base::Error errorOf(const RequestError& failure) { return failure.error; }

}  // namespace api

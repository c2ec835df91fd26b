#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "api/records.hpp"
#include "jobs/clock.hpp"

namespace jobs {

// How a wait treats a status answer other than 2xx.
enum class StatusRetry {
  Busy,      // 5xx, 408, 429: the service is busy; the job may still run
  NotKnown,  // 404: a service may not know a job for a moment after creating it
  Never,     // anything else will not change by asking again
};
StatusRetry retryOf(long status);

// 404 answers in a row are waited through for this long, then the wait fails.
inline constexpr std::chrono::seconds kNotFoundGrace{30};

// Fetches one job's status again and again for a wait (the completion wait of
// `vorn run`, the readiness wait of `vorn ssh`); the caller paces the calls.
class JobStatusPoll {
 public:
  JobStatusPoll(api::Client& client, std::string jobID, Clock& clock);

  // One fetch: the record on a 2xx answer; nullopt on an answer that may
  // still change (busy, or 404 for less than kNotFoundGrace in a row); a
  // Refused error worded "failed to get job status: API error (<status>):
  // <body>" when the answer will not change; the request's own Build or
  // Transport error when it got no answer.
  api::RequestResult<std::optional<api::Job>> fetch();

 private:
  api::Client& client_;
  std::string jobID_;
  Clock& clock_;
  std::optional<std::int64_t> notFoundSince_;  // steady ns of the first 404 in a row
};

// The exit status vorn ends with for a job that ended with `exitCode`: the
// code itself when it is 1-255, 0 for 0 unless `failed` (a job that ended in
// "error" never ends vorn with 0), 1 for anything else.
int exitStatusOf(std::int64_t exitCode, bool failed);

}  // namespace jobs

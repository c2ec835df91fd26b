/*
 * Classifies non-2xx status codes and performs one job-status fetch per call. The poll remembers
 * when an unbroken run of 404s began, so not-found answers are tolerated only within
 * kNotFoundGrace. Any success or other answer resets that run. exitStatusOf maps a job's exit code
 * to vorn's.
 */
#include "jobs/status_poll.hpp"

#include <utility>

#include "api/endpoints.hpp"

namespace jobs {

StatusRetry retryOf(long status) {
  if ((status >= 500 && status <= 599) || status == 408 || status == 429) return StatusRetry::Busy;
  if (status == 404) return StatusRetry::NotKnown;
  return StatusRetry::Never;
}

JobStatusPoll::JobStatusPoll(api::Client& client, std::string jobID, Clock& clock)
    : client_(client), jobID_(std::move(jobID)), clock_(clock) {}

api::RequestResult<std::optional<api::Job>> JobStatusPoll::fetch() {
  auto fetched = api::getJobStatus(client_, jobID_);
  if (fetched) {
    notFoundSince_.reset();
    return std::optional<api::Job>(std::move(*fetched));
  }
  api::RequestError& failure = fetched.error();
  // Build and Transport errors, which got no answer, pass through unwrapped and uncounted.
  if (failure.kind != api::RequestError::Kind::Refused) return std::unexpected(std::move(failure));

  const StatusRetry retry = retryOf(failure.status);
  if (retry == StatusRetry::NotKnown) {
    const std::int64_t now = clock_.steadyNanoseconds();
    if (!notFoundSince_) notFoundSince_ = now;
    const auto grace = std::chrono::duration_cast<std::chrono::nanoseconds>(kNotFoundGrace);
    // Example: first 404 at t, another at t+29 s gives nullopt, but one at t+30 s gives the
    // wrapped error.
    if (now - *notFoundSince_ < grace.count()) return std::optional<api::Job>();
  } else {
    notFoundSince_.reset();
    // A busy answer also ends any run of 404s, so a later 404 starts a fresh grace period.
    if (retry == StatusRetry::Busy) return std::optional<api::Job>();
  }
  failure.error = base::wrapError("failed to get job status", failure.error);
  return std::unexpected(std::move(failure));
}

int exitStatusOf(std::int64_t exitCode, bool failed) {
  // Examples: 7 gives 7; 300 or -1 gives 1; 0 gives 0, or 1 if `failed`.
  if (exitCode >= 1 && exitCode <= 255) return static_cast<int>(exitCode);
  return exitCode == 0 && !failed ? 0 : 1;
}

}  // namespace jobs

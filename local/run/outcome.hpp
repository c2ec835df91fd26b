#pragma once

#include <cstdint>
#include <string>

#include "local/model/records.hpp"
#include "local/run/job_process.hpp"

namespace local {

// A job killed at its time limit reports 124, as timeout(1) does.
inline constexpr std::int64_t kTimedOutExitCode = 124;
// A job that never ran its script to an end has no exit status of its own.
inline constexpr std::int64_t kNoExitCode = -1;

// How a job ended, as its record and its closing log line say it.
struct JobOutcome {
  JobStatus status = JobStatus::Error;
  std::int64_t exitCode = kNoExitCode;
  std::string message;  // the closing log line
};

// The outcome of a job whose process ended as `process` says:
// - the script exited (or was killed by a signal: 128 + N): completed with
//   that code;
// - the time limit: an ordinary job is an error with 124; a persistent job
//   completed (its script's code, or 0 while the script still ran);
// - stopped by the service's shutdown: an error, with the script's code if
//   it had ended, else -1.
JobOutcome outcomeOf(const ProcessOutcome& process, bool persistent, std::int64_t timeoutSeconds);

}  // namespace local

/*
 * Turns the ProcessOutcome of a finished job into the status, exit code and closing log line that
 * its record gets; the process's end, together with whether the job is persistent, picks the case.
 */
#include "local/run/outcome.hpp"

namespace local {

JobOutcome outcomeOf(const ProcessOutcome& process, bool persistent, std::int64_t timeoutSeconds) {
  JobOutcome outcome;
  // With no script end the code starts as kNoExitCode (-1). A Stopped job keeps it, so a shutdown
  // before the shell exited reports -1.
  outcome.exitCode = process.scriptEnded ? process.exitCode : kNoExitCode;
  switch (process.end) {
    case ProcessOutcome::End::Exited:
      outcome.status = JobStatus::Completed;
      outcome.message = "job completed with exit code " + std::to_string(outcome.exitCode);
      break;
    case ProcessOutcome::End::TimedOut:
      if (persistent) {
        outcome.status = JobStatus::Completed;
        // A persistent job whose script still ran at the limit reports 0 rather than -1; one whose
        // script had exited, say with 3, keeps 3.
        if (!process.scriptEnded) outcome.exitCode = 0;
        outcome.message =
            "persistent job ended after its " + std::to_string(timeoutSeconds) + " seconds";
      } else {
        outcome.status = JobStatus::Error;
        outcome.exitCode = kTimedOutExitCode;
        outcome.message =
            "job timed out after " + std::to_string(timeoutSeconds) + " seconds and was killed";
      }
      break;
    case ProcessOutcome::End::Stopped:
      outcome.status = JobStatus::Error;
      outcome.message = "job stopped: the service shut down";
      break;
  }
  return outcome;
}

}  // namespace local

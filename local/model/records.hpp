#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace local {

// Where a job stands. Pending: accepted, waiting for its turn (a free slot,
// its workspace). Running: its script runs (or a persistent job is up).
// Completed: ended with an exit code of its own. Error: failed, timed out,
// stopped, or never ran.
enum class JobStatus { Pending, Running, Completed, Error };

// The text the API and the database use: "pending", "running", "completed",
// "error".
std::string_view statusText(JobStatus status);
// The status a text names; nullopt for any other text.
std::optional<JobStatus> parseJobStatus(std::string_view text);
// Completed or error: the job will not change any more.
inline bool hasEnded(JobStatus status) {
  return status == JobStatus::Completed || status == JobStatus::Error;
}

// The text appended to a job's output stream that was cut:
// "\n[output truncated: only the first N bytes were kept]\n".
std::string truncationMarker(std::size_t limit);

// Times are microseconds since the Unix epoch, UTC.
struct JobRecord {
  std::string id;
  JobStatus status = JobStatus::Pending;
  std::string workspaceId;
  std::string baseWorkspaceId;
  std::string script;
  std::string startupCommand;
  bool persistent = false;
  std::int64_t timeoutSeconds = 0;
  std::vector<std::string> fileIds;
  std::int64_t exitCode = 0;
  std::string stdoutText;
  std::string stderrText;
  std::int64_t createdUs = 0;
  std::int64_t startedUs = 0;
  std::int64_t finishedUs = 0;
  std::string subdomain;     // empty until URL access is given
  std::int64_t urlPort = 0;  // the job's port behind the subdomain
  std::string cronId;        // the scheduled job that started it, if any
};

struct LogRecord {
  std::int64_t timestampUs = 0;
  std::string level;
  std::string source;
  std::string message;
};

struct FileRecord {
  std::string id;
  std::string name;
  std::int64_t size = 0;
  std::int64_t createdUs = 0;
};

struct CronRecord {
  std::string id;
  std::string name;
  std::string expression;
  bool enabled = true;
  std::string workspaceId;
  std::string script;
  bool persistent = false;
  std::int64_t runCount = 0;
  std::int64_t lastRunUs = 0;             // 0: never ran
  std::optional<std::int64_t> nextRunUs;  // none while disabled or when nothing matches
  std::string lastStatus;                 // the status text of the last run that ended
  std::int64_t createdUs = 0;
};

}  // namespace local

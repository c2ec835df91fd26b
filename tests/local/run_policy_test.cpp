// The engine's two policies as pure decisions: which waiting job may start
// (Admission), and how a process's end becomes a job's status (outcomeOf).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "local/run/admission.hpp"
#include "local/run/outcome.hpp"

namespace local {
namespace {

// Takes every job that may start now, in the order Admission gives them.
std::vector<std::string> startable(Admission& admission) {
  // Each call to next() hands out one waiting job and counts it as running, so the loop stops once
  // nothing more may start, either because the limit is reached or because every waiting job is
  // blocked.
  std::vector<std::string> started;
  while (auto next = admission.next()) started.push_back(*next);
  return started;
}

using Started = std::vector<std::string>;

// With a limit of 2 and jobs a to d, a and b start and c and d wait. Ending b frees one slot,
// which goes to c as the oldest waiting job. Ending a and c then leaves d as the only running job.
TEST(Admission, AtMostMaxRunningInArrivalOrder) {
  Admission admission(2);
  for (const char* id : {"a", "b", "c", "d"}) admission.enqueue(id, {});
  EXPECT_EQ(startable(admission), (Started{"a", "b"}));
  EXPECT_EQ(admission.waiting(), 2u);
  admission.finished("b");
  EXPECT_EQ(startable(admission), (Started{"c"}));
  admission.finished("a");
  admission.finished("c");
  EXPECT_EQ(startable(admission), (Started{"d"}));
  EXPECT_EQ(admission.running(), 1u);
}

TEST(Admission, OneJobAtATimeChangesAWorkspace) {
  // In each WorkspaceUse, the first string is the workspace a job changes and the second is a base
  // it reads, empty for none; {} uses neither. Each row checks which jobs start at once and which
  // start after one job ends.
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, WorkspaceUse>> queued;
    Started first;         // started at once
    std::string finishes;  // then this one ends
    Started second;        // and these start
  };
  const std::vector<Row> rows = {
      {"two jobs in one workspace", {{"a", {"w", ""}}, {"b", {"w", ""}}}, {"a"}, "a", {"b"}},
      {"other workspaces go on meanwhile",
       {{"a", {"w", ""}}, {"b", {"w", ""}}, {"c", {"v", ""}}, {"d", {}}},
       {"a", "c", "d"},
       "a",
       {"b"}},
      {"a fork into w waits for w's job",
       {{"a", {"w", ""}}, {"fork", {"w", "golden"}}},
       {"a"},
       "a",
       {"fork"}},
      {"forks of one base read it together",
       {{"f1", {"w1", "golden"}}, {"f2", {"w2", "golden"}}},
       {"f1", "f2"},
       "f1",
       {}},
      {"a job in the base waits for its readers",
       {{"fork", {"w", "golden"}}, {"g", {"golden", ""}}},
       {"fork"},
       "fork",
       {"g"}},
      {"a reader waits for the base's own job",
       {{"g", {"golden", ""}}, {"fork", {"w", "golden"}}},
       {"g"},
       "g",
       {"fork"}},
      // The reader that came first keeps its place: the later job in the
      // base does not overtake it, though the base is free for a moment.
      {"no overtaking of a waiting job",
       {{"a", {"golden", ""}}, {"fork", {"w", "golden"}}, {"b", {"golden", ""}}},
       {"a"},
       "a",
       {"fork"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A limit of 8 is never reached here, so only the workspace rules decide who starts.
    Admission admission(8);
    for (const auto& [id, use] : row.queued) admission.enqueue(id, use);
    EXPECT_EQ(startable(admission), row.first);
    // In the forks-of-one-base row, nothing new starts here because nothing was left waiting.
    admission.finished(row.finishes);
    EXPECT_EQ(startable(admission), row.second);
  }
}

// With a limit of 1, b and c both wait behind a. Cancelling b removes it from the queue, so the
// slot freed by a goes to c.
TEST(Admission, ACancelledJobNeitherStartsNorHoldsItsPlace) {
  Admission admission(1);
  admission.enqueue("a", {"w", ""});
  admission.enqueue("b", {"w", ""});
  admission.enqueue("c", {"w", ""});
  EXPECT_EQ(startable(admission), (Started{"a"}));
  admission.cancel("b");
  EXPECT_FALSE(admission.isWaiting("b"));
  admission.finished("a");
  EXPECT_EQ(startable(admission), (Started{"c"}));
}

TEST(Outcome, FromTheProcessEndToTheJobsStatus) {
  using End = ProcessOutcome::End;
  // end, scriptEnded and exitCode describe the process, persistent is the job's kind, and the last
  // three fields are the expected result.
  struct Row {
    const char* name;
    End end;
    bool scriptEnded;
    int exitCode;
    bool persistent;
    JobStatus status;
    std::int64_t expectedCode;
    std::string message;
  };
  // The rows show that an exit code, even 137, stays Completed with that code. A time limit gives
  // Error with 124 regardless of the script's code. A persistent job at its time limit is
  // Completed with the script's code, or 0 if the script had not ended. A stop is Error, keeping
  // the script's code if it had ended and giving -1 otherwise.
  const std::vector<Row> rows = {
      {"exit 0", End::Exited, true, 0, false, JobStatus::Completed, 0,
       "job completed with exit code 0"},
      {"exit 3", End::Exited, true, 3, false, JobStatus::Completed, 3,
       "job completed with exit code 3"},
      {"killed by a signal", End::Exited, true, 137, false, JobStatus::Completed, 137,
       "job completed with exit code 137"},
      {"time limit", End::TimedOut, false, 0, false, JobStatus::Error, 124,
       "job timed out after 60 seconds and was killed"},
      {"persistent, script still up", End::TimedOut, false, 0, true, JobStatus::Completed, 0,
       "persistent job ended after its 60 seconds"},
      {"persistent, script had ended", End::TimedOut, true, 4, true, JobStatus::Completed, 4,
       "persistent job ended after its 60 seconds"},
      {"stopped while running", End::Stopped, false, 0, false, JobStatus::Error, -1,
       "job stopped: the service shut down"},
      {"stopped after the script", End::Stopped, true, 2, true, JobStatus::Error, 2,
       "job stopped: the service shut down"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessOutcome process;
    process.end = row.end;
    process.scriptEnded = row.scriptEnded;
    process.exitCode = row.exitCode;
    // 60 is the time limit in seconds, which the timeout and persistent messages echo.
    const JobOutcome outcome = outcomeOf(process, row.persistent, 60);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.exitCode, row.expectedCode);
    EXPECT_EQ(outcome.message, row.message);
  }
}

}  // namespace
}  // namespace local

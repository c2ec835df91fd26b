// `vorn list`, `vorn status` and `vorn logs` of jobs that have ended.

#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/local_service.hpp"
#include "tests/support/run_matchers.hpp"

namespace vorn::test {
namespace {

using InspectTest = LocalServiceTest;

// Three jobs ending in different ways: a non-zero exit with output on both streams, a kill on
// timeout, and a silent success.
TEST_F(InspectTest, ShowsEndedJobs) {
  const std::string completed = runJob({"run", "-w", "demo", "echo out; echo err >&2; exit 3"});
  const std::string timedOut =
      runJob({"run", "-w", "slow", "--timeout", "1", "echo partial; sleep 30"});
  const std::string silent = runJob({"run", "exit 0"});
  // Any failed runJob leaves an id unusable, so stop before comparing.
  ASSERT_FALSE(HasFailure());
  // redacted swaps each id for its placeholder, keeping the expected text fixed across runs.
  const std::vector<std::pair<std::string, std::string>> names = {
      {completed, "<completed>"}, {timedOut, "<timed-out>"}, {silent, "<silent>"}};

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Newest first, so the silent job, created last, heads the list; -n 2 keeps only the two newest.
  // The timed-out job shows as error with exit code 124, and the silent one prints no STDOUT or
  // STDERR section.
  const Case cases[] = {
      {{"list"},
       kListHead + "<silent>  completed   vorn-<seconds>       <time>\n"
                   "<timed-out>  error       slow                  <time>\n"
                   "<completed>  completed   demo                  <time>\n"},
      {{"list", "-n", "2"},
       kListHead + "<silent>  completed   vorn-<seconds>       <time>\n"
                   "<timed-out>  error       slow                  <time>\n"},
      {{"status", completed},
       "Job ID:     <completed>\n"
       "Status:     completed\n"
       "Workspace:  demo\n"
       "Exit Code:  3\n"
       "\n--- STDOUT ---\nout\n\n"
       "\n--- STDERR ---\nerr\n\n"},
      {{"logs", completed},
       "[system] job accepted\n"
       "[system] job started\n"
       "[stdout] out\n\n"
       "[stderr] err\n\n"
       "[system] job completed with exit code 3\n"},
      {{"status", timedOut},
       "Job ID:     <timed-out>\n"
       "Status:     error\n"
       "Workspace:  slow\n"
       "Exit Code:  124\n"
       "\n--- STDOUT ---\npartial\n\n"},
      {{"logs", timedOut},
       "[system] job accepted\n"
       "[system] job started\n"
       "[stdout] partial\n\n"
       "[system] job timed out after 1 seconds and was killed\n"},
      {{"status", silent},
       "Job ID:     <silent>\n"
       "Status:     completed\n"
       "Workspace:  vorn-<seconds>\n"
       "Exit Code:  0\n"},
      {{"logs", silent},
       "[system] job accepted\n"
       "[system] job started\n"
       "[system] job completed with exit code 0\n"},
  };
  // Each command's stdout is redacted before the exact match; stderr must be empty and the exit
  // code 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    RunResult result = vorn(c.args);
    result.out = redacted(result.out, names);
    EXPECT_TRUE(ranAs(result, 0, c.out, ""));
  }
}

TEST_F(InspectTest, ListsTheNewestJobsFirstUpToTheLimit) {
  std::vector<std::pair<std::string, std::string>> names;
  for (int i = 1; i <= 12; ++i) {
    // --wait=false returns the id at once, so the twelve jobs may still be pending or running.
    const std::string id = runJob({"run", "--wait=false", "-w", "w" + std::to_string(i), "true"});
    ASSERT_FALSE(id.empty());
    names.emplace_back(id, "<job" + std::to_string(i) + ">");
  }
  // Jobs still running show as such: wait until all have ended.
  ASSERT_TRUE(pollUntil([&] {
    const RunResult result = vorn({"list", "-n", "12"});
    return result.out.find("running") == std::string::npos &&
           result.out.find("pending") == std::string::npos;
  }));
  std::string rows;
  // The plain list shows the ten newest, job12 down to job3; the workspace is padded to 22
  // columns, so w12 gets 19 spaces and w9 gets 20.
  for (int i = 12; i >= 3; --i) {
    const std::string ws = "w" + std::to_string(i);
    rows += "<job" + std::to_string(i) + ">  completed   " + ws + std::string(22 - ws.size(), ' ') +
            "<time>\n";
  }
  RunResult result = vorn({"list"});
  result.out = redacted(result.out, names);
  EXPECT_TRUE(ranAs(result, 0, kListHead + rows, ""));
}

}  // namespace
}  // namespace vorn::test

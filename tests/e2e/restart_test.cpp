// A restart of vorn-local on the same state folder keeps jobs, logs,
// workspaces and cron jobs; a job that ran when the service went away has
// ended in "error".

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/local_service.hpp"
#include "tests/support/run_matchers.hpp"

namespace vorn::test {
namespace {

class RestartTest : public LocalServiceTest {
 protected:
  // Pins the service clock's starting instant, so the next cron run listed after a restart can be
  // predicted. The last test changes this value between its stop and its second start.
  ServiceOptions serviceOptions() const override {
    ServiceOptions options;
    options.clockStart = "2030-01-01T00:00:10Z";
    return options;
  }

  // When the record has no "status" member, the whole record is returned instead, so a failed
  // comparison prints what the service really answered.
  std::string jobStatus(const std::string& id) const {
    const std::string record = jobRecord(id);
    return jsonMember(record, "status").value_or(record);
  }

  // Starts `sleep` without waiting (in workspace "sl" unless `where` says
  // otherwise) and returns the job's id once the service runs it.
  std::string startSleeper(const std::string& seconds,
                           const std::vector<std::string>& where = {"-w", "sl"}) const {
    std::vector<std::string> args = {"run", "--wait=false"};
    args.insert(args.end(), where.begin(), where.end());
    args.push_back("sleep " + seconds);
    // With --wait=false the client returns as soon as the job is accepted. The poll below then
    // waits for "running" and prints the last status it saw if the limit passes. A failed EXPECT
    // cannot end the test, so callers check HasFailure() afterwards.
    const std::string id = runJob(args);
    std::string status;
    EXPECT_TRUE(pollUntil([&] {
      status = jobStatus(id);
      return status == "running";
    })) << status;
    return id;
  }

  // What the service prints from its start to its stop.
  std::string serviceReport(const std::string& marked) const {
    // `marked` goes where the service reports jobs it marked after an unclean stop. Tests pass ""
    // after a clean stop, so nothing is inserted there.
    const std::string dir = service_->stateDir().string();
    return "vorn-local serves the job API on " + service_->url() + "\nState: " + dir +
           "\nSSH: not available (the service was started with --no-ssh)\n"
           "Sandbox: none, jobs run on the host as the service's user (started with "
           "--no-sandbox)\n" +
           marked +
           "\nPoint vorn at it:\n  export VORN_API_URL=" + service_->url() +
           "\n  export VORN_TOKEN=\"$(cat '" + dir + "/token')\"\nvorn-local: stopping\n";
  }
};

TEST_F(RestartTest, KeepsJobsWorkspacesAndCronJobs) {
  const std::string kept = runJob({"run", "-w", "keep", "echo kept > k.txt; echo done"});
  const std::string failed = runJob({"run", "-w", "other", "echo bad >&2; exit 5"});
  const RunResult added =
      vorn({"cron", "add", "--name", "nightly", "--schedule", "0 3 * * *", "-w", "keep", "true"});
  const std::string cronId = createdCronId(added.out);
  ASSERT_FALSE(cronId.empty()) << added.describe();
  // Thirty seconds outlasts the restart below. This job must therefore be cut off by the stop and
  // show up afterwards as "error" with exit code -1.
  const std::string sleeper = startSleeper("30");
  // Stops here if the poll inside startSleeper failed, since its EXPECT alone would let the test
  // go on with a job that never ran.
  ASSERT_FALSE(HasFailure());

  const std::string token = service_->token();
  ASSERT_TRUE(service_->stop());
  EXPECT_EQ(service_->lastRun().out, serviceReport(""));
  ASSERT_TRUE(service_->start());
  // The restarted service must present the token it had before the stop.
  EXPECT_EQ(service_->token(), token);

  // Job ids differ on every run, so each is swapped for a fixed label before comparing. For
  // example, the sleeper's id becomes "<sleeper>".
  const std::vector<std::pair<std::string, std::string>> names = {
      {kept, "<kept>"}, {failed, "<failed>"}, {sleeper, "<sleeper>"}};
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // `list` is expected newest first: sleeper, failed, kept, the reverse of the order they were
  // created. "failed" is "completed" because its script ran to its end (exit code 5). Only the
  // sleeper, cut off by the stop, is "error".
  const Case cases[] = {
      {{"list"},
       kListHead + "<sleeper>  error       sl                    <time>\n"
                   "<failed>  completed   other                 <time>\n"
                   "<kept>  completed   keep                  <time>\n"},
      {{"status", failed},
       "Job ID:     <failed>\nStatus:     completed\nWorkspace:  other\nExit Code:  5\n"
       "\n--- STDERR ---\nbad\n\n"},
      {{"logs", kept},
       "[system] job accepted\n[system] job started\n[stdout] done\n\n"
       "[system] job completed with exit code 0\n"},
      {{"status", sleeper},
       "Job ID:     <sleeper>\nStatus:     error\nWorkspace:  sl\nExit Code:  -1\n"},
      {{"logs", sleeper},
       "[system] job accepted\n[system] job started\n"
       "[system] job stopped: the service shut down\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    RunResult result = vorn(c.args);
    result.out = redacted(result.out, names);
    EXPECT_TRUE(ranAs(result, 0, c.out, ""));
  }

  // The service's clock starts at the same time again: the next run is unchanged.
  RunResult crons = vorn({"cron", "list"});
  // The clock restarts at 00:00:10 on the same day, so "0 3 * * *" still falls next at
  // 2030-01-01T03:00:00Z, as before the stop.
  crons.out = replaced(crons.out, {{cronId, "<nightly>"}});
  EXPECT_TRUE(ranAs(crons, 0,
                    kCronHead + "<nightly>  nightly          0 3 * * *        yes       0       "
                                "2030-01-01T03:00:00Z\n",
                    ""));

  // The workspace's files are still there for the next job.
  RunResult again = vorn({"run", "-w", "keep", "cat k.txt"});
  // The id printed by this new run is read from its own output before it is redacted.
  again.out = redacted(again.out, {{startedJobId(again.out), "<job>"}});
  EXPECT_TRUE(ranAs(again, 0,
                    "🚀 Job started: <job>\n📁 Workspace: keep\n⏳ Running...\n\nkept\n\n"
                    "✅ Completed (exit code: 0)\n",
                    ""));
  ASSERT_TRUE(service_->stop());
  EXPECT_EQ(service_->lastRun().out, serviceReport(""));
}

TEST_F(RestartTest, AJobCutOffByAKilledServiceIsAnErrorAfterwards) {
  // Short, as its process outlives the killed service.
  const std::string sleeper = startSleeper("3", {"--ephemeral"});
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(std::filesystem::is_directory(service_->stateDir() / "runs" / sleeper));
  service_->kill();
  ASSERT_TRUE(service_->start());

  // Its temporary folder is gone with it.
  EXPECT_TRUE(std::filesystem::is_empty(service_->stateDir() / "runs"));
  EXPECT_EQ(jobStatus(sleeper), "error");
  RunResult logs = vorn({"logs", sleeper});
  EXPECT_TRUE(ranAs(logs, 0,
                    "[system] job accepted\n[system] job started\n"
                    "[system] the service stopped while the job was running\n",
                    ""));
  ASSERT_TRUE(service_->stop());
  EXPECT_EQ(
      service_->lastRun().out,
      serviceReport("Marked 1 job(s) that were running when the service stopped as \"error\"\n"));
}

// The cron job is due at 03:00. The service is down from 00:00:10 until 05:00, so that run is
// missed.
TEST_F(RestartTest, RunsMissedWhileStoppedAreSkipped) {
  const RunResult added =
      vorn({"cron", "add", "--name", "early", "--schedule", "0 3 * * *", "echo early"});
  const std::string cronId = createdCronId(added.out);
  ASSERT_FALSE(cronId.empty()) << added.describe();
  ASSERT_TRUE(service_->stop());

  // The service comes back after the run was due.
  service_->options().clockStart = "2030-01-01T05:00:00Z";
  ASSERT_TRUE(service_->start());
  RunResult crons = vorn({"cron", "list"});
  crons.out = replaced(crons.out, {{cronId, "<early>"}});
  EXPECT_TRUE(ranAs(crons, 0,
                    kCronHead + "<early>  early            0 3 * * *        yes       0       "
                                "2030-01-02T03:00:00Z\n",
                    ""));
  // Only the list header means the missed 03:00 run was not made up after the start. Meanwhile the
  // cron's next run moved to the following day.
  EXPECT_TRUE(ranAs(vorn({"list"}), 0, kListHead, ""));
}

}  // namespace
}  // namespace vorn::test

// The scheduler's turn at a due minute, with a real store and a fake runner:
// one run of a cron job at a time.

#include "local/cron/scheduler.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "local/store/store.hpp"

namespace local {
namespace {

class RecordingRunner final : public JobRunner {
 public:
  std::vector<JobRequest> submitted;
  std::vector<std::pair<std::string, std::string>> notes;  // job, message
  std::string unfinished;                                  // the cron job's unfinished run

  base::Result<std::string> submit(const JobRequest& request) override {
    submitted.push_back(request);
    return "run-" + std::to_string(submitted.size());
  }
  bool running(const std::string&) override { return false; }
  bool listensOn(const std::string&, int) override { return false; }
  base::Result<SshGrant> grantSsh(const std::string&) override { return SshGrant{}; }
  void note(const std::string& jobId, const std::string& message) override {
    notes.emplace_back(jobId, message);
  }
  std::string unfinishedJobOfCron(const std::string&) override { return unfinished; }
};

constexpr std::int64_t kMinute = 60'000'000;
// 2026-01-01T00:00:00Z.
constexpr std::int64_t kNewYear = 1'767'225'600'000'000;

TEST(SchedulerTest, ACronJobWhosePreviousRunGoesOnSkipsItsTick) {
  char pattern[] = "/tmp/vorn-scheduler-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;
  auto store = Store::open(folder / "state.db");
  ASSERT_TRUE(store) << store.error().message();

  CronRecord cron;
  cron.id = "every-minute";
  cron.name = "tick";
  cron.expression = "* * * * *";
  cron.script = "sleep 100";
  cron.workspaceId = "w";
  cron.createdUs = kNewYear;
  cron.nextRunUs = kNewYear + kMinute;
  ASSERT_TRUE((*store)->insertCron(cron));
  ASSERT_TRUE((*store)->setCronLastStatus(cron.id, "completed"));

  RecordingRunner runner;
  // A clock far in the future keeps the scheduler's own thread asleep.
  const ServiceClock clock(-ServiceClock::systemNowUs());
  Scheduler scheduler(**store, runner, clock);

  // The first minute: the run starts.
  scheduler.runDue(kNewYear + kMinute);
  ASSERT_EQ(runner.submitted.size(), 1u);
  EXPECT_EQ(runner.submitted[0].cronId, "every-minute");
  EXPECT_EQ(runner.submitted[0].workspaceId, "w");
  auto after = (*store)->cron("every-minute");
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->runCount, 1);
  // The last status is that of the last run that ended, not "pending".
  EXPECT_EQ((*after)->lastStatus, "completed");
  EXPECT_EQ((*after)->nextRunUs, kNewYear + 2 * kMinute);

  // The next minute, while that run goes on: skipped, and said so in its log.
  runner.unfinished = "run-1";
  scheduler.runDue(kNewYear + 2 * kMinute);
  EXPECT_EQ(runner.submitted.size(), 1u);
  ASSERT_EQ(runner.notes.size(), 1u);
  EXPECT_EQ(runner.notes[0].first, "run-1");
  EXPECT_EQ(runner.notes[0].second,
            "scheduled run at 2026-01-01T00:02:00Z skipped: this run of cron job every-minute "
            "has not ended");
  after = (*store)->cron("every-minute");
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->runCount, 1);
  EXPECT_EQ((*after)->nextRunUs, kNewYear + 3 * kMinute);

  // Once it ended, the next minute runs again.
  runner.unfinished.clear();
  scheduler.runDue(kNewYear + 3 * kMinute);
  EXPECT_EQ(runner.submitted.size(), 2u);

  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace local

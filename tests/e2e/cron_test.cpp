// `vorn cron` against a real vorn-local whose clock starts at a fixed time,
// so that every next run is known.

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/local_service.hpp"
#include "tests/support/run_matchers.hpp"

namespace vorn::test {
namespace {

class CronTest : public LocalServiceTest {
 protected:
  // A Tuesday, ten seconds past midnight.
  ServiceOptions serviceOptions() const override {
    ServiceOptions options;
    // The service's clock starts here, which fixes every expected next run below.
    options.clockStart = "2030-01-01T00:00:10Z";
    return options;
  }

  // Runs vorn; its output with the cron ids named.
  RunResult cron(std::vector<std::string> args) const {
    // vorn's own output holds the real cron ids; both streams get them swapped for the names
    // recorded by add().
    RunResult result = vorn(std::move(args));
    result.out = replaced(result.out, names_);
    result.err = replaced(result.err, names_);
    return result;
  }

  // Adds a cron job named `name` and checks what vorn prints.
  void add(const std::vector<std::string>& extra, const std::string& name,
           const std::string& schedule, const std::string& nextRun) {
    std::vector<std::string> args = {"cron", "add", "--name", name, "--schedule", schedule};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult result = vorn(args);
    // ASSERT returns from this void helper, so no name is recorded for a failed add.
    const std::string id = createdCronId(result.out);
    ASSERT_FALSE(id.empty()) << result.describe();
    // Records the pair id → "<name>" in the order of adds. replaced() applies every recorded pair.
    names_.emplace_back(id, "<" + name + ">");
    result.out = replaced(result.out, names_);
    EXPECT_TRUE(ranAs(result, 0,
                      "✅ Cron job created: <" + name + ">\n📅 Name: " + name +
                          "\n⏰ Schedule: " + schedule + "\n⏭️  Next run: " + nextRun + "\n",
                      ""));
  }

  // Reverses the mapping; returns an empty string for a name never added.
  std::string idOf(const std::string& name) const {
    for (const auto& [id, shownName] : names_) {
      if (shownName == "<" + name + ">") return id;
    }
    return "";
  }

  std::vector<std::pair<std::string, std::string>> names_;
};

TEST_F(CronTest, AddListDisableEnableRemove) {
  EXPECT_TRUE(ranAs(cron({"cron", "list"}), 0, "No cron jobs found\n", ""));
  // From Tuesday 00:00:10: 0 3 next fires at 03:00 that day, and 15 at 00:15. Weekday 1, a Monday,
  // is six days on, the 7th. Day 31 is January's last day.
  add({"-w", "demo", "echo nightly"}, "nightly", "0 3 * * *", "2030-01-01T03:00:00Z");
  add({"date"}, "hourly", "15 * * * *", "2030-01-01T00:15:00Z");
  add({"-p", "uptime"}, "weekly", "30 6 * * 1", "2030-01-07T06:30:00Z");
  add({"true"}, "month-end", "0 0 31 * *", "2030-01-31T00:00:00Z");
  ASSERT_FALSE(HasFailure());

  // List columns: id, name, schedule, enabled, run count and next run. A disabled job shows "-" as
  // its next run.
  const std::string nightlyOn =
      "<nightly>  nightly          0 3 * * *        yes       0       2030-01-01T03:00:00Z\n";
  const std::string hourly =
      "<hourly>  hourly           15 * * * *       yes       0       2030-01-01T00:15:00Z\n";
  const std::string rest =
      "<weekly>  weekly           30 6 * * 1       yes       0       2030-01-07T06:30:00Z\n"
      "<month-end>  month-end        0 0 31 * *       yes       0       2030-01-31T00:00:00Z\n";
  const std::string nightlyOff =
      "<nightly>  nightly          0 3 * * *        no        0       -\n";
  const std::string nightly = idOf("nightly");
  const std::string hourlyId = idOf("hourly");

  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  // The second disable of the same job still succeeds. Enabling brings back the same next run.
  const Step steps[] = {
      {{"cron", "list"}, kCronHead + nightlyOn + hourly + rest},
      {{"cron", "disable", nightly}, "✅ Cron job disabled\n"},
      {{"cron", "list"}, kCronHead + nightlyOff + hourly + rest},
      {{"cron", "disable", nightly}, "✅ Cron job disabled\n"},
      {{"cron", "enable", nightly}, "✅ Cron job enabled\n"},
      {{"cron", "list"}, kCronHead + nightlyOn + hourly + rest},
      {{"cron", "remove", hourlyId}, "✅ Cron job deleted\n"},
      {{"cron", "list"}, kCronHead + nightlyOn + rest},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(shown(step.args));
    EXPECT_TRUE(ranAs(cron(step.args), 0, step.out, ""));
  }

  // The service's own answer for a cron job it does not have.
  const std::string missing = R"({"error":"cron job \")" + hourlyId + R"(\" not found"})";
  EXPECT_TRUE(ranAs(vorn({"cron", "remove", hourlyId}), 1, "",
                    failure("cron remove", "failed to delete: " + missing)));
  EXPECT_TRUE(ranAs(vorn({"cron", "enable", hourlyId}), 1, "",
                    failure("cron enable", "failed: " + missing)));
}

TEST_F(CronTest, NextRunsFollowCronRules) {
  struct Case {
    const char* schedule;
    const char* nextRun;  // from Tuesday 2030-01-01 00:00:10
  };
  // "0 0 13 * 5" fires on Friday the 4th, before the 13th comes. Weekday 7 means Sunday, the 6th.
  // Tuesday at 09:00 meets every field of the third case.
  const Case cases[] = {
      // Day of month and day of week both given: either one matches.
      {"0 0 13 * 5", "2030-01-04T00:00:00Z"},
      {"0 0 * * 7", "2030-01-06T00:00:00Z"},
      {"*/15 9-17/2 * jan-mar mon-fri", "2030-01-01T09:00:00Z"},
      {"0 12 1 feb *", "2030-02-01T12:00:00Z"},
      // A date that never comes fires by its weekday: February's Mondays.
      {"0 0 30 2 1", "2030-02-04T00:00:00Z"},
  };
  // Each case is named c1, c2 and so on, so every add records a distinct name.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule);
    add({"true"}, "c" + std::to_string(++n), c.schedule, c.nextRun);
  }
}

TEST_F(CronTest, ABadScheduleGetsTheServicesReason) {
  struct Case {
    const char* schedule;
    const char* reason;
  };
  // The reasons keep the JSON's escaped quotes because vorn prints the body as the service sent
  // it. "0 0 30 2 *" never fires because only the day of month limits it; "0 0 30 2 1" fires on
  // Mondays instead.
  const Case cases[] = {
      {"61 * * * *", R"(invalid cron expression \"61 * * * *\": minute 61 out of range 0-59)"},
      {"bogus", R"(invalid cron expression \"bogus\": expected 5 fields, got 1)"},
      {"0 0 30 2 *", R"(invalid cron expression \"0 0 30 2 *\": it never fires)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule);
    EXPECT_TRUE(ranAs(vorn({"cron", "add", "--name", "bad", "--schedule", c.schedule, "true"}), 1,
                      "",
                      failure("cron add", std::string("failed to create cron job: {\"error\":\"") +
                                              c.reason + "\"}")));
  }
  // No failed add left a cron job behind.
  EXPECT_TRUE(ranAs(vorn({"cron", "list"}), 0, "No cron jobs found\n", ""));
}

class CronRunTest : public CronTest {
 protected:
  // Two seconds before a minute begins.
  ServiceOptions serviceOptions() const override {
    ServiceOptions options;
    // Two seconds before a minute begins, so a run every minute fires at 00:01:00, soon after the
    // test starts.
    options.clockStart = "2030-01-01T00:00:58Z";
    return options;
  }
};

// The run starts in its minute; the seconds are left out since the system
// clock of a virtual machine may be stepped forward under a running test.
std::string withinTheMinute(const std::string& text) {
  // Matches any second of the minute the run belongs to. It is built once, as a static.
  static const std::regex second(R"(2030-01-01T00:01:[0-5][0-9]Z)");
  return std::regex_replace(text, second, "2030-01-01T00:01:<s>Z");
}

TEST_F(CronRunTest, AScheduledRunStartsAJob) {
  // With the clock at 00:00:58, "* * * * *" next fires at 00:01:00.
  add({"-w", "cw", "echo tick; pwd"}, "tick", "* * * * *", "2030-01-01T00:01:00Z");
  ASSERT_FALSE(HasFailure());

  // After one run, the count is 1 and the next run moves on to 00:02:00.
  const std::string ranOnce =
      kCronHead +
      "<tick>  tick             * * * * *        yes       1       2030-01-01T00:02:00Z\n";
  RunResult list;
  EXPECT_TRUE(pollUntil([&] {
    list = cron({"cron", "list"});
    return list.out == ranOnce;
  })) << list.describe();

  // The job it started, once it has ended.
  RunResult jobs;
  ASSERT_TRUE(pollUntil([&] {
    jobs = vorn({"list"});
    // The one job the cron started is listed as completed once it has ended.
    return jobs.out.find("completed") != std::string::npos;
  })) << jobs.describe();
  // The first row's id follows the line of dashes.
  const std::size_t rows = jobs.out.find("-\n");
  ASSERT_NE(rows, std::string::npos) << jobs.out;
  const std::string job = jobs.out.substr(rows + 2, 36);
  jobs.out = withinTheMinute(replaced(jobs.out, {{job, "<job>"}}));
  EXPECT_TRUE(ranAs(
      jobs, 0, kListHead + "<job>  completed   cw                    2030-01-01T00:01:<s>Z\n", ""));

  // Each line the job printed is prefixed with its stream. pwd shows the workspace "cw" under the
  // state dir.
  RunResult logs = vorn({"logs", job});
  logs.out = replaced(logs.out, {{service_->stateDir().string(), "<state>"}});
  EXPECT_TRUE(ranAs(logs, 0,
                    "[system] job accepted\n[system] job started\n"
                    "[stdout] tick\n<state>/workspaces/cw\n\n"
                    "[system] job completed with exit code 0\n",
                    ""));

  // The raw API with the token, to read fields that vorn does not print.
  const std::string auth = "Authorization: Bearer " + service_->token();
  const HttpAnswer record =
      httpGet(service_->port(), "127.0.0.1", "/api/v1/vorn-jobs/" + job + "/status", {auth});
  EXPECT_EQ(jsonMember(record.body, "cron_id"), idOf("tick")) << record.body;
  // The cron job learns how its run ended once the job's end is recorded.
  HttpAnswer crons;
  // last_status is polled because the cron job learns how its run ended only after the job's end
  // is recorded.
  EXPECT_TRUE(pollUntil([&] {
    crons = httpGet(service_->port(), "127.0.0.1", "/api/v1/vorn-cron", {auth});
    const auto status = jsonMember(crons.body, "last_status");
    return status == "completed" || status == "error";
  })) << crons.body;
  // jsonMember returns text, so the run count is compared as "1".
  EXPECT_EQ(jsonMember(crons.body, "run_count"), "1") << crons.body;
  EXPECT_EQ(jsonMember(crons.body, "last_status"), "completed") << crons.body;
  EXPECT_EQ(withinTheMinute(jsonMember(crons.body, "last_run_at").value_or("")),
            "2030-01-01T00:01:<s>Z")
      << crons.body;
}

}  // namespace
}  // namespace vorn::test

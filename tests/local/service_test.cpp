// The service's operations against a fake state and a fake runner: every
// refusal they make, and what they hand on when they accept.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "local/service/cron_service.hpp"
#include "local/service/job_service.hpp"

namespace local {
namespace {

// In-memory ServiceStore whose public maps are keyed by record id, so tests seed them before a
// call and read them afterwards. Only job and listJobs honour `broken`; every other method keeps
// answering from the maps while it is set.
class FakeState final : public ServiceStore {
 public:
  std::map<std::string, JobRecord> jobs;
  std::map<std::string, FileRecord> files;
  std::map<std::string, CronRecord> crons;
  std::vector<std::string> workspaces;
  bool broken = false;  // every call fails as a database would

  base::Result<std::optional<JobRecord>> job(std::string_view id) override {
    if (broken) return base::fail("disk I/O error");
    const auto found = jobs.find(std::string(id));
    // An unknown id is a successful empty optional, not an error; LookupsAndChanges expects the
    // service to turn that into NotFound with the id in the message.
    if (found == jobs.end()) return std::optional<JobRecord>();
    return found->second;
  }
  base::Result<std::vector<JobRecord>> listJobs(std::int64_t limit) override {
    // Recorded before the broken check, so ListLimits can read the limit the service actually
    // passed down even if a later call fails.
    lastLimit = limit;
    if (broken) return base::fail("disk I/O error");
    return std::vector<JobRecord>();
  }
  // Answers one fixed line for any id, unknown ones included, so the NotFound that
  // LookupsAndChanges expects for an unknown job can only come from the service's own lookup.
  base::Result<std::vector<LogRecord>> logs(std::string_view) override {
    return std::vector<LogRecord>{{1, "info", "system", "job accepted"}};
  }
  // false means no such job; for a known job the command is written into the map entry so the test
  // can read it back.
  base::Result<bool> setStartupCommand(std::string_view id, std::string_view command) override {
    const auto found = jobs.find(std::string(id));
    if (found == jobs.end()) return false;
    found->second.startupCommand = command;
    return true;
  }
  // operator[] would create a default record for an unknown id; the tests reach this only through
  // grantAccess on "up", whose urlPort and subdomain they then inspect.
  base::Result<void> setUrlAccess(std::string_view id, std::string_view subdomain,
                                  std::int64_t port) override {
    jobs[std::string(id)].subdomain = subdomain;
    jobs[std::string(id)].urlPort = port;
    return {};
  }
  // Never finds a job, so no subdomain the service asks about is ever taken.
  base::Result<std::optional<JobRecord>> jobBySubdomain(std::string_view) override {
    return std::optional<JobRecord>();
  }
  base::Result<std::optional<FileRecord>> file(std::string_view id) override {
    const auto found = files.find(std::string(id));
    if (found == files.end()) return std::optional<FileRecord>();
    return found->second;
  }
  // Same id overwrites the earlier record.
  base::Result<void> insertFile(const FileRecord& file) override {
    files[file.id] = file;
    return {};
  }
  // Same id overwrites the earlier record; the cron test checks `crons` directly for what was
  // stored.
  base::Result<void> insertCron(const CronRecord& cron) override {
    crons[cron.id] = cron;
    return {};
  }
  // Copies in map order, which is sorted by id.
  base::Result<std::vector<CronRecord>> listCrons() override {
    std::vector<CronRecord> all;
    for (const auto& [id, cron] : crons) all.push_back(cron);
    return all;
  }
  base::Result<std::optional<CronRecord>> cron(std::string_view id) override {
    const auto found = crons.find(std::string(id));
    if (found == crons.end()) return std::optional<CronRecord>();
    return found->second;
  }
  // erase returns how many entries went, so an unknown id yields false, not an error, and the
  // service decides what that means.
  base::Result<bool> deleteCron(std::string_view id) override {
    return crons.erase(std::string(id)) == 1;
  }
  // nextRunUs is stored exactly as given, so a disable that passes nullopt leaves the record
  // without a next run, as the cron test checks.
  base::Result<bool> setCronEnabled(std::string_view id, bool enabled,
                                    std::optional<std::int64_t> nextRunUs) override {
    const auto found = crons.find(std::string(id));
    if (found == crons.end()) return false;
    found->second.enabled = enabled;
    found->second.nextRunUs = nextRunUs;
    return true;
  }
  // Linear search of the seeded list; SetUp puts only "golden" in it.
  bool workspaceExists(std::string_view id) override {
    return std::find(workspaces.begin(), workspaces.end(), id) != workspaces.end();
  }

  // The limit from the latest listJobs call; zero before the first call.
  std::int64_t lastLimit = 0;
};

// Runner that keeps every accepted request in order and names jobs from their count; with `refuse`
// set, submit fails and records nothing.
class FakeRunner final : public JobRunner {
 public:
  std::vector<JobRequest> submitted;
  std::vector<std::string> runningJobs;
  bool refuse = false;

  base::Result<std::string> submit(const JobRequest& request) override {
    if (refuse) return base::fail("the service is shutting down");
    submitted.push_back(request);
    // The name comes from the vector size after the push, so the first accepted request is
    // "job-1", the second "job-2".
    return "job-" + std::to_string(submitted.size());
  }
  bool running(const std::string& jobId) override {
    return std::find(runningJobs.begin(), runningJobs.end(), jobId) != runningJobs.end();
  }
  // Any running job counts as listening on every port.
  bool listensOn(const std::string& jobId, int) override { return running(jobId); }
  base::Result<SshGrant> grantSsh(const std::string&) override {
    // A fixed grant; the private key "KEY" lets the access test tell the ssh answer from the URL
    // answer.
    return SshGrant{"127.0.0.1", 2222, "KEY", ""};
  }
  void note(const std::string&, const std::string&) override {}
  // An empty id: no cron ever has an unfinished job here.
  std::string unfinishedJobOfCron(const std::string&) override { return {}; }
};

using Kind = ServiceError::Kind;

// Every test starts with one workspace "golden", one uploaded file "f1", a completed job "done"
// and a running job "up".
class JobServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.workspaces = {"golden"};
    state_.files["f1"] = FileRecord{"f1", "data.csv", 4, 1};
    JobRecord done;
    done.id = "done";
    done.status = JobStatus::Completed;
    state_.jobs["done"] = done;
    JobRecord up;
    up.id = "up";
    up.status = JobStatus::Running;
    state_.jobs["up"] = up;
    // "up" is running both in its record and in the runner's list, so grantAccess on it can
    // succeed.
    runner_.runningJobs = {"up"};
  }

  FakeState state_;
  FakeRunner runner_;
  ServiceClock clock_;
  // Declared after the state, runner and clock it is built on, since members are initialised in
  // declaration order.
  JobService service_{state_, runner_, clock_};
};

// Each row changes one field of a request and names the error kind and exact message create must
// return; no refused request may reach the runner.
TEST_F(JobServiceTest, CreateRefusesWhatCannotRun) {
  struct Row {
    const char* name;
    CreateJobRequest request;
    Kind kind;
    std::string message;
  };
  // Starts from a request whose only set field is the script, so each row fails for the one field
  // it changes.
  const auto with = [](auto change) {
    CreateJobRequest request;
    request.script = "echo hi";
    change(request);
    return request;
  };
  // Limits are probed at their edges: 1 << 20 is 1048576 bytes, and one byte more is TooLarge with
  // the actual size in parentheses; 30 days are 30 * 86400 = 2592000 seconds, so 2592001 is
  // Invalid.
  const std::vector<Row> rows = {
      {"no script", with([](auto& r) { r.script.clear(); }), Kind::Invalid, "script is required"},
      {"NUL in the script", with([](auto& r) { r.script = std::string("a\0b", 3); }), Kind::Invalid,
       "script must not contain NUL bytes"},
      {"script over 1 MiB", with([](auto& r) { r.script.assign((1 << 20) + 1, 'x'); }),
       Kind::TooLarge, "script is larger than 1048576 bytes (1048577)"},
      {"other type", with([](auto& r) { r.type = "docker"; }), Kind::Invalid,
       "unsupported job type \"docker\": only \"inline\" jobs run here"},
      {"no time", with([](auto& r) { r.timeoutSeconds = 0; }), Kind::Invalid,
       "timeout_seconds must be at least 1"},
      {"over 30 days", with([](auto& r) { r.timeoutSeconds = 2592001; }), Kind::Invalid,
       "timeout_seconds must be at most 2592000 (30 days)"},
      {"bad workspace", with([](auto& r) { r.workspaceId = ".."; }), Kind::Invalid,
       "invalid workspace_id \"..\": use 1 to 128 letters, digits, '.', '_' or '-', starting "
       "with a letter or digit"},
      {"unknown base", with([](auto& r) { r.baseWorkspaceId = "nope"; }), Kind::NotFound,
       "base workspace \"nope\" does not exist"},
      {"unknown file", with([](auto& r) {
         // "f1" is seeded in SetUp, so only "f9" is reported.
         r.fileIds = {"f1", "f9"};
       }),
       Kind::Invalid, "unknown file_id \"f9\""},
  };
  for (const Row& row : rows) {
    // Labels any failure below with the row's name.
    SCOPED_TRACE(row.name);
    auto created = service_.create(row.request);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, row.kind);
    EXPECT_EQ(created.error().message, row.message);
  }
  // Checked once after all rows: nothing refused was submitted.
  EXPECT_TRUE(runner_.submitted.empty());
}

// The accepted counterpart: every limit at its largest allowed value, and each checked field must
// arrive in the JobRequest unchanged.
TEST_F(JobServiceTest, CreateHandsTheCheckedJobToTheRunner) {
  CreateJobRequest request;
  request.script.assign(1 << 20, '#');  // exactly 1 MiB runs
  // A new workspace id built on the existing "golden" one; only the base has to exist.
  request.workspaceId = "fork-1";
  request.baseWorkspaceId = "golden";
  request.fileIds = {"f1"};
  request.timeoutSeconds = 2592000;
  request.persistent = true;
  auto created = service_.create(request);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(*created, "job-1");
  ASSERT_EQ(runner_.submitted.size(), 1u);
  const JobRequest& job = runner_.submitted[0];
  EXPECT_EQ(job.script.size(), 1u << 20);
  EXPECT_EQ(job.workspaceId, "fork-1");
  EXPECT_EQ(job.baseWorkspaceId, "golden");
  EXPECT_EQ(job.fileIds, std::vector<std::string>{"f1"});
  EXPECT_EQ(job.timeoutSeconds, 2592000);
  EXPECT_TRUE(job.persistent);

  // The same valid request, now failing in the runner: a submit failure becomes Unavailable, not
  // Internal.
  runner_.refuse = true;
  auto refused = service_.create(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Unavailable);
}

// Asked and passed limits: zero and negatives fall back to 20, 7 and 1000 pass through, and 1001
// is clamped to 1000.
TEST_F(JobServiceTest, ListLimits) {
  const std::pair<std::int64_t, std::int64_t> rows[] = {
      {0, 20}, {-5, 20}, {7, 7}, {1000, 1000}, {1001, 1000}};
  for (const auto& [asked, used] : rows) {
    ASSERT_TRUE(service_.list(asked));
    // Streaming `asked` names the row that failed.
    EXPECT_EQ(state_.lastLimit, used) << asked;
  }
}

// All calls run while `rows` is built, in list order, so the startup-command change on "done" near
// the end has happened before the final check reads it.
TEST_F(JobServiceTest, LookupsAndChanges) {
  struct Row {
    const char* name;
    ServiceResult<void> result;
    std::optional<Kind> kind;  // nullopt: accepted
    std::string message;
  };
  // Drops the value of a successful result so results of different types fit one column.
  const auto plain = [](auto result) -> ServiceResult<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // Ports 0 and 65536 sit just outside 1..65535; "done" exists but is completed, so access to it
  // is a Conflict that quotes its status, not NotFound.
  const std::vector<Row> rows = {
      {"status of an unknown job", plain(service_.job("nope")), Kind::NotFound,
       "job \"nope\" not found"},
      {"logs of an unknown job", plain(service_.logs("nope")), Kind::NotFound,
       "job \"nope\" not found"},
      {"startup command of an unknown job", service_.setStartupCommand("nope", "x"), Kind::NotFound,
       "job \"nope\" not found"},
      {"access to an unknown job", plain(service_.grantAccess("nope", 8080)), Kind::NotFound,
       "job \"nope\" not found"},
      {"access to port 0", plain(service_.grantAccess("up", 0)), Kind::Invalid,
       "port must be between 1 and 65535"},
      {"access to port 65536", plain(service_.grantAccess("up", 65536)), Kind::Invalid,
       "port must be between 1 and 65535"},
      {"access to an ended job", plain(service_.grantAccess("done", 8080)), Kind::Conflict,
       "job \"done\" is not running (status \"completed\")"},
      {"an upload named with a slash", service_.checkUploadName("a/b"), Kind::Invalid,
       "invalid file name \"a/b\": it must be one path component"},
      {"an upload named ..", service_.checkUploadName(".."), Kind::Invalid,
       "invalid file name \"..\": it must be one path component"},
      {"an upload with a plain name", service_.checkUploadName("data.csv"), std::nullopt, ""},
      {"startup command of a job", service_.setStartupCommand("done", "npm start"), std::nullopt,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A row without a kind must succeed; the streamed error() is only evaluated when the
    // expectation fails.
    if (!row.kind) {
      EXPECT_TRUE(row.result) << row.result.error().message;
      continue;
    }
    ASSERT_FALSE(row.result);
    EXPECT_EQ(row.result.error().kind, *row.kind);
    EXPECT_EQ(row.result.error().message, row.message);
  }
  // The change went through setStartupCommand into the fake's record.
  EXPECT_EQ(state_.jobs["done"].startupCommand, "npm start");
}

// Port 22 gets an SSH grant from the runner; any other port stores the port on the job and gives a
// 12-character subdomain that later grants for the same job reuse.
TEST_F(JobServiceTest, AccessGivesSshOrAStableSubdomain) {
  auto ssh = service_.grantAccess("up", 22);
  ASSERT_TRUE(ssh);
  EXPECT_TRUE(ssh->ssh);
  EXPECT_EQ(ssh->sshGrant.privateKey, "KEY");

  auto first = service_.grantAccess("up", 8080);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->ssh);
  EXPECT_EQ(first->subdomain.size(), 12u);
  EXPECT_EQ(state_.jobs["up"].urlPort, 8080);
  // Another port keeps the job's subdomain.
  auto second = service_.grantAccess("up", 3000);
  ASSERT_TRUE(second);
  // Same subdomain, but the stored port follows the latest grant.
  EXPECT_EQ(second->subdomain, first->subdomain);
  EXPECT_EQ(state_.jobs["up"].urlPort, 3000);
}

// A store failure becomes Internal and keeps the store's own message word for word.
TEST_F(JobServiceTest, AStoreFailureIsTheServicesOwn) {
  state_.broken = true;
  auto job = service_.job("done");
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().kind, Kind::Internal);
  EXPECT_EQ(job.error().message, "disk I/O error");
  auto list = service_.list(5);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, Kind::Internal);
}

// The wake callback counts calls, showing which operations notify the scheduler and which do not.
TEST(CronServiceTest, CreateChecksAndWakesTheScheduler) {
  FakeState state;
  ServiceClock clock;
  int wakes = 0;
  // The lambda holds `wakes` by reference; both live in this test's scope, so it stays valid for
  // every call.
  CronService service(state, clock, [&wakes] { ++wakes; });
  struct Row {
    const char* name;
    CreateCronRequest request;
    std::string message;
  };
  // The first four fields are name, cron expression, script and workspace id, as the messages
  // show; minute 61 is one past the largest, 59.
  const std::vector<Row> rows = {
      {"no name", {"", "* * * * *", "x", "", false}, "name is required"},
      {"no script", {"n", "* * * * *", "", "", false}, "script is required"},
      {"NUL in the script",
       {"n", "* * * * *", std::string("a\0b", 3), "", false},
       "script must not contain NUL bytes"},
      {"bad workspace",
       {"n", "* * * * *", "x", "/etc", false},
       "invalid workspace_id \"/etc\": use 1 to 128 letters, digits, '.', '_' or '-', starting "
       "with a letter or digit"},
      {"bad expression",
       {"n", "61 * * * *", "x", "", false},
       "invalid cron expression \"61 * * * *\": minute 61 out of range 0-59"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto created = service.create(row.request);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, Kind::Invalid);
    EXPECT_EQ(created.error().message, row.message);
  }
  // No refusal stored a cron or woke the scheduler.
  EXPECT_EQ(wakes, 0);
  EXPECT_TRUE(state.crons.empty());

  auto created = service.create({"nightly", "0 0 * * *", "backup", "data", true});
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(wakes, 1);
  ASSERT_TRUE(created->nextRunUs.has_value());
  // A day is 24 * 3600 * 1000000 = 86400000000 microseconds, so a next run at a UTC midnight
  // leaves no remainder.
  EXPECT_EQ(*created->nextRunUs % (24LL * 3600 * 1000000), 0);  // midnight UTC

  // Disabling clears the next run and enabling computes it again; each call wakes the scheduler,
  // making three wakes with the create.
  ASSERT_TRUE(service.setEnabled(created->id, false));
  EXPECT_FALSE(state.crons[created->id].nextRunUs.has_value());
  ASSERT_TRUE(service.setEnabled(created->id, true));
  EXPECT_TRUE(state.crons[created->id].nextRunUs.has_value());
  EXPECT_EQ(wakes, 3);

  // Both calls run while the list is built; an unknown id gives the same NotFound text from
  // either.
  for (auto result : {service.setEnabled("nope", true), service.remove("nope")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::NotFound);
    EXPECT_EQ(result.error().message, "cron job \"nope\" not found");
  }
  // Removing the created cron leaves the store empty.
  ASSERT_TRUE(service.remove(created->id));
  EXPECT_TRUE(state.crons.empty());
}

}  // namespace
}  // namespace local

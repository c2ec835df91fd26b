// How `vorn exec` and `vorn ssh` with a command pick a running VM of the
// workspace, and the new job they submit when there is none.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/blackbox/remote_fixture.hpp"

namespace vorn::test {
namespace {

// Builds one entry of the list answer by pasting the arguments in as they stand; for example,
// listed("a","running","ws") gives {"request_id":"a","status":"running","workspace_id":"ws"}.
std::string listed(const std::string& id, const std::string& status, const std::string& workspace) {
  return R"({"request_id":")" + id + R"(","status":")" + status + R"(","workspace_id":")" +
         workspace + R"("})";
}

// Wraps the entries in {"jobs":[...]} with commas between them. An empty vector gives {"jobs":[]},
// and two entries A and B give {"jobs":[A,B]}.
std::string jobList(const std::vector<std::string>& jobs) {
  std::string body = R"({"jobs":[)";
  // The comma goes before every entry except the first, so no comma is left after the last one.
  for (size_t i = 0; i < jobs.size(); ++i) body += (i > 0 ? "," : "") + jobs[i];
  return body + "]}";
}

// The create-job body of a command submitted for `workspace`.
std::string submitted(const std::string& script, const std::string& workspace, int timeout) {
  // Keys are in alphabetical order and the timeout is a bare number. Tests compare this string
  // byte for byte with the body that vorn posted, so the key order and the lack of spaces must
  // match vorn's body exactly.
  return R"({"persistent":false,"script":")" + script + R"(","timeout_seconds":)" +
         std::to_string(timeout) + R"(,"type":"inline","workspace_id":")" + workspace + R"("})";
}

// Adds to RemoteTest a way to make any job submitted to the fixture's service_ succeed at once,
// and a way to read back the bodies of the create requests that vorn sent.
class RemoteLookup : public RemoteTest {
 protected:
  // A submitted job that completes at once with "out" as its output.
  void acceptJob(const std::string& id) {
    // All three answers are registered before vorn runs, because answers are keyed by method and
    // target. The completed status with exit code 0 lets callers that expect exit 0 get it.
    service_.answer("POST", kCreateTarget, jsonAnswer(200, R"({"request_id":")" + id + R"("})"));
    service_.answer("GET", statusTarget(id),
                    jsonAnswer(200, R"({"status":"completed","exit_code":0})"));
    service_.answer("GET", "/api/v1/vorn-jobs/" + id + "/logs",
                    jsonAnswer(200, R"({"logs":[{"source":"stdout","message":"out"}]})"));
  }

  // Bodies come back in the order the service recorded them. A test that runs vorn several times
  // can therefore compare them with one expected list, in run order.
  std::vector<std::string> createBodies() const {
    std::vector<std::string> bodies;
    for (const auto& r : service_.requestsTo("POST", kCreateTarget)) bodies.push_back(r.body);
    return bodies;
  }
};

// Each row runs `vorn exec ws "echo hi"` against its own service. It checks which listed job is
// reached over SSH and which status fetches happen, in order. The rows show several rules. The
// listed status and workspace must match exactly. Only jobs listed pending or running in the
// workspace are fetched. The first fetched job that gives a record decides: running means it is
// used, anything else means a new job. A job whose record is refused is skipped.
TEST_F(RemoteLookup, WhichListedJobIsUsed) {
  struct Row {
    std::string name;
    std::vector<std::string> jobs;
    // Fetched status of each job that may be fetched.
    std::vector<std::pair<std::string, std::string>> fetched;
    std::string used;  // the job reached over SSH; empty: a new job is submitted
    // Ids of the listed jobs whose status vorn requested, in request order. The status request for
    // the submitted "new-job" is not included.
    std::vector<std::string> statusFetches;
  };
  // In the case rows, "WS" and "ws " do not equal "ws", and "Running" and "PENDING" are not the
  // lowercase statuses. No job in those rows is fetched, so the fetched entries there are never
  // served.
  const std::vector<Row> rows = {
      {"running job of the workspace",
       {listed("a", "completed", "ws"), listed("b", "running", "ws")},
       {{"b", "running"}},
       "b",
       {"b"}},
      {"listed pending, now running",
       {listed("a", "pending", "ws")},
       {{"a", "running"}},
       "a",
       {"a"}},
      {"listed pending, still pending",
       {listed("a", "pending", "ws")},
       {{"a", "pending"}},
       "",
       {"a"}},
      {"pending first hides a running one",
       {listed("a", "pending", "ws"), listed("b", "running", "ws")},
       {{"a", "pending"}, {"b", "running"}},
       "",
       {"a"}},
      {"listed running, fetched completed",
       {listed("a", "running", "ws"), listed("b", "running", "ws")},
       {{"a", "completed"}, {"b", "running"}},
       "",
       {"a"}},
      {"workspace compared with case",
       {listed("a", "running", "WS"), listed("b", "running", "ws ")},
       {{"a", "running"}, {"b", "running"}},
       "",
       {}},
      {"status compared with case",
       {listed("a", "Running", "ws"), listed("b", "PENDING", "ws")},
       {{"a", "running"}, {"b", "running"}},
       "",
       {}},
      {"other workspaces and statuses skipped",
       {listed("a", "running", "other"), listed("b", "error", "ws"), listed("c", "", "ws"),
        listed("d", "running", "ws")},
       {{"d", "running"}},
       "d",
       {"d"}},
      // A status answer that is an error page gives no record: the job is
      // passed over like one that cannot be fetched.
      {"fetched record refused",
       {listed("a", "running", "ws"), listed("b", "running", "ws")},
       {{"a", "<html>"}, {"b", "running"}},
       "b",
       {"a", "b"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh service per row keeps each row's answers and request log apart from the other rows
    // and from the fixture's service_.
    TestService service;
    ASSERT_TRUE(service.ok());
    service.answer("GET", kListTarget, jsonAnswer(200, jobList(row.jobs)));
    // The marker "<html>" makes the status answer a 404 with an HTML page instead of a JSON
    // record.
    for (const auto& [id, status] : row.fetched) {
      service.answer(
          "GET", statusTarget(id),
          status == "<html>"
              ? Answer{404, "<html>gone</html>", {}, {}}
              : jsonAnswer(200, R"({"request_id":")" + id + R"(","status":")" + status + R"("})"));
    }
    // Access is granted only for the job the row expects. When the row expects a new job, access
    // is registered under the id "none", which no row lists.
    service.answer("POST", accessTarget(row.used.empty() ? "none" : row.used),
                   jsonAnswer(200, R"({"ssh_host":"127.0.0.1","ssh_port":22})"));
    // The create and status answers for new-job are always registered, so rows that submit a job
    // also end with exit code 0.
    service.answer("POST", kCreateTarget, jsonAnswer(200, R"({"request_id":"new-job"})"));
    service.answer("GET", statusTarget("new-job"), jsonAnswer(200, R"({"status":"completed"})"));
    // Runs with the fixture's usual options, but with the API URL pointed at this row's service.
    RunOptions o = options({"exec", "ws", "echo hi"});
    o.env["VORN_API_URL"] = service.url();
    const RunResult run = runProcess(o);
    EXPECT_EQ(run.exitCode, 0) << run.describe();

    // Takes the id out of targets such as /api/v1/vorn-jobs/b/status. The substring starts after
    // the 18-character prefix. Its length is the target length minus 25 (the prefix plus
    // "/status"): for a 26-character target that is 1, giving "b".
    std::vector<std::string> fetches;
    for (const auto& r : service.requests()) {
      // The new job's own status request is left out, so only the lookup's fetches are compared.
      if (r.method == "GET" && r.target.ends_with("/status") &&
          r.target != statusTarget("new-job")) {
        fetches.push_back(
            r.target.substr(std::string("/api/v1/vorn-jobs/").size(),
                            r.target.size() - std::string("/api/v1/vorn-jobs//status").size()));
      }
    }
    EXPECT_EQ(fetches, row.statusFetches);
    if (row.used.empty()) {
      EXPECT_EQ(service.requestsTo("POST", kCreateTarget).size(), 1u);
      EXPECT_EQ(run.out.find("Found running VM"), std::string::npos);
      EXPECT_FALSE(standInArgs().has_value());
    } else {
      EXPECT_EQ(service.requestsTo("POST", kCreateTarget).size(), 0u);
      EXPECT_EQ(run.out,
                std::string(kFoundPrefix) + "ws' (job: " + row.used + ")\n" + kEnabling + "hi\n");
      EXPECT_EQ(service.requestsTo("POST", accessTarget(row.used)).size(), 1u);
    }
    std::filesystem::remove(recDir() / "args");
  }
}

// Job a's status request gets no reply, and vorn moves on to b. Job b is listed pending but
// fetched running, so it is used. Job c is never fetched, and no create request appears in the
// expected request list.
TEST_F(RemoteLookup, AJobWhoseRecordCannotBeFetchedIsSkipped) {
  // The service drops the status request of job a unanswered.
  RawService raw(
      [](const std::string& method, const std::string& target) -> std::optional<RawService::Reply> {
        if (method == "GET" && target == kListTarget) {
          return RawService::Reply{
              200, jobList({listed("a", "running", "ws"), listed("b", "pending", "ws"),
                            listed("c", "running", "ws")})};
        }
        if (target == statusTarget("a")) return std::nullopt;
        if (target == statusTarget("b"))
          return RawService::Reply{200, R"({"request_id":"b","status":"running"})"};
        if (target == accessTarget("b"))
          return RawService::Reply{200, R"({"ssh_host":"127.0.0.1","ssh_port":22})"};
        // Any request not handled above gets a 404 with "{}".
        return RawService::Reply{404, "{}"};
      });
  RunOptions o = options({"exec", "ws", "echo via b"});
  o.env["VORN_API_URL"] = raw.url();
  const RunResult run = runProcess(o);
  EXPECT_TRUE(
      ranAs(run, 0, std::string(kFoundPrefix) + "ws' (job: b)\n" + kEnabling + "via b\n", ""));
  EXPECT_EQ(raw.requests(),
            (std::vector<std::string>{"GET " + std::string(kListTarget), "GET " + statusTarget("a"),
                                      "GET " + statusTarget("b"), "POST " + accessTarget("b")}));
}

TEST_F(RemoteLookup, ListAnswerIsReadWhateverItsStatus) {
  // The list comes with status 500 but a valid JSON body, and job a in that body is still found
  // and used.
  service_.answer("GET", kListTarget, jsonAnswer(500, jobList({listed("a", "running", "ws")})));
  service_.answer("GET", statusTarget("a"),
                  jsonAnswer(200, R"({"request_id":"a","status":"running"})"));
  grantAccess("a", "", 22);
  EXPECT_TRUE(ranAs(vorn({"exec", "ws", "echo x"}), 0,
                    std::string(kFoundPrefix) + "ws' (job: a)\n" + kEnabling + "x\n", ""));

  // An answer that is not JSON is an empty list: a new job, no warning even
  // in verbose mode.
  service_.answer("GET", kListTarget, Answer{502, "<html>Bad Gateway</html>", {}, {}});
  acceptJob("job-9");
  const RunResult run = vorn({"-v", "exec", "ws", "echo x"});
  EXPECT_EQ(run.exitCode, 0) << run.describe();
  EXPECT_EQ(run.err, "");
  // Without --timeout, the submitted job gets a timeout of 60 seconds.
  EXPECT_EQ(createBodies(), (std::vector<std::string>{submitted("echo x", "ws", 60)}));
}

// The same empty list and the same accepted job-9 serve every row, so each run submits a job. The
// script is the command words joined by single spaces, whether they are given after "--" or as one
// argument. The timeout is 60 unless --timeout or -t sets it, and -t 0 is sent as 0.
TEST_F(RemoteLookup, NewJobGetsTheRightTimeout) {
  struct Row {
    std::vector<std::string> args;
    std::string script;
    int timeout;
  };
  const std::vector<Row> rows = {
      {{"exec", "ws", "ls -la"}, "ls -la", 60},
      {{"exec", "--timeout", "17", "ws", "--", "ls", "-la"}, "ls -la", 17},
      {{"exec", "-t", "0", "ws", "ls"}, "ls", 0},
      {{"ssh", "ws", "--", "ls", "-la"}, "ls -la", 60},
      {{"ssh", "ws", "ls -la"}, "ls -la", 60},
  };
  service_.answer("GET", kListTarget, jsonAnswer(200, R"({"jobs":[]})"));
  acceptJob("job-9");
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.script);
    const RunResult run = vorn(row.args);
    EXPECT_EQ(run.exitCode, 0) << run.describe();
    // The first line of output must be the job-started line, and the job's log message "out" must
    // appear further on.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), "🚀 Job started: job-9\n");
    EXPECT_NE(run.out.find("out\n"), std::string::npos) << run.out;
    expected.push_back(submitted(row.script, "ws", row.timeout));
  }
  // The bodies are checked after the loop, so their order must follow the order of the rows.
  EXPECT_EQ(createBodies(), expected);
  EXPECT_FALSE(standInArgs().has_value());
}

// A command that runs as a new job ends vorn as `vorn run` does: with the
// job's own exit code.
TEST_F(RemoteLookup, ANewJobsExitCodeIsVornsExitStatus) {
  service_.answer("GET", kListTarget, jsonAnswer(200, R"({"jobs":[]})"));
  acceptJob("job-9");
  struct Row {
    std::string record;
    int expected;
  };
  // The record's exit code becomes vorn's exit status for both completed and error. An error with
  // exit code 0 still ends vorn with 1.
  const std::vector<Row> rows = {
      {R"({"status":"completed","exit_code":2})", 2},
      {R"({"status":"error","exit_code":7})", 7},
      {R"({"status":"error","exit_code":0})", 1},
  };
  for (const Row& row : rows) {
    // Each row registers a new status answer for job-9, and the expected codes need this later
    // answer to be the one served.
    service_.answer("GET", statusTarget("job-9"), jsonAnswer(200, row.record));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"exec", "ws", "false"}, {"ssh", "ws", "false"}}) {
      SCOPED_TRACE(args[0] + " " + row.record);
      const RunResult run = vorn(args);
      EXPECT_EQ(run.exitCode, row.expected) << run.describe();
    }
  }
}

// The missing token is reported before any request is sent. Quiet runs show only the failure,
// verbose exec adds the warning line first, and ssh with command words fails the same quiet way.
TEST_F(RemoteLookup, LookupFailureIsAWarningInVerboseModeOnly) {
  // Without a token the lookup fails first, then the submission does.
  RunOptions o = options({"exec", "ws", "true"});
  o.env.erase("VORN_TOKEN");
  const std::string tokenFailure =
      failure("exec", "API token required. Set VORN_API_TOKEN or use --token");
  EXPECT_TRUE(ranAs(runProcess(o), 1, "", tokenFailure));
  o.args = {"--verbose", "exec", "ws", "true"};
  EXPECT_TRUE(
      ranAs(runProcess(o), 1, "",
            "Warning: failed to check for running jobs: API token required\n" + tokenFailure));
  o.args = {"ssh", "ws", "a", "b"};
  EXPECT_TRUE(ranAs(runProcess(o), 1, "",
                    failure("ssh", "API token required. Set VORN_API_TOKEN or use --token")));
  // The fixture's service got no request from any of the three runs.
  EXPECT_EQ(service_.requestCount(), 0u);

  // A list request that gets no answer: the job is submitted all the same.
  RawService raw(
      [](const std::string& method, const std::string& target) -> std::optional<RawService::Reply> {
        // The list request gets no reply, while create, status and all other targets are answered.
        if (method == "GET" && target == kListTarget) return std::nullopt;
        if (method == "POST" && target == kCreateTarget)
          return RawService::Reply{200, R"({"request_id":"n"})"};
        if (target == statusTarget("n")) return RawService::Reply{200, R"({"status":"completed"})"};
        return RawService::Reply{200, "{}"};
      });
  o = options({"exec", "ws", "true"});
  o.env["VORN_API_URL"] = raw.url();
  RunResult quiet = runProcess(o);
  EXPECT_EQ(quiet.exitCode, 0) << quiet.describe();
  EXPECT_EQ(quiet.err, "");
  o.args = {"exec", "-v", "ws", "true"};
  RunResult loud = runProcess(o);
  EXPECT_EQ(loud.exitCode, 0) << loud.describe();
  // Only this prefix is compared, because the transport error that follows it is not fixed text.
  const std::string prefix = "Warning: failed to check for running jobs: Get \"" + raw.url() +
                             std::string(kListTarget) + "\": ";
  EXPECT_EQ(loud.err.substr(0, prefix.size()), prefix) << loud.err;
  // The one newline must be the last character, so the warning is a single line and nothing else
  // is written.
  EXPECT_EQ(loud.err.find('\n'), loud.err.size() - 1) << loud.err;
  // Eight requests in total over the quiet and the verbose run.
  EXPECT_EQ(raw.requests().size(), 8u);
}

// Job a is in workspace "x" and does not match. Job b has no workspace_id field, matches the empty
// workspace and is used, and the found line then quotes an empty name.
TEST_F(RemoteLookup, EmptyWorkspaceMatchesJobsWithoutOne) {
  service_.answer("GET", kListTarget,
                  jsonAnswer(200, jobList({listed("a", "running", "x"),
                                           R"({"request_id":"b","status":"running"})"})));
  service_.answer("GET", statusTarget("b"),
                  jsonAnswer(200, R"({"request_id":"b","status":"running"})"));
  grantAccess("b", "", 22);
  EXPECT_TRUE(ranAs(vorn({"exec", "", "echo x"}), 0,
                    std::string(kFoundPrefix) + "' (job: b)\n" + kEnabling + "x\n", ""));
}

}  // namespace
}  // namespace vorn::test

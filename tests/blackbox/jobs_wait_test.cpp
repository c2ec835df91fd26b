// `vorn run` after the start report: polling the job's status, printing its
// output and its outcome, and URL access for a persistent job.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/blackbox/jobs_fixture.hpp"

namespace vorn::test {
namespace {

// The start report printed before any polling. The persistent form adds one line before
// "Running...".
const std::string kStarted = "🚀 Job started: job-1\n📁 Workspace: w\n⏳ Running...\n\n";
const std::string kPersistentStarted =
    "🚀 Job started: job-1\n📁 Workspace: w\n🔄 Persistent: VM will stay alive for URL access\n"
    "⏳ Running...\n\n";

// Builds a log answer body. Messages are inserted without escaping, so callers pass JSON-escaped
// text: "hello\\n" becomes a JSON \n, that is, a newline in the message. For example,
// logs({{"stdout","x"}}) gives
// {"logs":[{"timestamp":"t","level":"info","source":"stdout","message":"x"}]}.
std::string logs(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string body = R"({"logs":[)";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) body += ",";
    body += R"({"timestamp":"t","level":"info","source":")" + entries[i].first +
            R"(","message":")" + entries[i].second + R"("})";
  }
  return body + "]}";
}

class JobsWaitTest : public JobsTest {
 protected:
  // Every test here starts after the service has accepted job "job-1", so the start report always
  // names it.
  void SetUp() override {
    JobsTest::SetUp();
    acceptJob("job-1");
  }
  // Queues one status answer per body, answered to successive status fetches in order.
  void statuses(std::vector<std::string> bodies) {
    std::vector<Answer> answers;
    for (auto& body : bodies) answers.push_back(jsonAnswer(200, std::move(body)));
    service_.answerSequence("GET", statusPath("job-1"), std::move(answers));
  }
  void logAnswer(std::string body) {
    service_.answer("GET", logsPath("job-1"), jsonAnswer(200, std::move(body)));
  }
};

// Three polls run before the output is fetched, and the log is requested once, after the final
// status. The stdout entry goes to stdout and the stderr entry to stderr, each with its trailing
// newline trimmed and one newline added.
TEST_F(JobsWaitTest, PendingRunningCompletedThenOutput) {
  statuses({R"({"status":"pending"})", R"({"status":"running"})",
            R"({"status":"completed","exit_code":0})"});
  logAnswer(logs({{"stdout", "hello\\n"}, {"stderr", "careful\\n"}}));
  EXPECT_TRUE(ranAs(vorn({"run", "-w", "w", "echo", "hello"}), 0,
                    kStarted + "hello\n\n✅ Completed (exit code: 0)\n", "careful\n"));
  EXPECT_EQ(requestLines(),
            (std::vector<std::string>{"POST /api/v1/vorn-jobs", "GET " + statusPath("job-1"),
                                      "GET " + statusPath("job-1"), "GET " + statusPath("job-1"),
                                      "GET " + logsPath("job-1")}));
  // Every request carries the bearer token. GETs send no Content-Type header and no body.
  for (const RecordedRequest& request : service_.requests()) {
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
    if (request.method == "GET") {
      EXPECT_EQ(request.headerCount("Content-Type"), 0u) << request.target;
      EXPECT_EQ(request.body, "");
    }
  }
}

// Every request of one command goes over one connection. The job has ended
// at the first fetch, so no pause lies between the requests.
TEST_F(JobsWaitTest, RequestsShareOneConnection) {
  statuses({R"({"status":"completed"})"});
  logAnswer("{}");
  // The first status is already final, so the log fetch follows immediately and all three requests
  // must reuse a single connection.
  const RunResult result = vorn({"run", "-w", "w", "s"});
  ASSERT_EQ(result.exitCode, 0) << result.describe();
  EXPECT_EQ(requestLines(),
            (std::vector<std::string>{"POST /api/v1/vorn-jobs", "GET " + statusPath("job-1"),
                                      "GET " + logsPath("job-1")}));
  EXPECT_EQ(service_.connectionCount(), 1u);
}

TEST_F(JobsWaitTest, ErrorOutcomePrintsOutputFirstAndFails) {
  statuses({R"({"status":"error","exit_code":2})"});
  logAnswer(logs({{"stdout", "partial"}, {"stderr", "boom"}}));
  // mergeOutput joins both streams, so the job's stdout and stderr lines must come before the
  // failure message.
  const RunResult result = vornHere({"run", "-w", "w", "s"}, /*mergeOutput=*/true);
  EXPECT_TRUE(ranAs(
      result, 2, kStarted + "partial\nboom\n" + failure("run", "job failed with exit code 2"), ""));
}

// vorn ends with the job's own exit code, so `vorn run "make test" && deploy`
// deploys only what passed.
TEST_F(JobsWaitTest, TheJobsExitCodeIsVornsExitStatus) {
  // Exit codes 0 through 255 pass through unchanged. The codes 256 and -1 do not fit and become 1.
  // An "error" status with exit code 0 still exits 1, so a failed job never looks successful.
  struct Row {
    const char* status;
    const char* exitCode;
    int expected;
  };
  const Row rows[] = {
      {"completed", "0", 0},   {"completed", "2", 2},  {"completed", "255", 255},
      {"completed", "256", 1}, {"completed", "-1", 1}, {"error", "0", 1},
      {"error", "2", 2},       {"error", "255", 255},  {"error", "256", 1},
      {"error", "-1", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.status) + " " + row.exitCode);
    statuses(
        {R"({"status":")" + std::string(row.status) + R"(","exit_code":)" + row.exitCode + "}"});
    logAnswer("{}");
    const std::string code = row.exitCode;
    // "completed" prints the completion line even for a non-zero code, while "error" prints a
    // failure message and nothing after the start report.
    if (std::string(row.status) == "completed") {
      EXPECT_TRUE(ranAs(vorn({"run", "-w", "w", "s"}), row.expected,
                        kStarted + "\n✅ Completed (exit code: " + code + ")\n", ""));
    } else {
      EXPECT_TRUE(ranAs(vorn({"run", "-w", "w", "s"}), row.expected, kStarted,
                        failure("run", "job failed with exit code " + code)));
    }
  }
}

// The exit_code on the pending record is ignored: the wait ends at the error record, whose code 4
// wins. The third status is never fetched, so there are 2 fetches.
TEST_F(JobsWaitTest, TheRecordThatEndedTheWaitGivesTheExitCode) {
  statuses({R"({"status":"pending","exit_code":7})", R"({"status":"error","exit_code":4})",
            R"({"status":"completed","exit_code":0})"});
  logAnswer("{}");
  EXPECT_TRUE(ranAs(vorn({"run", "-w", "w", "s"}), 4, kStarted,
                    failure("run", "job failed with exit code 4")));
  EXPECT_EQ(service_.requestsTo("GET", statusPath("job-1")).size(), 2u);
}

// Status answers that may still change are waited through (the unit tests
// show the whole 30 s of a job the service does not know); the others end
// the wait at once.
TEST_F(JobsWaitTest, StatusAnswersOtherThan2xx) {
  // 503 and 404 are retried, and the job then completes with one retry each. A 401 ends the wait
  // at once with an API error, and the log is not fetched.
  const Answer completed = jsonAnswer(200, R"({"status":"completed","exit_code":0})");
  struct Row {
    const char* name;
    std::vector<Answer> answers;
    size_t fetches;
    std::string failure;  // empty: the job completes
  };
  const std::vector<Row> rows = {
      {"busy, then completed", {Answer{503, "busy", {}, {}}, completed}, 2, ""},
      {"not known yet, then completed", {jsonAnswer(404, "{}"), completed}, 2, ""},
      {"token revoked",
       {jsonAnswer(401, R"({"error":"unauthorized"})")},
       1,
       R"(failed to get job status: API error (401): {"error":"unauthorized"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestService service;
    ASSERT_TRUE(service.ok());
    service.answer("POST", kJobsPath, jsonAnswer(200, R"({"request_id":"job-1"})"));
    service.answerSequence("GET", statusPath("job-1"), row.answers);
    service.answer("GET", logsPath("job-1"), jsonAnswer(200, logs({{"stdout", "done"}})));
    Environment e = env();
    e["VORN_API_URL"] = service.url();
    const RunResult run = runVorn({"run", "-w", "w", "s"}, e);
    if (row.failure.empty()) {
      EXPECT_TRUE(ranAs(run, 0, kStarted + "done\n\n✅ Completed (exit code: 0)\n", ""));
    } else {
      EXPECT_TRUE(ranAs(run, 1, kStarted,
                        expectedFailure("run", row.failure, "\"" + service.url() + "\"")));
      // After a status failure no log request is made.
      EXPECT_TRUE(service.requestsTo("GET", logsPath("job-1")).empty());
    }
    EXPECT_EQ(service.requestsTo("GET", statusPath("job-1")).size(), row.fetches);
  }
}

// A failed log fetch only adds a warning on stderr. The exit code is still the job's 3, and the
// completion line still prints.
TEST_F(JobsWaitTest, ALogThatCannotBeFetchedIsAWarning) {
  statuses({R"({"status":"completed","exit_code":3})"});
  service_.answer("GET", logsPath("job-1"), Answer{500, "log store down", {}, {}});
  EXPECT_TRUE(ranAs(vorn({"run", "-w", "w", "s"}), 3, kStarted + "\n✅ Completed (exit code: 3)\n",
                    "Warning: failed to get job output: API error (500): log store down\n"));
}

// The output printed is one message per stream: the longest after trimming, with the first one
// kept when lengths are equal. Sources must match "stdout" or "stderr" exactly, and trimming
// includes Unicode spaces such as U+3000, U+00A0, U+2028 and U+0085. A missing or non-JSON log
// prints nothing and gives no warning.
TEST_F(JobsWaitTest, OutputPickedFromTheLog) {
  struct Row {
    const char* name;
    std::string logBody;
    std::string out;  // after the start report, before the outcome
    std::string err;
  };
  const Row rows[] = {
      {"LongestStdout",
       logs({{"stdout", "hello"}, {"stdout", "   "}, {"stdout", "hello world"}, {"stdout", "bye"}}),
       "hello world\n", ""},
      {"FirstOfEqualLength", logs({{"stdout", "aaaa"}, {"stdout", "bbbb"}}), "aaaa\n", ""},
      {"SourcesExact",
       logs({{"STDOUT", "shouting source"}, {"system", "other source"}, {"stdout", "ok"}}), "ok\n",
       ""},
      {"Trimmed", logs({{"stdout", "   done\\n"}}), "done\n", ""},
      {"UnicodeSpacesTrimmed", logs({{"stdout", "\\u3000\\u00a0x\\u2028\\u0085"}}), "x\n", ""},
      {"OnlyStderr", logs({{"stderr", "e1"}, {"stderr", "e-two"}}), "", "e-two\n"},
      {"NoLogs", "{}", "", ""},
      {"LogsNotJson", "<html>500</html>", "", ""},
  };
  // The status answer is queued once before the loop, and logAnswer replaces the log answer for
  // each row.
  statuses({R"({"status":"completed","exit_code":0})"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logAnswer(row.logBody);
    EXPECT_TRUE(ranAs(vorn({"run", "-w", "w", "s"}), 0,
                      kStarted + row.out + "\n✅ Completed (exit code: 0)\n", row.err));
  }
}

// A persistent job stops waiting once it is running. Without --url no access request is sent even
// though a subdomain is known.
TEST_F(JobsWaitTest, PersistentJobEndsWhenRunningWithoutUrl) {
  statuses({R"({"status":"pending"})", R"({"status":"running","subdomain":"abc"})"});
  logAnswer(logs({{"stdout", "serving"}}));
  EXPECT_TRUE(ranAs(vorn({"run", "-w", "w", "-p", "s"}), 0,
                    kPersistentStarted + "serving\n\n🔄 Running (persistent)\n", ""));
  EXPECT_TRUE(service_.requestsTo("POST", accessPath("job-1")).empty());
}

// The URL comes from the subdomain of the running record, and --port 3000 goes into the access
// body.
TEST_F(JobsWaitTest, PersistentJobWithUrlGetsAccess) {
  statuses({R"({"status":"running","subdomain":"abc123"})"});
  logAnswer("{}");
  service_.answer("POST", accessPath("job-1"), jsonAnswer(200, R"({"success":true})"));
  EXPECT_TRUE(ranAs(vorn({"run", "-w", "w", "-p", "--url", "--port", "3000", "s"}), 0,
                    kPersistentStarted + "\n🌐 URL: https://abc123.apps.nobrel.io\n"
                                         "   (VM will auto-wake on request if sleeping)\n"
                                         "\n🔄 Running (persistent)\n",
                    ""));
  const auto access = service_.requestsTo("POST", accessPath("job-1"));
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(access[0].body, R"({"port":3000})");
  EXPECT_EQ(access[0].header("Content-Type"), "application/json");
  // Access comes after the output was fetched.
  EXPECT_EQ(requestLines().back(), "POST " + accessPath("job-1"));
}

// Access is still requested, with the default port 8080, but no URL line is printed without a
// subdomain.
TEST_F(JobsWaitTest, UrlAccessWithoutSubdomainPrintsNoUrl) {
  statuses({R"({"status":"running"})"});
  logAnswer("{}");
  service_.answer("POST", accessPath("job-1"), jsonAnswer(200, "{}"));
  EXPECT_TRUE(ranAs(vorn({"run", "-w", "w", "-p", "--url", "s"}), 0,
                    kPersistentStarted + "\n🔄 Running (persistent)\n", ""));
  ASSERT_EQ(service_.requestsTo("POST", accessPath("job-1")).size(), 1u);
  EXPECT_EQ(service_.requestsTo("POST", accessPath("job-1"))[0].body, R"({"port":8080})");
}

// A refused access (a 201 here) is only a warning: the run exits 0, and the warning wraps the
// "failed to enable access" message with the raw body.
TEST_F(JobsWaitTest, RefusedUrlAccessIsAWarning) {
  statuses({R"({"status":"running","subdomain":"abc"})"});
  logAnswer("{}");
  service_.answer("POST", accessPath("job-1"), jsonAnswer(201, R"({"note":"created"})"));
  EXPECT_TRUE(ranAs(
      vorn({"run", "-w", "w", "-p", "--url", "s"}), 0,
      kPersistentStarted + "\n🔄 Running (persistent)\n",
      "Warning: failed to enable URL access: failed to enable access: {\"note\":\"created\"}\n"));
}

// A persistent job that completes gets the normal completion line and no access request, even with
// --url.
TEST_F(JobsWaitTest, PersistentJobThatCompletesGetsNoAccess) {
  statuses({R"({"status":"completed","exit_code":0})"});
  logAnswer("{}");
  EXPECT_TRUE(ranAs(vorn({"run", "-w", "w", "-p", "--url", "s"}), 0,
                    kPersistentStarted + "\n✅ Completed (exit code: 0)\n", ""));
  EXPECT_TRUE(service_.requestsTo("POST", accessPath("job-1")).empty());
}

// The id is printed raw in the start report but percent-encoded into one path segment for the
// status and log fetches.
TEST_F(JobsWaitTest, JobIdentifierIsOnePathSegment) {
  acceptJob("a/b?c");
  service_.answer("GET", statusPath("a%2Fb%3Fc"), jsonAnswer(200, R"({"status":"completed"})"));
  service_.answer("GET", logsPath("a%2Fb%3Fc"), jsonAnswer(200, logs({{"stdout", "ok"}})));
  EXPECT_TRUE(ranAs(
      vorn({"run", "-w", "w", "s"}), 0,
      "🚀 Job started: a/b?c\n📁 Workspace: w\n⏳ Running...\n\nok\n\n✅ Completed (exit code: 0)\n",
      ""));
}

}  // namespace
}  // namespace vorn::test

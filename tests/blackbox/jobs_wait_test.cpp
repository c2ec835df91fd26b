// `vorn run` after the start report: polling the job's status, printing its
// output and its outcome, and URL access for a persistent job.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/blackbox/jobs_fixture.hpp"

namespace vorn::test {
namespace {

const std::string kStarted = "🚀 Job started: job-1\n📁 Workspace: w\n⏳ Running...\n\n";
const std::string kPersistentStarted =
    "🚀 Job started: job-1\n📁 Workspace: w\n🔄 Persistent: VM will stay alive for URL access\n"
    "⏳ Running...\n\n";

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
  void SetUp() override {
    JobsTest::SetUp();
    acceptJob("job-1");
  }
  void statuses(std::vector<std::string> bodies) {
    std::vector<Answer> answers;
    for (auto& body : bodies) answers.push_back(jsonAnswer(200, std::move(body)));
    service_.answerSequence("GET", statusPath("job-1"), std::move(answers));
  }
  void logAnswer(std::string body) {
    service_.answer("GET", logsPath("job-1"), jsonAnswer(200, std::move(body)));
  }
};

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
  for (const RecordedRequest& request : service_.requests()) {
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
    if (request.method == "GET") {
      EXPECT_EQ(request.headerCount("Content-Type"), 0u) << request.target;
      EXPECT_EQ(request.body, "");
    }
  }
}

TEST_F(JobsWaitTest, StatusRequestsShareOneConnection) {
  statuses({R"({"status":"pending"})", R"({"status":"pending"})", R"({"status":"pending"})",
            R"({"status":"pending"})", R"({"status":"pending"})", R"({"status":"pending"})",
            R"({"status":"completed"})"});
  logAnswer("{}");
  const RunResult result = vorn({"run", "-w", "w", "s"});
  ASSERT_EQ(result.exitCode, 0) << result.describe();
  EXPECT_EQ(service_.requestsTo("GET", statusPath("job-1")).size(), 7u);
  EXPECT_EQ(service_.connectionCount(), 1u);
}

TEST_F(JobsWaitTest, OnlyExactEndingWordsEndTheWait) {
  statuses({R"({"status":"Completed","exit_code":9})", R"({"status":"ERROR","exit_code":9})",
            "<html>502</html>", R"({"status":"running","exit_code":9})",
            R"({"status":"completed","exit_code":0})"});
  logAnswer("{}");
  EXPECT_TRUE(
      ranAs(vorn({"run", "-w", "w", "s"}), 0, kStarted + "\n✅ Completed (exit code: 0)\n", ""));
  EXPECT_EQ(service_.requestsTo("GET", statusPath("job-1")).size(), 5u);
}

TEST_F(JobsWaitTest, ErrorOutcomePrintsOutputFirstAndFails) {
  statuses({R"({"status":"error","exit_code":2})"});
  logAnswer(logs({{"stdout", "partial"}, {"stderr", "boom"}}));
  const RunResult result = vornHere({"run", "-w", "w", "s"}, /*mergeOutput=*/true);
  EXPECT_TRUE(ranAs(
      result, 1, kStarted + "partial\nboom\n" + failure("run", "job failed with exit code 2"), ""));
}

TEST_F(JobsWaitTest, CompletedWithNonZeroCodeSucceeds) {
  statuses({R"({"status":"completed","exit_code":3})"});
  logAnswer(logs({{"stderr", "not found"}}));
  EXPECT_TRUE(ranAs(vorn({"run", "-w", "w", "s"}), 0, kStarted + "\n✅ Completed (exit code: 3)\n",
                    "not found\n"));
}

TEST_F(JobsWaitTest, TheRecordThatEndedTheWaitGivesTheExitCode) {
  statuses({R"({"status":"pending","exit_code":7})", R"({"status":"error","exit_code":4})",
            R"({"status":"completed","exit_code":0})"});
  logAnswer("{}");
  EXPECT_TRUE(ranAs(vorn({"run", "-w", "w", "s"}), 1, kStarted,
                    failure("run", "job failed with exit code 4")));
  EXPECT_EQ(service_.requestsTo("GET", statusPath("job-1")).size(), 2u);
}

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
  statuses({R"({"status":"completed","exit_code":0})"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logAnswer(row.logBody);
    EXPECT_TRUE(ranAs(vorn({"run", "-w", "w", "s"}), 0,
                      kStarted + row.out + "\n✅ Completed (exit code: 0)\n", row.err));
  }
}

TEST_F(JobsWaitTest, PersistentJobEndsWhenRunningWithoutUrl) {
  statuses({R"({"status":"pending"})", R"({"status":"running","subdomain":"abc"})"});
  logAnswer(logs({{"stdout", "serving"}}));
  EXPECT_TRUE(ranAs(vorn({"run", "-w", "w", "-p", "s"}), 0,
                    kPersistentStarted + "serving\n\n🔄 Running (persistent)\n", ""));
  EXPECT_TRUE(service_.requestsTo("POST", accessPath("job-1")).empty());
}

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

TEST_F(JobsWaitTest, UrlAccessWithoutSubdomainPrintsNoUrl) {
  statuses({R"({"status":"running"})"});
  logAnswer("{}");
  service_.answer("POST", accessPath("job-1"), jsonAnswer(200, "{}"));
  EXPECT_TRUE(ranAs(vorn({"run", "-w", "w", "-p", "--url", "s"}), 0,
                    kPersistentStarted + "\n🔄 Running (persistent)\n", ""));
  ASSERT_EQ(service_.requestsTo("POST", accessPath("job-1")).size(), 1u);
  EXPECT_EQ(service_.requestsTo("POST", accessPath("job-1"))[0].body, R"({"port":8080})");
}

TEST_F(JobsWaitTest, RefusedUrlAccessIsAWarning) {
  statuses({R"({"status":"running","subdomain":"abc"})"});
  logAnswer("{}");
  service_.answer("POST", accessPath("job-1"), jsonAnswer(201, R"({"note":"created"})"));
  EXPECT_TRUE(ranAs(
      vorn({"run", "-w", "w", "-p", "--url", "s"}), 0,
      kPersistentStarted + "\n🔄 Running (persistent)\n",
      "Warning: failed to enable URL access: failed to enable access: {\"note\":\"created\"}\n"));
}

TEST_F(JobsWaitTest, PersistentJobThatCompletesGetsNoAccess) {
  statuses({R"({"status":"completed","exit_code":0})"});
  logAnswer("{}");
  EXPECT_TRUE(ranAs(vorn({"run", "-w", "w", "-p", "--url", "s"}), 0,
                    kPersistentStarted + "\n✅ Completed (exit code: 0)\n", ""));
  EXPECT_TRUE(service_.requestsTo("POST", accessPath("job-1")).empty());
}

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

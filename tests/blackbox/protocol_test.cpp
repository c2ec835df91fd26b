// What vorn does with the service's redirects, the environment's proxies, a
// password in the base URL and an output it cannot write.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/cli_texts.hpp"
#include "tests/support/net.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run_matchers.hpp"
#include "tests/support/test_service.hpp"

namespace vorn::test {
namespace {

constexpr char kToken[] = "tok-1";
const std::string kStatusTarget = "/api/v1/vorn-jobs/job-1/status";
const std::string kRecord = R"({"request_id":"job-1","status":"running","workspace_id":"w"})";
const std::string kStatusReport =
    "Job ID:     job-1\nStatus:     running\nWorkspace:  w\nExit Code:  0\n";

Environment envFor(const std::string& url) {
  Environment env = basicEnvironment();
  env["VORN_API_URL"] = url;
  env["VORN_TOKEN"] = kToken;
  return env;
}

Answer redirectTo(int status, const std::string& location) {
  return Answer{status, "", {{"Location", location}}, {}};
}

// The same machine under another name: a different host for the token rule.
std::string otherHostUrl(const TestService& service) {
  return "http://localhost:" + std::to_string(service.port());
}

class Redirects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.ok());
    ASSERT_TRUE(other_.ok());
  }
  TestService service_;
  TestService other_;
};

TEST_F(Redirects, AGetFollowsAndTheTokenStaysWithTheHost) {
  struct Row {
    const char* name;
    int status;
    bool otherHost;
  };
  const Row rows[] = {
      {"moved permanently, same host", 301, false},
      {"found, same host", 302, false},
      {"found, other host", 302, true},
      {"permanent, other host", 308, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestService& target = row.otherHost ? other_ : service_;
    const std::string base = row.otherHost ? otherHostUrl(other_) : service_.url();
    service_.answer("GET", kStatusTarget, redirectTo(row.status, base + "/v2/job-1/status"));
    target.answer("GET", "/v2/job-1/status", jsonAnswer(200, kRecord));
    const size_t before = target.requestsTo("GET", "/v2/job-1/status").size();
    EXPECT_TRUE(ranAs(runVorn({"status", "job-1"}, envFor(service_.url())), 0, kStatusReport, ""));
    const auto followed = target.requestsTo("GET", "/v2/job-1/status");
    ASSERT_EQ(followed.size(), before + 1);
    if (row.otherHost) {
      EXPECT_EQ(followed.back().headerCount("Authorization"), 0u);
    } else {
      EXPECT_EQ(followed.back().header("Authorization"), std::string("Bearer ") + kToken);
    }
  }
}

TEST_F(Redirects, APostIsSentAgainOrBecomesAGet) {
  struct Row {
    const char* name;
    int status;
    bool otherHost;
    const char* methodAfter;
  };
  const Row rows[] = {
      {"307, same host", 307, false, "POST"},
      {"308, other host", 308, true, "POST"},
      {"302, same host", 302, false, "GET"},
      {"303, other host", 303, true, "GET"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestService service;
    TestService other;
    ASSERT_TRUE(service.ok() && other.ok());
    TestService& target = row.otherHost ? other : service;
    const std::string base = row.otherHost ? otherHostUrl(other) : service.url();
    service.answer("POST", "/api/v1/vorn-jobs", redirectTo(row.status, base + "/v2/jobs"));
    target.answer(row.methodAfter, "/v2/jobs", jsonAnswer(200, R"({"request_id":"job-1"})"));
    service.answer("GET", kStatusTarget, jsonAnswer(200, R"({"status":"completed"})"));
    service.answer("GET", "/api/v1/vorn-jobs/job-1/logs", jsonAnswer(200, "{}"));
    const RunResult run = runVorn({"run", "-e", "echo hi"}, envFor(service.url()));
    EXPECT_TRUE(ranAs(run, 0,
                      "🚀 Job started: job-1\n⚡ Mode: ephemeral (no S3 sync)\n⏳ Running...\n\n"
                      "\n✅ Completed (exit code: 0)\n",
                      ""));
    const auto followed = target.requestsTo(row.methodAfter, "/v2/jobs");
    ASSERT_EQ(followed.size(), 1u);
    const RecordedRequest first = service.requestsTo("POST", "/api/v1/vorn-jobs").at(0);
    if (std::string(row.methodAfter) == "POST") {
      EXPECT_EQ(followed[0].body, first.body);
      EXPECT_EQ(followed[0].header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(followed[0].body, "");
      EXPECT_EQ(followed[0].headerCount("Content-Type"), 0u);
    }
    EXPECT_EQ(followed[0].headerCount("Authorization"), row.otherHost ? 0u : 1u);
  }
}

TEST_F(Redirects, TheWaitFollowsARedirectToTheSameHost) {
  service_.answer("POST", "/api/v1/vorn-jobs", jsonAnswer(200, R"({"request_id":"job-1"})"));
  service_.answer("GET", kStatusTarget, redirectTo(302, "/elsewhere/job-1/status"));
  service_.answer("GET", "/elsewhere/job-1/status",
                  jsonAnswer(200, R"({"status":"completed","exit_code":0})"));
  service_.answer("GET", "/api/v1/vorn-jobs/job-1/logs", jsonAnswer(200, "{}"));
  EXPECT_TRUE(ranAs(runVorn({"run", "-e", "s"}, envFor(service_.url())), 0,
                    "🚀 Job started: job-1\n⚡ Mode: ephemeral (no S3 sync)\n⏳ Running...\n\n"
                    "\n✅ Completed (exit code: 0)\n",
                    ""));
  EXPECT_EQ(service_.requestsTo("GET", kStatusTarget).size(), 1u);
}

TEST(Proxies, AreNeverUsedForTheLocalService) {
  TestService service;
  TestService proxy;
  ASSERT_TRUE(service.ok() && proxy.ok());
  proxy.setDefaultAnswer(jsonAnswer(200, R"({"request_id":"from-proxy","status":"proxied"})"));
  service.answer("GET", kStatusTarget, jsonAnswer(200, kRecord));
  for (const std::string& base : {service.url(), otherHostUrl(service)}) {
    SCOPED_TRACE(base);
    Environment env = envFor(base);
    for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      env[name] = proxy.url();
    }
    EXPECT_TRUE(ranAs(runVorn({"status", "job-1"}, env), 0, kStatusReport, ""));
  }
  EXPECT_EQ(proxy.requestCount(), 0u);
}

// A password in the base URL never shows: not in help, not in a usage block,
// not in any error.
TEST(UrlPassword, IsMaskedEverywhere) {
  TestService service;
  ASSERT_TRUE(service.ok());
  service.answer("GET", "/api/v1/vorn-jobs?limit=10", Answer{401, "denied", {}, {}});
  const std::string port = std::to_string(service.port());
  const std::string closed = std::to_string(freePort());
  struct Row {
    std::string base;
    std::vector<std::string> args;
    int exitCode;
    std::string shown;  // what stands where the URL is printed
  };
  const std::vector<Row> rows = {
      {"http://me:s3cret@127.0.0.1:" + port, {"--help"}, 0, "http://me:***@127.0.0.1:" + port},
      {"http://me:s3cret@127.0.0.1:" + port, {"list"}, 1, "http://me:***@127.0.0.1:" + port},
      {"http://me:s3cret@127.0.0.1:" + port, {"run"}, 1, "http://me:***@127.0.0.1:" + port},
      {"http://me:s3cret@127.0.0.1:" + closed,
       {"status", "x"},
       1,
       "http://me:***@127.0.0.1:" + closed},
      {"http://me:s3cret@127.0.0.1:bad", {"list"}, 1, "http://me:***@127.0.0.1:bad"},
      {"http://me:s3cret@127.0.0.1:bad", {"status", "x"}, 1, "http://me:***@127.0.0.1:bad"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.base + " " + row.args[0]);
    const RunResult run = runVorn(row.args, envFor(row.base));
    EXPECT_EQ(run.exitCode, row.exitCode) << run.describe();
    EXPECT_EQ(run.out.find("s3cret"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
    EXPECT_NE((run.out + run.err).find(row.shown), std::string::npos) << run.describe();
  }
}

// Output that cannot be written is vorn's failure, whatever the command did.
TEST(Output, AFullDiskIsAFailure) {
  TestService service;
  ASSERT_TRUE(service.ok());
  service.answer("GET", "/api/v1/vorn-jobs?limit=10", jsonAnswer(200, R"({"jobs":[]})"));
  service.answer("GET", kStatusTarget, jsonAnswer(200, kRecord));
  const std::string vorn = vornBinary();
  struct Row {
    std::string shell;  // run with /bin/sh -c, "$0" being vorn
    int exitCode;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"exec \"$0\" list > /dev/full", 1, "Error: write /dev/stdout: no space left on device\n"},
      {"exec \"$0\" status job-1 > /dev/full", 1,
       "Error: write /dev/stdout: no space left on device\n"},
      {"exec \"$0\" --help > /dev/full", 1, "Error: write /dev/stdout: no space left on device\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shell);
    RunOptions options;
    options.executable = "/bin/sh";
    options.args = {"-c", row.shell, vorn};
    options.env = envFor(service.url());
    const RunResult run = runProcess(options);
    EXPECT_EQ(run.exitCode, row.exitCode) << run.describe();
    EXPECT_EQ(run.err, row.err);
  }
}

}  // namespace
}  // namespace vorn::test

// `vorn run` up to the start report: option checks, the token check, the
// create-job body for each combination of options, the automatic workspace
// name and how create-job answers are taken.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/blackbox/jobs_fixture.hpp"

namespace vorn::test {
namespace {

// The four option-conflict messages, printed exactly as vorn reports them under `run`.
const std::string kWorkspaceMessage =
    "cannot use --ephemeral with --workspace; ephemeral VMs have no persistent storage";
const std::string kPersistentMessage =
    "cannot use --ephemeral with --persistent; ephemeral VMs are destroyed after execution";
const std::string kBaseMessage =
    "cannot use --ephemeral with --base; ephemeral VMs have no workspace support";
const std::string kUrlMessage =
    "--url requires --persistent (-p); URL access only works with persistent VMs";
// Printed when no token is set; checked only after every option check has passed.
const std::string kTokenMessage = "API token required. Set VORN_API_TOKEN or use --token";

// Each row contains several conflicts, and only one message is expected. The checks run in a fixed
// order: --ephemeral with --workspace, then with --persistent, then with --base, and last --url
// without --persistent. The first that applies wins, so "-e -p --url" reports persistent, not url.
TEST_F(JobsTest, OptionChecksInOrderBeforeTheToken) {
  const std::string file = writeFile("a.txt", "x");
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  // The last row names an existing file with -f. The --url check still fails before that file is
  // uploaded.
  const Row rows[] = {
      {{"run", "-e", "-w", "x", "s"}, kWorkspaceMessage},
      {{"run", "-e", "-w", "x", "-p", "s"}, kWorkspaceMessage},
      {{"run", "-e", "-w", "x", "--base", "b", "--url", "s"}, kWorkspaceMessage},
      {{"run", "-e", "-p", "s"}, kPersistentMessage},
      {{"run", "-e", "-p", "--base", "b", "s"}, kPersistentMessage},
      {{"run", "-e", "-p", "--url", "s"}, kPersistentMessage},
      {{"run", "-e", "--base", "b", "s"}, kBaseMessage},
      {{"run", "-e", "--base", "b", "--url", "s"}, kBaseMessage},
      {{"run", "--url", "s"}, kUrlMessage},
      {{"run", "-e", "--url", "s"}, kUrlMessage},
      {{"run", "-w", "x", "--url", "-f", file, "s"}, kUrlMessage},
  };
  for (const Row& row : rows) {
    // Running each row with and without a token, and expecting the same message both times, shows
    // the option checks come before the token check.
    for (const bool withToken : {true, false}) {
      SCOPED_TRACE(shown(row.args) + (withToken ? " with token" : " without token"));
      EXPECT_TRUE(ranAs(vorn(row.args, withToken), 1, "", failure("run", row.message)));
    }
  }
  // No request of any kind reached the service over all 22 runs, uploads included.
  EXPECT_EQ(service_.requestCount(), 0u);
}

// The token check precedes uploads, so even the existing file given with -f is never sent.
TEST_F(JobsTest, NoTokenFailsBeforeAnyUpload) {
  const std::string file = writeFile("a.txt", "x");
  EXPECT_TRUE(
      ranAs(vorn({"run", "-f", file, "echo", "hi"}, false), 1, "", failure("run", kTokenMessage)));
  EXPECT_EQ(service_.requestCount(), 0u);
}

TEST_F(JobsTest, CreateJobBodyAndStartReportPerOptions) {
  acceptJob("job-1");
  // The start report always ends with a blank line and this hint naming the job.
  const std::string hint = "\nUse 'vorn logs job-1' to view output\n";
  const std::string started = "🚀 Job started: job-1\n";
  struct Row {
    std::vector<std::string> args;  // after "run --wait=false"
    std::string body;
    std::string out;
  };
  const Row rows[] = {
      {{"-e", "echo", "hello"},
       R"({"persistent":false,"script":"echo hello","timeout_seconds":300,"type":"inline"})",
       started + "⚡ Mode: ephemeral (no S3 sync)\n" + hint},
      {{"--base", "golden", "npm test"},
       R"({"base_workspace_id":"golden","persistent":false,"script":"npm test","timeout_seconds":300,"type":"inline"})",
       started + "📦 Base workspace: golden (read-only)\n" + hint},
      {{"--base", "golden", "-w", "fork-1", "npm test"},
       R"({"base_workspace_id":"golden","persistent":false,"script":"npm test","timeout_seconds":300,"type":"inline","workspace_id":"fork-1"})",
       started + "📁 Workspace: fork-1\n📦 Base workspace: golden (read-only)\n" + hint},
      {{"-w", "webapp", "-p", "--startup-command", "npm start", "npm install && npm start"},
       R"({"persistent":true,"script":"npm install \u0026\u0026 npm start","startup_command":"npm start","timeout_seconds":300,"type":"inline","workspace_id":"webapp"})",
       started + "📁 Workspace: webapp\n🔄 Persistent: VM will stay alive for URL access\n" +
           "🌅 Startup command: npm start\n" + hint},
      // A startup command without --persistent is sent but not reported.
      {{"-e", "--startup-command", "x", "echo"},
       R"({"persistent":false,"script":"echo","startup_command":"x","timeout_seconds":300,"type":"inline"})",
       started + "⚡ Mode: ephemeral (no S3 sync)\n" + hint},
      {{"-w", "w", "--startup-command", "x", "echo"},
       R"({"persistent":false,"script":"echo","startup_command":"x","timeout_seconds":300,"type":"inline","workspace_id":"w"})",
       started + "📁 Workspace: w\n" + hint},
      {{"-w", "w", "-t", "0", "s"},
       R"({"persistent":false,"script":"s","timeout_seconds":0,"type":"inline","workspace_id":"w"})",
       started + "📁 Workspace: w\n" + hint},
      {{"-w", "w", "--timeout=-5", "s"},
       R"({"persistent":false,"script":"s","timeout_seconds":-5,"type":"inline","workspace_id":"w"})",
       started + "📁 Workspace: w\n" + hint},
      {{"-w", "w", ""},
       R"({"persistent":false,"script":"","timeout_seconds":300,"type":"inline","workspace_id":"w"})",
       started + "📁 Workspace: w\n" + hint},
      {{"-w", "w", "echo", "a  b", "c"},
       R"({"persistent":false,"script":"echo a  b c","timeout_seconds":300,"type":"inline","workspace_id":"w"})",
       started + "📁 Workspace: w\n" + hint},
      // --port without --url is accepted and never sent; --url with
      // --wait=false never asks for access.
      {{"-w", "w", "--port", "9000", "s"},
       R"({"persistent":false,"script":"s","timeout_seconds":300,"type":"inline","workspace_id":"w"})",
       started + "📁 Workspace: w\n" + hint},
      {{"-w", "w", "-p", "--url", "s"},
       R"({"persistent":true,"script":"s","timeout_seconds":300,"type":"inline","workspace_id":"w"})",
       started + "📁 Workspace: w\n🔄 Persistent: VM will stay alive for URL access\n" + hint},
  };
  // --wait=false is put first in every row, so each run stops after the start report and sends
  // only the create-job request.
  for (const Row& row : rows) {
    std::vector<std::string> args = {"run", "--wait=false"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE(shown(args));
    // Requests pile up across rows. The count taken before the run lets the check demand exactly
    // one new request.
    const size_t before = service_.requestCount();
    EXPECT_TRUE(ranAs(vorn(args), 0, row.out, ""));
    const auto sent = service_.requests();
    ASSERT_EQ(sent.size(), before + 1);
    const RecordedRequest& request = sent.back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, kJobsPath);
    EXPECT_EQ(request.body, row.body);
    // The create-job request carries both the fixture token and a JSON content type.
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
  }
}

// With neither -w nor -e, vorn names the workspace "vorn-" plus the current Unix time in seconds.
TEST_F(JobsTest, AutomaticWorkspaceNameFromTheUnixSeconds) {
  acceptJob("job-1");
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Reading the clock before and after the run brackets the seconds vorn used. The check is exact
  // even if the run crosses a second boundary.
  const auto before = now();
  const RunResult result = vorn({"run", "--wait=false", "echo", "hi"});
  const auto after = now();
  ASSERT_EQ(result.exitCode, 0) << result.describe();

  const auto sent = service_.requestsTo("POST", kJobsPath);
  ASSERT_EQ(sent.size(), 1u);
  std::smatch match;
  const std::regex bodyPattern(
      R"re(\{"persistent":false,"script":"echo hi","timeout_seconds":300,"type":"inline","workspace_id":"(vorn-([1-9][0-9]{9}))"\})re");
  ASSERT_TRUE(std::regex_match(sent[0].body, match, bodyPattern)) << sent[0].body;
  const std::string name = match[1];
  const long long seconds = std::stoll(match[2]);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  // The report shows the generated name just as it was sent.
  EXPECT_EQ(result.out, "🚀 Job started: job-1\n📁 Workspace: " + name +
                            "\n\nUse 'vorn logs job-1' to view output\n");
  EXPECT_EQ(result.err, "");
}

// Only 200 and 202 are success for create-job. A 201 with a valid request_id still fails, and 204
// with an empty body gives a message ending in "): ".
TEST_F(JobsTest, CreateJobAnswersOtherThan200And202Fail) {
  struct Row {
    int status;
    std::string body;
  };
  const Row rows[] = {
      {201, R"({"request_id":"job-1"})"},
      {400, R"({"error":"bad script"})"},
      {500, "<html>oops</html>\n"},
      {204, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    // The answer is sent with no headers, so the error path does not depend on a JSON content
    // type.
    service_.answer("POST", kJobsPath, Answer{row.status, row.body, {}, {}});
    EXPECT_TRUE(
        ranAs(vorn({"run", "-w", "w", "s"}), 1, "",
              failure("run", "API error (" + std::to_string(row.status) + "): " + row.body)));
  }
  // One request per row: after a failed create-job no status request is made.
  EXPECT_EQ(service_.requestCount(), std::size(rows));  // no status request followed
}

TEST_F(JobsTest, Status202IsAccepted) {
  acceptJob("job-202", 202);
  EXPECT_TRUE(ranAs(
      vorn({"run", "--wait=false", "-w", "w", "s"}), 0,
      "🚀 Job started: job-202\n📁 Workspace: w\n\nUse 'vorn logs job-202' to view output\n", ""));
}

// The rows separate three faults. A missing key, including a wrongly cased "REQUEST_ID", gives one
// message. A non-string value, null included, gives another. A body that is not a JSON object
// gives a third.
TEST_F(JobsTest, AcceptedAnswerWithoutAStringRequestIdFails) {
  struct Row {
    std::string body;
    std::string message;
  };
  const Row rows[] = {
      {"{}", "invalid API response: missing request_id"},
      {R"({"id":"job-1"})", "invalid API response: missing request_id"},
      {R"({"REQUEST_ID":"job-1"})", "invalid API response: missing request_id"},
      {R"({"request_id":42})", "invalid API response: request_id is not a string"},
      {R"({"request_id":null})", "invalid API response: request_id is not a string"},
      {"not json", "invalid API response: not a JSON object"},
      {R"(["job-1"])", "invalid API response: not a JSON object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    service_.answer("POST", kJobsPath, jsonAnswer(200, row.body));
    EXPECT_TRUE(ranAs(vorn({"run", "-w", "w", "s"}), 1, "", failure("run", row.message)));
  }
  // Each failed answer ends the run with no further request.
  EXPECT_EQ(service_.requestCount(), std::size(rows));
}

// A refused connection is reported as "failed to connect to API", wrapping the transport error.
// The text after the quoted URL is left to kAnyReason.
TEST_F(JobsTest, ServiceThatCannotBeReachedIsAConnectFailure) {
  std::string closedUrl;
  {
    TestService gone;
    closedUrl = gone.url();
  }
  Environment e = env();
  e["VORN_API_URL"] = closedUrl;
  // The modified environment keeps the fixture token, so the run reaches the network step.
  const RunResult result = runVorn({"run", "-w", "w", "s"}, e);
  EXPECT_TRUE(ranAs(result, 1, "",
                    expectedFailure("run",
                                    "failed to connect to API: Post \"" + closedUrl +
                                        "/api/v1/vorn-jobs\": " + std::string(kAnyReason),
                                    "\"" + closedUrl + "\"")));
}

// Port "99999x" cannot be parsed. The error quotes the base joined to the jobs path, and only that
// prefix is compared.
TEST_F(JobsTest, MalformedBaseUrlFailsWithTheBuildError) {
  Environment e = env();
  e["VORN_API_URL"] = "http://127.0.0.1:99999x";
  const RunResult result = runVorn({"run", "-w", "w", "s"}, e);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("Error: parse \"http://127.0.0.1:99999x/api/v1/vorn-jobs\": "))
      << result.err;
}

}  // namespace
}  // namespace vorn::test

// `vorn list`, `vorn logs` and `vorn status` against a local job service:
// the request each sends and what each prints.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/cli_texts.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run_matchers.hpp"
#include "tests/support/test_service.hpp"

namespace vorn::test {
namespace {

// Separator printed under the `vorn list` header. Its width stays 90 dashes whatever the column
// widths are.
const std::string kRule90(90, '-');

// Joins four cells that are already padded, each followed by two spaces except the last, and ends
// the line. Callers do the padding with pad, so each expected row shows its own widths.
std::string jobRow(const std::string& id, const std::string& status, const std::string& workspace,
                   const std::string& created) {
  return id + "  " + status + "  " + workspace + "  " + created + "\n";
}

// Appends `spaces` blanks and never truncates. For example, pad("ID", 34) is 36 characters: the
// width of the ID column.
std::string pad(const std::string& text, size_t spaces) { return text + std::string(spaces, ' '); }

// Column widths implied here are: ID 36 (2 + 34), STATUS 10 (6 + 4), WORKSPACE 20 (9 + 11), and
// CREATED last and unpadded. Each line is followed by the fixed 90-dash rule.
const std::string kJobHeader = pad("ID", 34) + "  " + pad("STATUS", 4) + "  " +
                               pad("WORKSPACE", 11) + "  CREATED\n" + kRule90 + "\n";

// Each test gets its own TestService. SetUp stops the test at once if the service did not start,
// so no run is attempted against a dead URL.
class Inspect : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.ok()); }

  // Points vorn at the fixture's service. The default token is "T". An empty token leaves
  // VORN_TOKEN unset, which the token-check tests rely on; basicEnvironment is expected not to set
  // it.
  Environment env(const std::string& token = "T") const {
    Environment vars = basicEnvironment();
    vars["VORN_API_URL"] = service_.url();
    if (!token.empty()) vars["VORN_TOKEN"] = token;
    return vars;
  }

  // Expected standard error when the command named by `path` fails with `message`. The service URL
  // is passed in double quotes as the third argument.
  std::string failure(const std::string& path, const std::string& message) const {
    return expectedFailure(path, message, "\"" + service_.url() + "\"");
  }

  TestService service_;
};

// The default page size of 10 appears in the query string. Exactly one request is made, carrying
// the bearer token, with no body and no Content-Type or User-Agent header at all.
TEST_F(Inspect, ListSendsOneGetWithTheLimitAndTheToken) {
  service_.answer("GET", "/api/v1/vorn-jobs?limit=10", jsonAnswer(200, R"({"jobs":[]})"));
  const RunResult run = runVorn({"list"}, env("secret-token"));
  // An empty job list still prints the header and rule, exits 0 and writes nothing to standard
  // error.
  EXPECT_TRUE(ranAs(run, 0, kJobHeader, ""));
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/vorn-jobs?limit=10");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret-token");
  // headerCount of zero checks that the header is absent, not merely that it is empty.
  EXPECT_EQ(requests[0].headerCount("Content-Type"), 0u);
  EXPECT_EQ(requests[0].headerCount("User-Agent"), 0u);
  EXPECT_EQ(requests[0].body, "");
}

// The limit is not range-checked. Zero and negative values go out as given. "0x10" is read with
// its hexadecimal prefix and sent as decimal 16, so the value is parsed as an integer and
// reformatted rather than copied as text.
TEST_F(Inspect, ListLimitIsSentUnchecked) {
  struct Case {
    std::vector<std::string> args;
    std::string target;
  };
  const std::vector<Case> cases = {
      {{"list", "-n", "0"}, "/api/v1/vorn-jobs?limit=0"},
      {{"list", "--limit=-5"}, "/api/v1/vorn-jobs?limit=-5"},
      {{"list", "-n", "0x10"}, "/api/v1/vorn-jobs?limit=16"},
  };
  // A default answer serves every request, so a wrong target still gets a reply. The mismatch is
  // then caught by the target check rather than by a failed run.
  service_.setDefaultAnswer(jsonAnswer(200, R"({"jobs":[]})"));
  for (const auto& c : cases) {
    const RunResult run = runVorn(c.args, env());
    EXPECT_TRUE(ranAs(run, 0, kJobHeader, "")) << c.target;
    // Recorded requests pile up across cases, so back() is the request of the run just made.
    ASSERT_FALSE(service_.requests().empty());
    EXPECT_EQ(service_.requests().back().target, c.target);
  }
}

TEST_F(Inspect, ListColumns) {
  // Workspace names: 20 bytes whole, 21 bytes cut to 17 + "...", eight
  // two-byte characters padded by 12, eleven two-byte characters cut inside
  // the ninth character (12 characters counted, 8 spaces), an invalid byte
  // counting as one character; a long identifier and status push the line.
  const std::string twenty(20, 'w');
  // 21 bytes is one over the 20-wide column, so the expected cell keeps the first 17 bytes and
  // adds "...": 17 + 3 = 20.
  const std::string twentyOne = "abcdefghijklmnopqrstu";
  // Each é is two bytes in UTF-8: 16 bytes but 8 characters, so the cell is padded by 20 − 8 = 12.
  // Padding counts characters, not bytes.
  const std::string eightWide = "éééééééé";
  // 22 bytes is over 20, so it is cut by bytes. The first 17 bytes are 8 é plus the lead byte of
  // the ninth, then "...", giving 8 + 1 + 3 = 12 characters and 8 spaces of padding.
  const std::string elevenWide = "ééééééééééé";
  // Job six spells its keys "Request_ID" and "STATUS" and gives created_at as a number. The
  // expected row still shows its ID and status, and leaves CREATED empty.
  const std::string body =
      R"({"jobs":[)"
      R"({"request_id":"job-1","status":"completed","workspace_id":")" +
      twenty +
      R"(","created_at":"2026-12-17T10:00:00Z"},)"
      R"({"request_id":"job-2","status":"running","workspace_id":")" +
      twentyOne +
      R"(","created_at":"yesterday"},)"
      R"({"request_id":"job-3","status":"pending","workspace_id":")" +
      eightWide +
      R"("},)"
      R"({"request_id":"job-4","status":"error","workspace_id":")" +
      elevenWide +
      R"("},)"
      R"({"request_id":"0123456789012345678901234567890123456789","status":"somethinglong","workspace_id":"ws"},)"
      R"({"Request_ID":"job-6","STATUS":"x","workspace_id":"a\u00ffb","created_at":5}]})";
  service_.answer("GET", "/api/v1/vorn-jobs?limit=10", jsonAnswer(200, body));
  const std::string expected =
      kJobHeader + jobRow(pad("job-1", 31), pad("completed", 1), twenty, "2026-12-17T10:00:00Z") +
      jobRow(pad("job-2", 31), pad("running", 3), "abcdefghijklmnopq...", "yesterday") +
      jobRow(pad("job-3", 31), pad("pending", 3), pad(eightWide, 12), "") +
      // 17 bytes: eight characters and the first byte of the ninth.
      jobRow(pad("job-4", 31), pad("error", 5), pad(elevenWide.substr(0, 17) + "...", 8), "") +
      jobRow("0123456789012345678901234567890123456789", "somethinglong", pad("ws", 18), "") +
      jobRow(pad("job-6", 31), pad("x", 9), pad("a\u00ffb", 17), "");
  const RunResult run = runVorn({"list"}, env());
  EXPECT_TRUE(ranAs(run, 0, expected, ""));
}

// An error answer is the command's failure: nothing of the report is
// printed, and vorn says what the service answered.
TEST_F(Inspect, ErrorAnswersAreFailures) {
  struct Row {
    std::vector<std::string> args;
    std::string path;  // the command as its usage block names it
    std::string target;
  };
  // Each command is listed with the path its usage block uses and the target it requests. `cron
  // list` shares the same error handling.
  const std::vector<Row> commands = {
      {{"list"}, "list", "/api/v1/vorn-jobs?limit=10"},
      {{"logs", "job-1"}, "logs", "/api/v1/vorn-jobs/job-1/logs"},
      {{"status", "job-1"}, "status", "/api/v1/vorn-jobs/job-1/status"},
      {{"cron", "list"}, "cron list", "/api/v1/vorn-cron"},
  };
  // The 500 answer is HTML with a text/html type. The message still repeats the raw body verbatim,
  // trailing newline included, so the body is shown whatever its content type.
  const std::vector<Answer> answers = {
      jsonAnswer(401, R"({"error":"unauthorized"})"),
      jsonAnswer(404, R"({"error":"job not found"})"),
      Answer{500, "<html>Internal Server Error</html>\n", {{"Content-Type", "text/html"}}, {}},
  };
  for (const Row& command : commands) {
    for (const Answer& answer : answers) {
      SCOPED_TRACE(command.path + " answered " + std::to_string(answer.status));
      // Re-answering the same target before each run; the test relies on the newest answer being
      // the one served.
      service_.answer("GET", command.target, answer);
      // A failed answer exits 1 with nothing on standard output, so no part of the report is
      // printed before the error.
      EXPECT_TRUE(ranAs(runVorn(command.args, env()), 1, "",
                        failure(command.path, "API error (" + std::to_string(answer.status) +
                                                  "): " + answer.body)));
    }
  }
}

// Any 2xx answer is read as the report.
TEST_F(Inspect, Any2xxAnswerIsAReport) {
  // 203 is not 200, yet the body is still read as the job list.
  service_.answer("GET", "/api/v1/vorn-jobs?limit=10",
                  jsonAnswer(203, R"({"jobs":[{"request_id":"a","status":"running"}]})"));
  // Worked row: "a" + 35 = 36. "running" + 3 = 10, between two-space separators. The missing
  // workspace is 20 blanks. The missing created_at leaves only the final separator before the
  // newline.
  EXPECT_TRUE(ranAs(runVorn({"list"}, env()), 0,
                    kJobHeader + pad("a", 35) + "  running     " + pad("", 20) + "  \n", ""));
}

TEST_F(Inspect, LogsPrintsSourceAndMessage) {
  // An invalid byte in one message becomes U+FFFD and leaves the rest of the
  // log intact; an empty source gives empty brackets; line breaks are kept.
  const std::string body =
      "{\"logs\":["
      "{\"timestamp\":\"t1\",\"level\":\"info\",\"source\":\"system\",\"message\":\"booting\"},"
      "{\"source\":\"stdout\",\"message\":\"bad \xff byte\"},"
      "{\"source\":\"\",\"message\":\"no source\"},"
      "{\"source\":\"stderr\",\"message\":\"two\\nlines\"}]}";
  // Logs come from /logs under the job's escaped identifier; only this target is answered.
  service_.answer("GET", "/api/v1/vorn-jobs/job-1/logs", jsonAnswer(200, body));
  const RunResult run = runVorn({"logs", "job-1"}, env());
  // Each entry prints as "[source] message" plus a newline. Timestamp and level are not shown. The
  // "\n" inside the last message starts a new line without a bracketed prefix.
  EXPECT_TRUE(ranAs(run, 0,
                    "[system] booting\n[stdout] bad \xef\xbf\xbd byte\n[] no source\n"
                    "[stderr] two\nlines\n",
                    ""));
  // One request, carrying the default token "T".
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].header("Authorization"), "Bearer T");
}

TEST_F(Inspect, StatusShowsTheRecord) {
  struct Case {
    std::string name;
    std::string body;
    std::string out;
  };
  // Labels are padded to 12 columns. These four lines are printed for every record, whatever else
  // it holds.
  const std::string head =
      "Job ID:     job-9\nStatus:     running\nWorkspace:  ws\nExit Code:  3\n";
  const std::string base =
      R"("request_id":"job-9","status":"running","workspace_id":"ws","exit_code":3)";
  // Cases and outcomes: the persistent block appears only when "persistent" is true. When both are
  // present, url is shown and subdomain is not. "sleeping" adds a State line and then the
  // subdomain. stdout and stderr each follow a blank line and a heading, and are printed with an
  // added newline, so "out\n" leaves an empty line. A mistyped workspace or exit_code blanks only
  // that field, leaving 0 for the exit code.
  const std::vector<Case> cases = {
      {"plain", "{" + base + "}", head},
      {"not persistent hides the block",
       "{" + base + R"(,"sleeping":true,"url":"https://u","subdomain":"s"})", head},
      {"url wins over subdomain",
       "{" + base + R"(,"persistent":true,"url":"https://u.example","subdomain":"s"})",
       head + "Persistent: yes\nURL:        https://u.example\n"},
      {"sleeping with subdomain",
       "{" + base + R"(,"persistent":true,"sleeping":true,"subdomain":"s1"})",
       head + "Persistent: yes\nState:      sleeping (will wake on request)\nSubdomain:  s1\n"},
      {"persistent alone", "{" + base + R"(,"persistent":true})", head + "Persistent: yes\n"},
      {"outputs", "{" + base + R"(,"stdout":"out\n","stderr":"err"})",
       head + "\n--- STDOUT ---\nout\n\n\n--- STDERR ---\nerr\n"},
      {"wrong member types zero only their fields",
       R"({"request_id":"job-9","status":"running","workspace_id":7,"exit_code":"3"})",
       "Job ID:     job-9\nStatus:     running\nWorkspace:  \nExit Code:  0\n"},
  };
  for (const auto& c : cases) {
    // The same target is re-answered per case; the case name is streamed so a failure names it.
    service_.answer("GET", "/api/v1/vorn-jobs/job-9/status", jsonAnswer(200, c.body));
    EXPECT_TRUE(ranAs(runVorn({"status", "job-9"}, env()), 0, c.out, "")) << c.name;
  }
}

TEST_F(Inspect, StatusEscapesTheIdentifierAndSendsNoTokenCheck) {
  // A default answer is used because the expected target is the escaped form checked below.
  service_.setDefaultAnswer(jsonAnswer(200, R"({"request_id":"x"})"));
  // An empty token leaves VORN_TOKEN unset. `status` still runs, so it does not require a token
  // the way list and logs do.
  const RunResult run = runVorn({"status", "a/b?c d%"}, env(""));
  // Missing status and workspace print as empty, and a missing exit_code as 0.
  EXPECT_TRUE(ranAs(run, 0, "Job ID:     x\nStatus:     \nWorkspace:  \nExit Code:  0\n", ""));
  ASSERT_EQ(service_.requests().size(), 1u);
  // The whole identifier is escaped as one path segment: "/" → %2F, "?" → %3F, space → %20, "%" →
  // %25. No character of it splits the path or starts a query.
  EXPECT_EQ(service_.requests()[0].target, "/api/v1/vorn-jobs/a%2Fb%3Fc%20d%25/status");
  // "Bearer " and no token; the server's parser drops the trailing blank, as
  // HTTP allows.
  EXPECT_EQ(service_.requests()[0].header("Authorization"), "Bearer");
}

// Both commands fail before any request is made. The message text is compared exactly as vorn
// prints it.
TEST_F(Inspect, TokenRequiredForListAndLogs) {
  const std::string message = "API token required. Set VORN_API_TOKEN or use --token";
  EXPECT_TRUE(ranAs(runVorn({"list"}, env("")), 1, "", failure("list", message)));
  EXPECT_TRUE(ranAs(runVorn({"logs", "x"}, env("")), 1, "", failure("logs", message)));
  EXPECT_EQ(service_.requestCount(), 0u);
}

// The base URL and path are joined as plain text. A trailing "/" on the base therefore yields a
// target starting with "//", and the test expects vorn to send it unchanged.
TEST_F(Inspect, TrailingSlashOnTheBaseIsKept) {
  service_.setDefaultAnswer(jsonAnswer(200, R"({"jobs":[]})"));
  Environment vars = env();
  vars["VORN_API_URL"] = service_.url() + "/";
  EXPECT_TRUE(ranAs(runVorn({"list"}, vars), 0, kJobHeader, ""));
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].target, "//api/v1/vorn-jobs?limit=10");
}

// A second service speaking HTTPS, built inside the test so the fixture's plain service is not
// touched.
TEST_F(Inspect, StatusOverHttps) {
  TestService secure(TestService::Scheme::kHttps);
  ASSERT_TRUE(secure.ok());
  secure.answer("GET", "/api/v1/vorn-jobs/j/status",
                jsonAnswer(200, R"({"request_id":"j","status":"completed"})"));
  Environment vars = basicEnvironment();
  // SSL_CERT_FILE points vorn's TLS trust at the test service's CA file, so the certificate
  // verifies.
  vars["SSL_CERT_FILE"] = secure.caFile();
  // The base is given by --api instead of VORN_API_URL, and no token is set, which status does not
  // need.
  const RunResult run = runVorn({"--api", secure.url(), "status", "j"}, vars);
  EXPECT_TRUE(
      ranAs(run, 0, "Job ID:     j\nStatus:     completed\nWorkspace:  \nExit Code:  0\n", ""));

  // Without the test CA the certificate is refused.
  const RunResult untrusted = runVorn({"--api", secure.url(), "status", "j"}, basicEnvironment());
  EXPECT_EQ(untrusted.exitCode, 1) << untrusted.describe();
  EXPECT_EQ(untrusted.out, "");
  // Only the prefix is compared. The text after the quoted URL is the TLS library's reason and is
  // not fixed here.
  const std::string prefix = "Error: Get \"" + secure.url() + "/api/v1/vorn-jobs/j/status\": ";
  EXPECT_EQ(untrusted.err.substr(0, prefix.size()), prefix) << untrusted.err;
}

TEST_F(Inspect, TransportFailures) {
  // A port nobody listens on: the service is started and stopped again.
  std::string closedUrl;
  {
    // The service is destroyed at the end of this block. Its URL then names a port with no
    // listener.
    TestService gone;
    closedUrl = gone.url();
  }
  Environment vars = basicEnvironment();
  vars["VORN_TOKEN"] = "T";
  // The token is set, so the run gets past the token check and fails on connecting.
  const RunResult refused = runVorn({"--api", closedUrl, "list"}, vars);
  EXPECT_EQ(refused.exitCode, 1) << refused.describe();
  const std::string prefix = "Error: Get \"" + closedUrl + "/api/v1/vorn-jobs?limit=10\": ";
  EXPECT_EQ(refused.err.substr(0, prefix.size()), prefix) << refused.err;
  // A request failure also prints the command's usage block on standard error.
  EXPECT_NE(refused.err.find("Usage:\n  vorn list [flags]"), std::string::npos);

  // The error quotes base and path already joined, so the joined text is what fails to parse.
  const RunResult malformed = runVorn({"--api", "not a url", "status", "x"}, vars);
  EXPECT_EQ(malformed.exitCode, 1) << malformed.describe();
  // rfind with start position 0 returns 0 only when the text begins with this prefix.
  EXPECT_EQ(malformed.err.rfind("Error: parse \"not a url/api/v1/vorn-jobs/x/status\": ", 0), 0u)
      << malformed.err;
}

}  // namespace
}  // namespace vorn::test

// The `vorn cron` commands against a local job service: the request each
// sends, what each prints, and which answers count as failures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/cli_texts.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run_matchers.hpp"
#include "tests/support/test_service.hpp"

namespace vorn::test {
namespace {

// Appends exactly `spaces` spaces rather than padding to a width, so callers pass the leftover
// count themselves: pad("ID", 34) yields a 36-character column.
std::string pad(const std::string& text, size_t spaces) { return text + std::string(spaces, ' '); }

// The header has ID in 36 columns and NAME and SCHEDULE in 15 each, then the fixed columns and a
// rule of 110 dashes; the command's table must match it byte for byte.
const std::string kCronHeader = pad("ID", 34) + "  " + pad("NAME", 11) + "  " + pad("SCHEDULE", 7) +
                                "  ENABLED   RUNS    NEXT RUN\n" + std::string(110, '-') + "\n";

class Cron : public ::testing::Test {
 protected:
  // An ASSERT in SetUp ends the test before its body, so no command runs against a service that
  // failed to start.
  void SetUp() override { ASSERT_TRUE(service_.ok()); }

  // The token defaults to "T"; an empty token adds no VORN_API_TOKEN at all, which is how the
  // token-required failures are reached.
  Environment env(const std::string& token = "T") const {
    Environment vars = basicEnvironment();
    vars["VORN_API_URL"] = service_.url();
    if (!token.empty()) vars["VORN_API_TOKEN"] = token;
    return vars;
  }

  // Expected stderr for a failed command, built from the command path, the message and the service
  // URL in double quotes.
  std::string failure(const std::string& path, const std::string& message) const {
    return expectedFailure(path, message, "\"" + service_.url() + "\"");
  }

  TestService service_;
};

// Each case must exit 0 with the exact report, and send exactly one POST carrying JSON and the
// bearer token.
TEST_F(Cron, AddSendsTheBodyAndReports) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Answer answer;
    std::string body;
    std::string out;
  };
  // No next-run line appears when next_run_at is absent or null; an empty string still prints the
  // line with an empty value.
  const std::string report = "✅ Cron job created: c-1\n📅 Name: daily\n⏰ Schedule: 0 0 * * *\n";
  const std::vector<std::string> base = {"cron", "add", "-n", "daily", "-s", "0 0 * * *"};
  // Case-specific arguments go after the required name and schedule, so each case only lists what
  // differs.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::string plainBody =
      R"({"cron_expression":"0 0 * * *","name":"daily","persistent":false,"script":"tar czf b.tgz data/ \u0026\u0026 echo  ok"})";
  // Both 201 and 200 count as success here. In the last case a numeric id prints as written
  // (12.50), and an object next_run_at prints as compact JSON.
  const std::vector<Case> cases = {
      {"words joined, no next run", with({"tar", "czf", "b.tgz", "data/", "&&", "echo  ok"}),
       jsonAnswer(201, R"({"id":"c-1"})"), plainBody, report},
      {"null next run", with({"tar czf b.tgz data/ && echo  ok"}),
       jsonAnswer(201, R"({"id":"c-1","next_run_at":null})"), plainBody, report},
      {"empty next run", with({"-w", "", "tar czf b.tgz data/ && echo  ok"}),
       jsonAnswer(200, R"({"id":"c-1","next_run_at":""})"), plainBody,
       report + "⏭️  Next run: \n"},
      {"workspace and persistent", with({"--workspace", "ws", "-p", "x"}),
       jsonAnswer(201, R"({"id":"c-1","next_run_at":"2026-12-18T00:00:00Z"})"),
       R"({"cron_expression":"0 0 * * *","name":"daily","persistent":true,"script":"x","workspace_id":"ws"})",
       report + "⏭️  Next run: 2026-12-18T00:00:00Z\n"},
      {"values that are not texts", with({"x"}),
       jsonAnswer(201, R"({"id":12.50,"next_run_at":{"a": [1, true]}})"),
       R"({"cron_expression":"0 0 * * *","name":"daily","persistent":false,"script":"x"})",
       "✅ Cron job created: 12.50\n📅 Name: daily\n⏰ Schedule: 0 0 * * *\n"
       "⏭️  Next run: {\"a\":[1,true]}\n"},
  };
  for (const auto& c : cases) {
    service_.answer("POST", "/api/v1/vorn-cron", c.answer);
    // The service keeps requests from earlier cases, so the count is taken first and exactly one
    // new request is required per case.
    const size_t before = service_.requestCount();
    EXPECT_TRUE(ranAs(runVorn(c.args, env()), 0, c.out, "")) << c.name;
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    const RecordedRequest& sent = requests.back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, c.body) << c.name;
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), "Bearer T");
  }
}

// Checks run in order: token, then name, then schedule. With nothing given the token message wins,
// and a missing name is reported even when a schedule is present.
TEST_F(Cron, AddChecksInOrderBeforeSending) {
  struct Case {
    std::vector<std::string> args;
    std::string token;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"cron", "add", "x"}, "", "API token required. Set VORN_API_TOKEN or use --token"},
      {{"cron", "add", "x"}, "T", "--name is required"},
      {{"cron", "add", "-s", "* * * * *", "x"}, "T", "--name is required"},
      {{"cron", "add", "-n", "n", "x"}, "T", "--schedule is required"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(ranAs(runVorn(c.args, env(c.token)), 1, "", failure("cron add", c.message)))
        << c.message;
  }
  // Zero requests across every case shows that all the checks finish before anything is sent.
  EXPECT_EQ(service_.requestCount(), 0u);
}

TEST_F(Cron, AddRefused) {
  // A 202 counts as failure despite being 2xx, and the raw answer body, newlines included, ends
  // the error message.
  service_.answer("POST", "/api/v1/vorn-cron", jsonAnswer(202, "{\n  \"error\": \"bad\"\n}"));
  EXPECT_TRUE(ranAs(runVorn({"cron", "add", "-n", "a", "-s", "b", "x"}, env()), 1, "",
                    failure("cron add", "failed to create cron job: {\n  \"error\": \"bad\"\n}")));
}

// Names and schedules longer than 15 bytes are cut to 12 bytes plus "...", so "sixteen-bytes-xx"
// shows as "sixteen-byte..." while the 15-byte name stays whole. Runs wider than the column
// (1234567) are not cut. An empty or missing next run shows "-", and a job with only unknown
// fields shows blanks, "no" and 0.
TEST_F(Cron, ListTable) {
  const std::string body =
      R"({"cron_jobs":[)"
      R"({"id":"c-1","name":"exactly-15-byte","cron_expression":"0 0 * * *","enabled":true,"run_count":3,"next_run_at":"2026-12-18T00:00:00Z"},)"
      R"({"id":"c-2","name":"sixteen-bytes-xx","cron_expression":"*/5 1-3 * * MON-FRI","enabled":false,"run_count":1234567,"next_run_at":""},)"
      R"({"id":"c-3","last_status":"ok","workspace_id":"w","last_run_at":"t"}]})";
  service_.answer("GET", "/api/v1/vorn-cron", jsonAnswer(200, body));
  const std::string expected =
      kCronHeader + pad("c-1", 33) + "  exactly-15-byte  " + pad("0 0 * * *", 6) + "  " +
      pad("yes", 5) + "  " + pad("3", 5) + "  2026-12-18T00:00:00Z\n" + pad("c-2", 33) +
      "  sixteen-byte...  */5 1-3 * * ...  " + pad("no", 6) + "  1234567  -\n" + pad("c-3", 33) +
      "  " + pad("", 15) + "  " + pad("", 15) + "  " + pad("no", 6) + "  " + pad("0", 5) + "  -\n";
  const RunResult run = runVorn({"cron", "list"}, env());
  EXPECT_TRUE(ranAs(run, 0, expected, ""));
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].method, "GET");
  // The GET has no body, so no Content-Type header may be sent.
  EXPECT_EQ(service_.requests()[0].headerCount("Content-Type"), 0u);
}

TEST_F(Cron, ListWithNothingToShow) {
  // An empty array and a missing cron_jobs key must both print the same message and exit 0.
  for (const Answer& answer : {jsonAnswer(200, R"({"cron_jobs":[]})"), jsonAnswer(200, "{}")}) {
    service_.answer("GET", "/api/v1/vorn-cron", answer);
    EXPECT_TRUE(ranAs(runVorn({"cron", "list"}, env()), 0, "No cron jobs found\n", ""))
        << answer.body;
  }
}

// The id "c/1" must reach the service percent-encoded as c%2F1, since answers match the raw
// target. Only 200 counts as success: a 204 fails with an empty body after the prefix, and enable
// ignores the answer body.
TEST_F(Cron, RemoveEnableDisable) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    Answer answer;
    std::string body;  // expected request body
    int exitCode;
    std::string out;
    std::string errorMessage;  // empty when the command succeeds
    std::string path;
  };
  const std::vector<Case> cases = {
      {{"cron", "remove", "c/1"},
       "DELETE",
       Answer{200, "", {}, {}},
       "",
       0,
       "✅ Cron job deleted\n",
       "",
       ""},
      {{"cron", "remove", "c/1"},
       "DELETE",
       Answer{204, "", {}, {}},
       "",
       1,
       "",
       "failed to delete: ",
       "cron remove"},
      {{"cron", "remove", "c/1"},
       "DELETE",
       Answer{404, "no such cron job", {}, {}},
       "",
       1,
       "",
       "failed to delete: no such cron job",
       "cron remove"},
      {{"cron", "enable", "c/1"},
       "PATCH",
       Answer{200, "ignored", {}, {}},
       R"({"enabled":true})",
       0,
       "✅ Cron job enabled\n",
       "",
       ""},
      {{"cron", "disable", "c/1"},
       "PATCH",
       Answer{200, "", {}, {}},
       R"({"enabled":false})",
       0,
       "✅ Cron job disabled\n",
       "",
       ""},
      {{"cron", "disable", "c/1"},
       "PATCH",
       Answer{204, "", {}, {}},
       R"({"enabled":false})",
       1,
       "",
       "failed: ",
       "cron disable"},
  };
  for (const auto& c : cases) {
    service_.answer(c.method, "/api/v1/vorn-cron/c%2F1", c.answer);
    // An empty errorMessage marks a success case, so stderr must be empty.
    const std::string err = c.errorMessage.empty() ? "" : failure(c.path, c.errorMessage);
    EXPECT_TRUE(ranAs(runVorn(c.args, env()), c.exitCode, c.out, err)) << c.args[1];
    const RecordedRequest sent = service_.requests().back();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.body, c.body);
    // Content-Type is sent only with a body: none for DELETE, one for each PATCH.
    EXPECT_EQ(sent.headerCount("Content-Type"), c.body.empty() ? 0u : 1u);
  }
}

// Every subcommand checks the token first, before its own arguments, and sends nothing.
TEST_F(Cron, EveryCommandNeedsAToken) {
  const std::string message = "API token required. Set VORN_API_TOKEN or use --token";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"cron", "list"}, "cron list"},
      {{"cron", "remove", "x"}, "cron remove"},
      {{"cron", "enable", "x"}, "cron enable"},
      {{"cron", "disable", "x"}, "cron disable"},
  };
  for (const auto& [args, path] : cases) {
    EXPECT_TRUE(ranAs(runVorn(args, env("")), 1, "", failure(path, message))) << path;
  }
  EXPECT_EQ(service_.requestCount(), 0u);
}

}  // namespace
}  // namespace vorn::test

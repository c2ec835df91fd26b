// `vorn url`: the optional startup command, the access request, the job's
// subdomain and the report.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/blackbox/jobs_fixture.hpp"

namespace vorn::test {
namespace {

const std::string kJobPath = std::string(kJobsPath) + "/job-1";
const std::string kAccessPath = kJobPath + "/access";
const std::string kStatusPath = kJobPath + "/status";

// Builds the stdout expected after access is granted. Access Type is the access answer's
// access_type field, and it prints empty when the answer has none, as the "{}" answers below show.
// The wake line appears only for a non-empty wake, so report(url, 3000, "", "npm start && serve")
// gives an empty Access Type and then a Wake Command line.
std::string report(const std::string& url, int port, const std::string& accessType,
                   const std::string& wake = "") {
  std::string text = "\n✅ URL access enabled!\n\n🌐 URL: " + url +
                     "\n📡 Port: " + std::to_string(port) + "\n🔄 Access Type: " + accessType + "\n";
  if (!wake.empty()) text += "🌅 Wake Command: " + wake + "\n";
  return text + "\nThe VM will auto-wake when the URL is accessed after sleeping.\n";
}

// With no -p the port is 8080. The URL is the subdomain "abc" from the status answer put in front
// of a fixed apps host, and nothing is written to stderr.
TEST_F(JobsTest, UrlWithoutStartupCommand) {
  service_.answer("POST", kAccessPath, jsonAnswer(200, R"({"success":true,"access_type":"http"})"));
  service_.answer("GET", kStatusPath, jsonAnswer(200, R"({"status":"running","subdomain":"abc"})"));
  EXPECT_TRUE(ranAs(vorn({"url", "job-1"}), 0,
                    "🔗 Enabling URL access on port 8080...\n" +
                        report("https://abc.apps.nobrel.io", 8080, "http"),
                    ""));
  // Without --startup no PATCH is sent, and the access POST must come before the status GET that
  // supplies the subdomain.
  EXPECT_EQ(requestLines(),
            (std::vector<std::string>{"POST " + kAccessPath, "GET " + kStatusPath}));
  const auto access = service_.requestsTo("POST", kAccessPath);
  ASSERT_EQ(access.size(), 1u);
  // The access body holds only the port, written as a JSON number and compared byte for byte.
  EXPECT_EQ(access[0].body, R"({"port":8080})");
  EXPECT_EQ(access[0].header("Content-Type"), "application/json");
  EXPECT_EQ(access[0].header("Authorization"), std::string("Bearer ") + kToken);
}

// -p and --startup together: the startup command is PATCHed onto the job before access is
// requested, and each step prints its line first.
TEST_F(JobsTest, UrlWithStartupCommandSetsItFirst) {
  service_.answer("PATCH", kJobPath, jsonAnswer(200, "{}"));
  service_.answer("POST", kAccessPath, jsonAnswer(200, "{}"));
  service_.answer("GET", kStatusPath, jsonAnswer(200, R"({"subdomain":"s-1"})"));
  EXPECT_TRUE(ranAs(vorn({"url", "job-1", "-p", "3000", "--startup", "npm start && serve"}), 0,
                    "🌅 Setting startup command: npm start && serve\n"
                    "🔗 Enabling URL access on port 3000...\n" +
                        report("https://s-1.apps.nobrel.io", 3000, "", "npm start && serve"),
                    ""));
  EXPECT_EQ(requestLines(), (std::vector<std::string>{"PATCH " + kJobPath, "POST " + kAccessPath,
                                                      "GET " + kStatusPath}));
  const auto update = service_.requestsTo("PATCH", kJobPath);
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].body, R"({"startup_command":"npm start \u0026\u0026 serve"})");
  EXPECT_EQ(update[0].header("Content-Type"), "application/json");
  EXPECT_EQ(service_.requestsTo("POST", kAccessPath)[0].body, R"({"port":3000})");
}

// The port is not range-checked: --port=-1 goes into the request body and into both printed lines
// unchanged.
TEST_F(JobsTest, UrlPortIsPassedOnUnchecked) {
  service_.answer("POST", kAccessPath, jsonAnswer(200, R"({"access_type":"tcp"})"));
  service_.answer("GET", kStatusPath, jsonAnswer(200, R"({"subdomain":"x"})"));
  EXPECT_TRUE(ranAs(
      vorn({"url", "job-1", "--port=-1"}), 0,
      "🔗 Enabling URL access on port -1...\n" + report("https://x.apps.nobrel.io", -1, "tcp"), ""));
  EXPECT_EQ(service_.requestsTo("POST", kAccessPath)[0].body, R"({"port":-1})");
}

// Each row runs `url` against its own TestService and expects exit code 1. `out` is what was
// printed before the failure, and `requests` is the exact list sent, which shows that the command
// stops at the first failing step. The two 201 rows show that success is not every 2xx: a 201 for
// PATCH or for access is a refusal, and its raw body becomes the message. A status answer without
// a subdomain and a 404 HTML status answer both end with the same "no subdomain" message.
TEST_F(JobsTest, UrlFailures) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    Answer update;
    Answer access;
    Answer status;
    std::string out;
    std::string message;
    std::vector<std::string> requests;
  };
  const Answer ok = jsonAnswer(200, "{}");
  const Answer withSubdomain = jsonAnswer(200, R"({"subdomain":"abc"})");
  const std::string enabling = "🔗 Enabling URL access on port 8080...\n";
  const Row rows[] = {
      {"StartupRefused",
       {"url", "job-1", "-s", "boot"},
       Answer{500, "nope", {}, {}},
       ok,
       withSubdomain,
       "🌅 Setting startup command: boot\n",
       "failed to set startup command: nope",
       {"PATCH " + kJobPath}},
      {"StartupAnswered201",
       {"url", "job-1", "-s", "boot"},
       jsonAnswer(201, R"({"ok":1})"),
       ok,
       withSubdomain,
       "🌅 Setting startup command: boot\n",
       R"(failed to set startup command: {"ok":1})",
       {"PATCH " + kJobPath}},
      {"AccessRefused",
       {"url", "job-1"},
       ok,
       jsonAnswer(201, R"({"error":"not persistent"})"),
       withSubdomain,
       enabling,
       R"(failed to enable access: {"error":"not persistent"})",
       {"POST " + kAccessPath}},
      {"NoSubdomain",
       {"url", "job-1"},
       ok,
       ok,
       jsonAnswer(200, R"({"status":"running"})"),
       enabling,
       "no subdomain assigned to job",
       {"POST " + kAccessPath, "GET " + kStatusPath}},
      {"StatusAnswersAnError",
       {"url", "job-1"},
       ok,
       ok,
       Answer{404, "<html>no</html>", {}, {}},
       enabling,
       "no subdomain assigned to job",
       {"POST " + kAccessPath, "GET " + kStatusPath}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh service per row keeps each row's answers and recorded requests apart from the others
    // and from service_.
    TestService service;
    ASSERT_TRUE(service.ok());
    service.answer("PATCH", kJobPath, row.update);
    service.answer("POST", kAccessPath, row.access);
    service.answer("GET", kStatusPath, row.status);
    Environment e = env();
    // Points the CLI at this row's service instead of the fixture's.
    e["VORN_API_URL"] = service.url();
    EXPECT_TRUE(ranAs(runVorn(row.args, e), 1, row.out,
                      expectedFailure("url", row.message, "\"" + service.url() + "\"")));
    std::vector<std::string> lines;
    // Rebuilds the "METHOD target" list from this row's own service so it can be compared with
    // row.requests.
    for (const RecordedRequest& r : service.requests()) lines.push_back(r.method + " " + r.target);
    EXPECT_EQ(lines, row.requests);
  }
}

// Passing false as the second argument expects the token error. A request count of zero shows the
// check comes before the startup PATCH.
TEST_F(JobsTest, UrlNeedsAToken) {
  EXPECT_TRUE(ranAs(vorn({"url", "job-1", "-s", "boot"}, false), 1, "",
                    failure("url", "API token required. Set VORN_TOKEN or use --token")));
  EXPECT_EQ(service_.requestCount(), 0u);
}

TEST_F(JobsTest, UrlServiceThatCannotBeReached) {
  // The service is created and destroyed inside this block, so only its URL remains afterwards.
  std::string closedUrl;
  {
    TestService gone;
    closedUrl = gone.url();
  }
  Environment e = env();
  e["VORN_API_URL"] = closedUrl;
  // A transport failure names the method as "Post" or "Patch", then the full quoted URL, then the
  // reason. Only the line printed before the failing request appears on stdout.
  EXPECT_TRUE(ranAs(runVorn({"url", "job-1"}, e), 1, "🔗 Enabling URL access on port 8080...\n",
                    expectedFailure("url",
                                    "failed to enable access: Post \"" + closedUrl + kAccessPath +
                                        "\": " + std::string(kAnyReason),
                                    "\"" + closedUrl + "\"")));
  // With -s the PATCH is the first request, so it is the one that fails, and access is never
  // attempted.
  EXPECT_TRUE(ranAs(runVorn({"url", "job-1", "-s", "x"}, e), 1, "🌅 Setting startup command: x\n",
                    expectedFailure("url",
                                    "failed to set startup command: Patch \"" + closedUrl +
                                        kJobPath + "\": " + std::string(kAnyReason),
                                    "\"" + closedUrl + "\"")));
}

// The job id "a/b?" is percent-encoded into a single path segment ("/" as %2F, "?" as %3F). The
// answers exist only at the encoded paths, so an unencoded id would miss them.
TEST_F(JobsTest, UrlJobIdentifierIsOnePathSegment) {
  const std::string path = std::string(kJobsPath) + "/a%2Fb%3F";
  service_.answer("POST", path + "/access", jsonAnswer(200, "{}"));
  service_.answer("GET", path + "/status", jsonAnswer(200, R"({"subdomain":"q"})"));
  EXPECT_TRUE(ranAs(
      vorn({"url", "a/b?"}), 0,
      "🔗 Enabling URL access on port 8080...\n" + report("https://q.apps.nobrel.io", 8080, ""),
      ""));
}

}  // namespace
}  // namespace vorn::test

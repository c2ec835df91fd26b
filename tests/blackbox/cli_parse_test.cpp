// Parse rules seen from outside: the values a command line gives reach the
// request that the command sends to a local job service (`list` puts its
// limit into the query, `run` its script and options into the create-job
// body), and the token's sources reach the Authorization header.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/cli_texts.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run_matchers.hpp"
#include "tests/support/test_service.hpp"

namespace vorn::test {
namespace {

// What `list` prints for an empty job list.
std::string emptyJobTable() {
  // The widths are 36 for ID, 10 for STATUS and 20 for WORKSPACE, with two spaces between columns,
  // under a rule of 90 dashes. No row lines follow.
  return "ID" + std::string(34, ' ') + "  STATUS" + std::string(4, ' ') + "  WORKSPACE" +
         std::string(11, ' ') + "  CREATED\n" + std::string(90, '-') + "\n";
}

class CliParse : public ::testing::Test {
 protected:
  // The ASSERT stops the test when the service is not ok. The default list query and any unmatched
  // request get an empty job list. Every create-job POST gets a 500 with body "stop", so each run
  // command fails right after its one request.
  void SetUp() override {
    ASSERT_TRUE(service_.ok());
    service_.answer("GET", "/api/v1/vorn-jobs?limit=10", jsonAnswer(200, R"({"jobs":[]})"));
    service_.setDefaultAnswer(jsonAnswer(200, R"({"jobs":[]})"));
    service_.answer("POST", "/api/v1/vorn-jobs", Answer{500, "stop", {}, {}});
  }

  // The environment of a run against the local service, with a token.
  Environment serviceEnv(const std::string& token = "T") const {
    // An empty token leaves VORN_TOKEN out, so that the rows alone decide where a token comes
    // from.
    Environment env = basicEnvironment();
    env["VORN_API_URL"] = service_.url();
    if (!token.empty()) env["VORN_TOKEN"] = token;
    return env;
  }

  // The failure text of a command run with serviceEnv(), whose --api
  // default is the service's URL.
  std::string failure(const std::string& path, const std::string& message) const {
    // expectedFailure gets the quoted service URL as the --api default, because serviceEnv() sets
    // VORN_API_URL to it.
    return expectedFailure(path, message, "\"" + service_.url() + "\"");
  }

  TestService service_;
};

// --api and --token work before or after the command. Short options bundle ("-vn3" is -v plus -n
// 3). Numbers take prefixes and underscores: 0x1F is 31, 010 is 8, 0o17 is 15, 0b101 is 5, -1_000
// is -1000 and +7 is 7. Zero and negative values reach the query unchanged, and the last of
// repeated -n wins.
TEST_F(CliParse, ListLimitAndGlobalOptionsAnywhere) {
  const std::string url = service_.url();
  struct Row {
    std::vector<std::string> args;
    std::string target;
  };
  const Row rows[] = {
      {{"--api", url, "--token", "T", "list"}, "/api/v1/vorn-jobs?limit=10"},
      {{"list", "--token", "T", "--api", url}, "/api/v1/vorn-jobs?limit=10"},
      {{"--token=T", "list", "--api=" + url, "-n", "0"}, "/api/v1/vorn-jobs?limit=0"},
      {{"--api", url, "list", "--token", "T", "-n", "-3"}, "/api/v1/vorn-jobs?limit=-3"},
      {{"--api", url, "--token", "T", "list", "-vn", "3"}, "/api/v1/vorn-jobs?limit=3"},
      {{"--api", url, "--token", "T", "list", "-vn3"}, "/api/v1/vorn-jobs?limit=3"},
      {{"--api", url, "--token", "T", "list", "-n=0x1F"}, "/api/v1/vorn-jobs?limit=31"},
      {{"--api", url, "--token", "T", "list", "--limit=010"}, "/api/v1/vorn-jobs?limit=8"},
      {{"--api", url, "--token", "T", "list", "-n", "0o17"}, "/api/v1/vorn-jobs?limit=15"},
      {{"--api", url, "--token", "T", "list", "-n", "0b101"}, "/api/v1/vorn-jobs?limit=5"},
      {{"--api", url, "--token", "T", "list", "-n", "-1_000"}, "/api/v1/vorn-jobs?limit=-1000"},
      {{"--api", url, "--token", "T", "list", "-n", "+7"}, "/api/v1/vorn-jobs?limit=7"},
      {{"--api", url, "--token", "T", "list", "-n", "5", "-n", "6"}, "/api/v1/vorn-jobs?limit=6"},
      // Further words are ignored, also those after --.
      {{"--api", url, "--token", "T", "list", "extra", "words"}, "/api/v1/vorn-jobs?limit=10"},
      {{"--api", url, "--token", "T", "list", "--", "-n", "5"}, "/api/v1/vorn-jobs?limit=10"},
  };
  // The service keeps every request of the test, so the count must grow by exactly one per row,
  // which proves each run sent a single request.
  size_t sent = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(shown(row.args));
    EXPECT_TRUE(ranAs(runVorn(row.args), 0, emptyJobTable(), ""));
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), ++sent);
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().target, row.target);
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer T");
  }
}

// --token beats VORN_TOKEN, which beats VORN_API_TOKEN, and an empty VORN_TOKEN is skipped. In the
// last row VORN_API_URL points elsewhere, so a request arriving at the service proves --api won.
TEST_F(CliParse, TokenAndBaseUrlSources) {
  struct Row {
    std::string name;
    Environment extra;  // added to the environment; VORN_API_URL is the service's
    std::vector<std::string> args;
    std::string authorization;
  };
  const Row rows[] = {
      {"VORN_TOKEN", {{"VORN_TOKEN", "E1"}}, {"list"}, "Bearer E1"},
      {"VORN_API_TOKEN", {{"VORN_API_TOKEN", "E2"}}, {"list"}, "Bearer E2"},
      {"VORN_TOKEN first", {{"VORN_TOKEN", "E1"}, {"VORN_API_TOKEN", "E2"}}, {"list"}, "Bearer E1"},
      {"empty VORN_TOKEN counts as unset",
       {{"VORN_TOKEN", ""}, {"VORN_API_TOKEN", "E2"}},
       {"list"},
       "Bearer E2"},
      {"--token wins",
       {{"VORN_TOKEN", "E1"}, {"VORN_API_TOKEN", "E2"}},
       {"list", "--token", "C"},
       "Bearer C"},
      {"--api wins over VORN_API_URL",
       {{"VORN_TOKEN", "E1"}, {"VORN_API_URL", "http://127.0.0.1:1"}},
       {"--api", service_.url(), "list"},
       "Bearer E1"},
  };
  size_t sent = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // serviceEnv("") sets the service URL but no token, leaving the token to row.extra and the
    // arguments.
    Environment env = serviceEnv("");
    for (const auto& [name, value] : row.extra) env[name] = value;
    EXPECT_TRUE(ranAs(runVorn(row.args, env), 0, emptyJobTable(), ""));
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), ++sent);
    EXPECT_EQ(requests.back().target, "/api/v1/vorn-jobs?limit=10");
    EXPECT_EQ(requests.back().header("Authorization"), row.authorization);
  }
}

// Without a usable token, list exits 1 with this message before any request, and the count stays 0
// across all rows. The third row shows that an explicit empty --token hides VORN_TOKEN instead of
// falling back to it.
TEST_F(CliParse, NoTokenFromAnySource) {
  const std::string noToken = "API token required. Set VORN_API_TOKEN or use --token";
  struct Row {
    std::string name;
    Environment extra;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"nothing set", {}, {"list"}},
      {"both empty", {{"VORN_TOKEN", ""}, {"VORN_API_TOKEN", ""}}, {"list"}},
      {"an empty --token wins over the environment", {{"VORN_TOKEN", "E1"}}, {"list", "--token="}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Environment env = serviceEnv("");
    for (const auto& [name, value] : row.extra) env[name] = value;
    EXPECT_TRUE(ranAs(runVorn(row.args, env), 1, "", failure("list", noToken)));
  }
  EXPECT_EQ(service_.requestCount(), 0u);
}

// The body `run` sends for a job in workspace "ws" (members in key order).
std::string createJobBody(const std::string& script, long long timeout = 300,
                          bool persistent = false) {
  // Builds the JSON with its keys in alphabetical order. The script is pasted in unescaped, so
  // this helper fits only scripts without quotes or backslashes.
  return std::string("{\"persistent\":") + (persistent ? "true" : "false") + ",\"script\":\"" +
         script + "\",\"timeout_seconds\":" + std::to_string(timeout) +
         ",\"type\":\"inline\",\"workspace_id\":\"ws\"}";
}

// The service refuses every job, so each run ends right after its request.
TEST_F(CliParse, RunScriptAndOptionsReachTheCreateJobRequest) {
  struct Row {
    std::vector<std::string> args;
    std::string body;
  };
  // Positional words are joined by one space in their order wherever -w stands, and inner spacing
  // is kept ("a  b" c gives "a  b c"). After --, words like -x and --help become script text. -p
  // bundles with -w or -t, even with an attached value ("-pwws"). Boolean flags accept =T and =F,
  // the last repeated flag wins, and -t reads hex, negatives and underscores.
  const Row rows[] = {
      {{"run", "-w", "ws", "echo", "hi"}, createJobBody("echo hi")},
      {{"run", "echo", "-w", "ws", "hi"}, createJobBody("echo hi")},
      {{"run", "echo", "hi", "-w", "ws"}, createJobBody("echo hi")},
      {{"run", "-w", "ws", "a  b", "c"}, createJobBody("a  b c")},
      {{"run", "-w", "ws", ""}, createJobBody("")},
      {{"run", "-w", "ws", "--", "-x", "--help"}, createJobBody("-x --help")},
      {{"run", "-w", "ws", "-"}, createJobBody("-")},
      // A switch never takes the next word as its value.
      {{"run", "-w", "ws", "--wait", "false"}, createJobBody("false")},
      {{"run", "-w", "ws", "--wait=false", "x"}, createJobBody("x")},
      {{"run", "-pw", "ws", "x"}, createJobBody("x", 300, true)},
      {{"run", "-pwws", "x"}, createJobBody("x", 300, true)},
      {{"run", "-w=ws", "-pt", "7", "x"}, createJobBody("x", 7, true)},
      {{"run", "-w", "ws", "-pt7", "x"}, createJobBody("x", 7, true)},
      {{"run", "-w", "ws", "-p=true", "--persistent=F", "x"}, createJobBody("x")},
      {{"run", "-w", "ws", "--persistent=T", "x"}, createJobBody("x", 300, true)},
      {{"run", "-w", "ws", "-t", "0x10", "x"}, createJobBody("x", 16)},
      {{"run", "-w", "ws", "--timeout=-5", "x"}, createJobBody("x", -5)},
      {{"run", "-w", "ws", "-t", "1_000", "x"}, createJobBody("x", 1000)},
      {{"run", "-w", "other", "-w", "ws", "x"}, createJobBody("x")},
      {{"-v", "run", "x", "--workspace", "ws"}, createJobBody("x")},
  };
  // Counted as above: exactly one POST per row, checked for method, target and the exact body.
  size_t sent = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(shown(row.args));
    EXPECT_TRUE(
        ranAs(runVorn(row.args, serviceEnv()), 1, "", failure("run", "API error (500): stop")));
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), ++sent);
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().target, "/api/v1/vorn-jobs");
    EXPECT_EQ(requests.back().body, row.body);
  }
}

// What a command prints on standard output before it fails comes before the
// error in a shared stream.
TEST_F(CliParse, OutputBeforeAnErrorStaysBeforeIt) {
  // The pid keeps the file name apart from concurrent runs. The file is uploaded with -f, and the
  // upload endpoint answers 500, so run stops at the upload.
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("vorn-order-" + std::to_string(::getpid()) + ".txt");
  // The temporary ofstream is flushed and closed at the end of this statement, before vorn reads
  // the file.
  std::ofstream(file) << "data";
  service_.answer("POST", "/api/v1/vorn-files", Answer{500, "nope", {}, {}});

  RunOptions options;
  options.args = {"run", "-w", "ws", "-f", file.string(), "x"};
  options.env = serviceEnv();
  // mergeOutput sends stdout and stderr into one stream, so the expected output holds the upload
  // line and then the failure text, and the separate stderr must be empty.
  options.mergeOutput = true;
  const std::string path = file.string();
  EXPECT_TRUE(ranAs(runProcess(options), 1,
                    "\xf0\x9f\x93\xa4 Uploading " + path + "...\n" +
                        failure("run", "failed to upload " + path + ": upload failed (500): nope"),
                    ""));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace vorn::test

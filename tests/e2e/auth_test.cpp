// Requests without the service's token are refused with 401 and its JSON
// reason, which vorn shows as it is.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/local_service.hpp"
#include "tests/support/run_matchers.hpp"

namespace vorn::test {
namespace {

// The exact body of the service's 401. The vorn cases below expect it unchanged inside their
// messages.
constexpr char kUnauthorized[] = R"({"error":"unauthorized: a valid bearer token is required"})";

class AuthTest : public LocalServiceTest {
 protected:
  RunResult vornWithToken(std::vector<std::string> args, const std::string& token,
                          const std::string& workingDirectory = "") const {
    RunOptions options;
    options.args = std::move(args);
    options.env = service_->env();
    // Set after copying the service's environment, so it replaces any token that environment
    // carries.
    options.env["VORN_TOKEN"] = token;
    options.workingDirectory = workingDirectory;
    return runProcess(std::move(options));
  }
};

TEST_F(AuthTest, TheTokenIsKeptForItsOwnerOnly) {
  // Only the permission bits are compared, which must be exactly 0600. A mode of 0644 would fail.
  const auto permissions = std::filesystem::status(service_->stateDir() / "token").permissions();
  EXPECT_EQ(permissions & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(AuthTest, RawRequestsWithoutTheTokenAreRefused) {
  const std::string token = service_->token();
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
  };
  // The near misses differ by one character at the end, in either direction, so a prefix-only
  // match would show up. Only the exact token gives 200.
  const Case cases[] = {
      {"no Authorization header", {}, 401},
      {"another scheme", {"Authorization: Basic " + token}, 401},
      {"no scheme", {"Authorization: " + token}, 401},
      {"a longer token", {"Authorization: Bearer " + token + "0"}, 401},
      {"a shorter token", {"Authorization: Bearer " + token.substr(0, token.size() - 1)}, 401},
      {"an empty token", {"Authorization: Bearer "}, 401},
      {"the token", {"Authorization: Bearer " + token}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both API roots must refuse the same way.
    for (const char* path : {"/api/v1/vorn-jobs", "/api/v1/vorn-cron"}) {
      SCOPED_TRACE(path);
      HttpAnswer answer = httpGet(service_->port(), "127.0.0.1", path, c.headers);
      EXPECT_EQ(answer.status, c.status) << answer.error << answer.body;
      // Only refusals carry the JSON reason and the Bearer challenge checked below.
      if (c.status != 401) continue;
      EXPECT_EQ(answer.body, kUnauthorized);
      EXPECT_EQ(answer.headers["www-authenticate"], "Bearer");
      EXPECT_EQ(answer.headers["content-type"], "application/json");
    }
  }
}

// The scheme name is case-insensitive and may be followed by more than one
// space (RFC 7235 section 2.1, RFC 6750 section 2.1).
// vorn-local fails this: it accepts only the exact prefix "Bearer " and
// answers 401 to "bearer <token>", "BEARER <token>" and "Bearer  <token>".
TEST_F(AuthTest, TheSchemeIsReadAsHttpDefinesIt) {
  const std::string token = service_->token();
  for (const std::string& header :
       {"Authorization: bearer " + token, "Authorization: BEARER " + token,
        "Authorization: Bearer  " + token}) {
    SCOPED_TRACE(header);
    const HttpAnswer answer = httpGet(service_->port(), "127.0.0.1", "/api/v1/vorn-cron", {header});
    EXPECT_EQ(answer.status, 200) << answer.error << answer.body;
  }
}

TEST_F(AuthTest, VornShowsTheServicesReason) {
  // The upload case names a.txt relative to vorn's working directory, so the file goes in the
  // folder vorn runs in.
  std::string pattern = (std::filesystem::temp_directory_path() / "e2e-auth-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  std::ofstream(dir / "a.txt") << "data\n";

  const std::string token = service_->token();
  const std::string body = kUnauthorized;
  struct Case {
    std::vector<std::string> args;
    const char* command;
    std::string out;
    std::string message;
  };
  // Commands that upload or enable a URL print their progress line before the refused call.
  const Case cases[] = {
      {{"run", "echo hi"}, "run", "", "API error (401): " + body},
      {{"run", "-f", "a.txt", "echo hi"},
       "run",
       "📤 Uploading a.txt...\n",
       "failed to upload a.txt: upload failed (401): " + body},
      {{"exec", "web", "pwd"}, "exec", "", "API error (401): " + body},
      {{"url", "some-job", "--port", "9000"},
       "url",
       "🔗 Enabling URL access on port 9000...\n",
       "failed to enable access: " + body},
      {{"cron", "add", "--name", "n", "--schedule", "* * * * *", "true"},
       "cron add",
       "",
       "failed to create cron job: " + body},
      {{"cron", "remove", "some-cron"}, "cron remove", "", "failed to delete: " + body},
      {{"cron", "disable", "some-cron"}, "cron disable", "", "failed: " + body},
  };
  // An arbitrary token, the token with one extra character, and the token without its first
  // character.
  for (const std::string& wrong : {std::string("wrong"), token + "x", token.substr(1)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(shown(c.args) + " with token " + wrong);
      EXPECT_TRUE(ranAs(vornWithToken(c.args, wrong, dir.string()), 1, c.out,
                        failure(c.command, c.message)));
    }
  }
  // Removed before the checks below, which read only the service's state.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  // None of it reached the jobs or the cron jobs.
  EXPECT_TRUE(ranAs(vorn({"list"}), 0, kListHead, ""));
  EXPECT_TRUE(ranAs(vorn({"cron", "list"}), 0, "No cron jobs found\n", ""));
  EXPECT_TRUE(std::filesystem::is_empty(service_->stateDir() / "files"));
}

}  // namespace
}  // namespace vorn::test

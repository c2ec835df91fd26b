// Where vorn-local takes its bearer token from (a file named with
// --token-file, VORN_LOCAL_TOKEN, or its own file in the state folder), how
// its ready report tells clients to read it without showing it, and the
// starts it refuses: a state folder or token file open to other users, a
// token on the command line.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/local_service.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run_matchers.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "e2e-token-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // `vorn cron list` against `service` with `token`.
  static RunResult cronList(const LocalService& service, const std::string& token) {
    RunOptions options;
    options.args = {"cron", "list"};
    options.env = service.env();
    options.env["VORN_TOKEN"] = token;
    return runProcess(std::move(options));
  }

  fs::path dir_;
};

TEST_F(TokenTest, ComesFromTheFileTheEnvironmentOrTheStateFolder) {
  const fs::path given = dir_ / "given token";
  writeFile(given, "from-file-0123\n", 0600);
  const std::string givenHint = "\"$(cat '" + given.string() + "')\"";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Environment env;
    std::function<void(const fs::path& stateDir)> before;
    std::string token;  // empty: one the service made in the state folder
    std::string hint;   // "<state>": the state folder's file
  };
  const Case cases[] = {
      {"the state folder's own", {}, {}, [](const fs::path&) {}, "", "<state>"},
      {"an empty one left by an older version replaced",
       {},
       {},
       [](const fs::path& stateDir) { writeFile(stateDir / "token", "", 0600); },
       "",
       "<state>"},
      {"a file",
       {"--token-file", given.string()},
       {},
       [](const fs::path&) {},
       "from-file-0123",
       givenHint},
      {"the environment",
       {},
       {{"VORN_LOCAL_TOKEN", "from-env-4567"}},
       [](const fs::path&) {},
       "from-env-4567",
       "\"$VORN_LOCAL_TOKEN\""},
      {"a file before the environment",
       {"--token-file", given.string()},
       {{"VORN_LOCAL_TOKEN", "from-env-4567"}},
       [](const fs::path&) {},
       "from-file-0123",
       givenHint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions options;
    options.extraArgs = c.args;
    options.extraEnv = c.env;
    LocalService service(options);
    c.before(service.stateDir());
    ASSERT_TRUE(service.start());
    const fs::path stateToken = service.stateDir() / "token";
    const std::string token = service.token();
    if (c.token.empty()) {
      EXPECT_EQ(token.size(), 48u) << token;
      EXPECT_EQ(readWhole(stateToken), token + "\n");
    } else {
      EXPECT_EQ(token, c.token);
      EXPECT_FALSE(fs::exists(stateToken)) << "no token of its own is made";
    }
    EXPECT_TRUE(ranAs(cronList(service, token), 0, "No cron jobs found\n", ""));
    EXPECT_EQ(cronList(service, token + "x").exitCode, 1);
    EXPECT_EQ(cronList(service, "from-env-4567").exitCode, c.token == "from-env-4567" ? 0 : 1);

    ASSERT_TRUE(service.stop());
    const std::string out = service.lastRun().out;
    const std::string hint =
        c.hint == "<state>" ? "\"$(cat '" + stateToken.string() + "')\"" : c.hint;
    EXPECT_NE(out.find("\n  export VORN_TOKEN=" + hint + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(token), std::string::npos) << "the token itself is never shown: " << out;
  }
}

TEST_F(TokenTest, RefusesToStartWhereOthersCouldReadIt) {
  const fs::path state = dir_ / "state";
  const fs::path given = dir_ / "given";
  const std::string s = state.string();
  const std::string g = given.string();
  struct Case {
    std::string name;
    std::function<void()> before;
    std::vector<std::string> args;  // after serve --port 0 --no-ssh --state <state>
    std::string error;              // the first line of standard error
  };
  const Case cases[] = {
      {"a state folder others may enter",
       [&] {
         fs::create_directory(state);
         ::chmod(state.c_str(), 0711);
       },
       {},
       "Error: state folder " + s + " is open to other users (mode 0711): run chmod 700 " + s},
      {"a state folder the group may list",
       [&] {
         fs::create_directory(state);
         ::chmod(state.c_str(), 0750);
       },
       {},
       "Error: state folder " + s + " is open to other users (mode 0750): run chmod 700 " + s},
      {"a token in the state folder others may read",
       [&] {
         fs::create_directory(state);
         ::chmod(state.c_str(), 0700);
         writeFile(state / "token", "abc\n", 0644);
       },
       {},
       "Error: token file " + s + "/token is open to other users (mode 0644): run chmod 600 " + s +
           "/token"},
      {"a token file the group may read",
       [&] { writeFile(given, "abc\n", 0640); },
       {"--token-file", g},
       "Error: --token-file: token file " + g +
           " is open to other users (mode 0640): run chmod 600 " + g},
      {"an empty token file",
       [&] { writeFile(given, "", 0600); },
       {"--token-file", g},
       "Error: --token-file: token file " + g + " is empty"},
      {"a missing token file",
       [] {},
       {"--token-file", g},
       "Error: --token-file: open " + g + ": no such file or directory"},
      {"the token on the command line",
       [] {},
       {"--token", "secret"},
       "Error: --token is no longer accepted, since other users can read the command line: put "
       "the token in a file for --token-file, or in VORN_LOCAL_TOKEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(state, ignored);
    fs::remove(given, ignored);
    c.before();
    RunOptions run;
    run.executable = vornLocalBinary();
    run.args = {"serve", "--port", "0", "--no-ssh", "--state", s};
    run.args.insert(run.args.end(), c.args.begin(), c.args.end());
    run.env = basicEnvironment();
    // A service that wrongly starts is ended here and fails the row.
    run.timeLimit = std::chrono::seconds(15);
    const RunResult result = runProcess(std::move(run));
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.error);
    // It stopped before it opened its database.
    EXPECT_FALSE(fs::exists(state / "vorn-local.db"));
  }
}

}  // namespace
}  // namespace vorn::test

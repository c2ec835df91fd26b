// `vorn ssh <workspace>`: the interactive shell on a running VM or on one it
// starts, through a stand-in ssh whose "remote shell" is /bin/sh reading
// vorn's standard input.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/blackbox/remote_fixture.hpp"

namespace vorn::test {
namespace {

// Expected failure text whenever VORN_TOKEN is removed from the environment.
const std::string kTokenMessage = "API token required. Set VORN_API_TOKEN or use --token";
// The create-job body of the session VM (& written as \u0026).
const std::string kSessionBody =
    R"({"persistent":true,"script":"echo 'SSH session ready' \u0026\u0026 sleep 3600",)"
    R"("timeout_seconds":3600,"type":"inline","workspace_id":"ws"})";

// The line ends with a blank line. The port must equal the one in the access answer, which is 2222
// where grantAccess is called without a port.
std::string connecting(int port = 2222) {
  return "🔗 Connecting via SSH proxy to 127.0.0.1:" + std::to_string(port) + "...\n\n";
}

// Lines printed when vorn starts a VM: the workspace is quoted as given (empty gives ''), then the
// job id, then the waiting line.
std::string starting(const std::string& workspace, const std::string& id) {
  return "🔄 Starting VM with workspace '" + workspace + "'...\n📦 Job: " + id +
         "\n⏳ Waiting for VM to be ready...\n";
}

TEST_F(RemoteTest, InteractiveShellOnTheRunningVM) {
  listJob("job-1", "running", "ws", "running");
  grantAccess("job-1");
  const RunResult run = vorn({"ssh", "ws"}, "echo remote shell here\n");
  EXPECT_TRUE(ranAs(run, 0,
                    std::string(kFoundPrefix) + "ws' (job: job-1)\n" + kEnabling + connecting() +
                        "remote shell here\n",
                    ""));
  const auto args = standInArgs();
  ASSERT_TRUE(args.has_value());
  // There are 11 arguments: the 8 from sshOptions(2222) plus 3 more, which puts the key path at
  // index 9.
  ASSERT_EQ(args->size(), 11u);
  std::vector<std::string> expected = sshOptions(2222);
  // The key path is copied from the recorded arguments, so the comparison does not depend on the
  // temporary file's name.
  expected.insert(expected.end(), {"-i", (*args)[9], "root@127.0.0.1"});
  EXPECT_EQ(*args, expected);
  EXPECT_EQ(record("key_mode"), "600\n");
  EXPECT_EQ(record("key_bytes"), kTestKey);
  EXPECT_TRUE(tmpEntries().empty());
  EXPECT_EQ(service_.requestsTo("POST", kCreateTarget).size(), 0u);
}

// A remote shell that ends with a nonzero status, or an ssh that is killed, makes vorn exit 1. The
// error names the exit status or the signal.
TEST_F(RemoteTest, InteractiveEndsOtherThanZeroAreErrors) {
  struct Row {
    std::string input;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"exit 130\n", "exit status 130"},
      {"exit 255\n", "exit status 255"},
      {"kill -KILL $STANDIN_PID\n", "signal: killed"},
  };
  listJob("job-1", "running", "ws", "running");
  grantAccess("job-1", "", 2200);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_TRUE(
        ranAs(vorn({"ssh", "ws"}, row.input), 1,
              std::string(kFoundPrefix) + "ws' (job: job-1)\n" + kEnabling + connecting(2200),
              failure("ssh", row.message)));
    // The access answer here has an empty key, and ssh is given 9 arguments, against the 11 it
    // gets when a key is present.
    EXPECT_EQ(standInArgs()->size(), 9u);
    EXPECT_TRUE(tmpEntries().empty());
  }
}

// The 202 create answer is accepted. The pending-then-running sequence causes two status requests.
// With -v, the access answer is printed with the key shown only as <set>.
TEST_F(RemoteTest, StartsAVMAndWaitsUntilItRuns) {
  service_.answer("GET", kListTarget, jsonAnswer(200, R"({"jobs":[]})"));
  service_.answer("POST", kCreateTarget, jsonAnswer(202, R"({"request_id":"vm-7"})"));
  // Not running on the first try: one pause of a second, then running.
  service_.answerSequence(
      "GET", statusTarget("vm-7"),
      {jsonAnswer(200, R"({"status":"pending"})"), jsonAnswer(200, R"({"status":"running"})")});
  grantAccess("vm-7");
  const RunResult run = vorn({"-v", "ssh", "ws"}, "echo in vm\n");
  EXPECT_TRUE(ranAs(
      run, 0,
      starting("ws", "vm-7") + kEnabling +
          "Access response: {Success:true Message:ok IPv6: Port:0 SSHHost:127.0.0.1 SSHPort:2222 "
          "SSHPrivateKey:<set> AccessType:ssh}\n" +
          connecting() + "in vm\n",
      ""));
  // Exact request order: list, create, two status polls, then access.
  EXPECT_EQ(requestLines(), (std::vector<std::string>{
                                "GET " + std::string(kListTarget),
                                "POST " + std::string(kCreateTarget), "GET " + statusTarget("vm-7"),
                                "GET " + statusTarget("vm-7"), "POST " + accessTarget("vm-7")}));
  const auto created = service_.requestsTo("POST", kCreateTarget);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].body, kSessionBody);
  // The create request carries a JSON content type and the bearer token.
  EXPECT_EQ(created[0].header("Content-Type"), "application/json");
  EXPECT_EQ(created[0].header("Authorization"), std::string("Bearer ") + kRemoteToken);
  EXPECT_EQ(run.out.find("c2VjcmV0"), std::string::npos);
  EXPECT_TRUE(tmpEntries().empty());
}

// Job "old" is fetched still pending, so it is not used. The first status of vm-8 is already
// running, so it is polled once. The extra field in the create answer does not matter.
TEST_F(RemoteTest, AJobThatIsNotRunningYetGetsANewVM) {
  // Listed pending and still pending: a new VM for the same workspace.
  listJob("old", "pending", "ws", "pending");
  service_.answer("POST", kCreateTarget, jsonAnswer(200, R"({"request_id":"vm-8","extra":1})"));
  service_.answer("GET", statusTarget("vm-8"), jsonAnswer(200, R"({"status":"running"})"));
  grantAccess("vm-8");
  EXPECT_TRUE(ranAs(vorn({"ssh", "ws"}, "true\n"), 0,
                    starting("ws", "vm-8") + kEnabling + connecting(), ""));
  EXPECT_EQ(service_.requestsTo("GET", statusTarget("vm-8")).size(), 1u);
}

// The empty workspace goes into the body as "" and is printed as ''.
TEST_F(RemoteTest, EmptyWorkspaceIsSentAsIs) {
  service_.answer("GET", kListTarget, jsonAnswer(200, R"({"jobs":[]})"));
  service_.answer("POST", kCreateTarget, jsonAnswer(200, R"({"request_id":"vm-9"})"));
  service_.answer("GET", statusTarget("vm-9"), jsonAnswer(200, R"({"status":"running"})"));
  grantAccess("vm-9");
  EXPECT_TRUE(
      ranAs(vorn({"ssh", ""}, "true\n"), 0, starting("", "vm-9") + kEnabling + connecting(), ""));
  const auto created = service_.requestsTo("POST", kCreateTarget);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].body,
            R"({"persistent":true,"script":"echo 'SSH session ready' \u0026\u0026 sleep 3600",)"
            R"("timeout_seconds":3600,"type":"inline","workspace_id":""})");
}

// The first access answer has no port, and the second has an empty body. Both make vorn print how
// to use exec and exit 0 without running ssh or writing a key file. A workspace with a space is
// printed unquoted.
TEST_F(RemoteTest, InteractiveProxyNotAvailablePrintsHowToUseExec) {
  listJob("job-1", "running", "my ws", "running");
  for (const Answer& answer :
       {jsonAnswer(200, R"({"ssh_host":"h","ssh_private_key":"k"})"), Answer{200, "", {}, {}}}) {
    service_.answer("POST", accessTarget("job-1"), answer);
    EXPECT_TRUE(ranAs(vorn({"ssh", "my ws"}), 0,
                      std::string(kFoundPrefix) + "my ws' (job: job-1)\n" + kEnabling +
                          "⚠️  SSH proxy not available. Use 'vorn exec my ws' instead.\n"
                          "\nTo run commands:\n"
                          "  vorn exec my ws \"your command here\"\n",
                      ""));
    EXPECT_FALSE(standInArgs().has_value());
    EXPECT_TRUE(tmpEntries().empty());
  }
}

TEST_F(RemoteTest, InteractiveFailuresBeforeSsh) {
  // No token: nothing is sent.
  RunOptions o = options({"ssh", "ws"});
  o.env.erase("VORN_TOKEN");
  EXPECT_TRUE(ranAs(runProcess(o), 1, "", failure("ssh", kTokenMessage)));
  EXPECT_EQ(service_.requestCount(), 0u);

  service_.answer("GET", kListTarget, jsonAnswer(200, R"({"jobs":[]})"));
  struct Row {
    Answer answer;
    std::string message;
  };
  // A 201 create answer is an error that shows the body, while a 202 was accepted in
  // StartsAVMAndWaitsUntilItRuns. A 200 answer fails when request_id is not a string, is missing,
  // or the body is not a JSON object.
  const std::vector<Row> rows = {
      {Answer{500, "boom", {}, {}}, "API error (500): boom"},
      {jsonAnswer(201, R"({"request_id":"x"})"), R"(API error (201): {"request_id":"x"})"},
      {jsonAnswer(200, R"({"request_id":7})"), "invalid API response: request_id is not a string"},
      {jsonAnswer(200, R"({"id":"x"})"), "invalid API response: missing request_id"},
      {jsonAnswer(200, "[]"), "invalid API response: not a JSON object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    service_.answer("POST", kCreateTarget, row.answer);
    // Exactly two more requests show that vorn stops at the failed create, with no status poll.
    const size_t before = service_.requestCount();
    EXPECT_TRUE(ranAs(vorn({"ssh", "ws"}), 1, "🔄 Starting VM with workspace 'ws'...\n",
                      failure("ssh", row.message)));
    // The list and the create request; nothing after.
    EXPECT_EQ(service_.requestCount(), before + 2);
  }

  // Access refused after the VM runs.
  listJob("job-1", "running", "ws", "running");
  // The refused access answer's body follows "failed to enable SSH access: " in the error.
  service_.answer("POST", accessTarget("job-1"), Answer{500, "no proxy", {}, {}});
  EXPECT_TRUE(ranAs(vorn({"ssh", "ws"}), 1,
                    std::string(kFoundPrefix) + "ws' (job: job-1)\n" + kEnabling,
                    failure("ssh", "failed to enable SSH access: no proxy")));

  // The create-job request gets no answer.
  RawService raw(
      [](const std::string& method, const std::string& target) -> std::optional<RawService::Reply> {
        // Only the list is answered; the create request and anything after it get no reply.
        if (method == "GET" && target == kListTarget)
          return RawService::Reply{200, R"({"jobs":[]})"};
        return std::nullopt;
      });
  o = options({"ssh", "ws"});
  o.env["VORN_API_URL"] = raw.url();
  const RunResult run = runProcess(o);
  EXPECT_EQ(run.exitCode, 1) << run.describe();
  // The error starts with the failed POST to the create target, followed by transport text that is
  // not compared.
  const std::string prefix =
      "Error: failed to connect to API: Post \"" + raw.url() + kCreateTarget + "\": ";
  EXPECT_EQ(run.err.substr(0, prefix.size()), prefix) << run.err;
}

}  // namespace
}  // namespace vorn::test

// `vorn exec` (and `vorn ssh` with a command) on a running VM, through a
// stand-in ssh: the access request, the key file, the argument list, the
// quoting of the remote command, how ssh's end becomes vorn's, the verbose
// lines, and what happens when access cannot be had.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/blackbox/remote_fixture.hpp"

namespace vorn::test {
namespace {

const std::string kPreamble = std::string(kFoundPrefix) + "ws' (job: job-1)\n" + kEnabling;

TEST_F(RemoteTest, RunsTheCommandWithTheKeyFileAndRemovesIt) {
  listJob("job-1", "running", "ws", "running");
  grantAccess("job-1");
  const RunResult run = vorn({"exec", "ws", "echo hello; echo to-err >&2"});
  EXPECT_TRUE(ranAs(run, 0, kPreamble + "hello\n", "to-err\n"));

  const auto args = standInArgs();
  ASSERT_TRUE(args.has_value());
  ASSERT_EQ(args->size(), 12u);
  std::vector<std::string> expected = sshOptions(2222);
  const std::string keyPath = (*args)[9];
  expected.insert(expected.end(),
                  {"-i", keyPath, "root@127.0.0.1", wrapped("'echo hello; echo to-err >&2'")});
  EXPECT_EQ(*args, expected);
  // The key file was in the private TMPDIR, named vorn-ssh-key-*, with mode
  // 0600 and the key's bytes exactly (no line end added).
  const std::string prefix = tmpDir().string() + "/vorn-ssh-key-";
  EXPECT_EQ(keyPath.substr(0, prefix.size()), prefix);
  EXPECT_GT(keyPath.size(), prefix.size());
  EXPECT_EQ(record("key_mode"), "600\n");
  EXPECT_EQ(record("key_bytes"), kTestKey);
  EXPECT_TRUE(tmpEntries().empty());
  // ssh ran in vorn's working directory with vorn's environment.
  EXPECT_EQ(record("cwd"), workDir().string());
  EXPECT_EQ(record("mark"), "mark-from-vorn-env");

  EXPECT_EQ(requestLines(), (std::vector<std::string>{"GET " + std::string(kListTarget),
                                                      "GET " + statusTarget("job-1"),
                                                      "POST " + accessTarget("job-1")}));
  const auto access = service_.requestsTo("POST", accessTarget("job-1"));
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(access[0].body, "{\"port\": 22}");
  EXPECT_EQ(access[0].header("Content-Type"), "application/json");
  EXPECT_EQ(access[0].header("Authorization"), std::string("Bearer ") + kRemoteToken);
}

TEST_F(RemoteTest, WithoutAKeyThereIsNoKeyFileAndNoDashI) {
  listJob("job-1", "running", "ws", "running");
  grantAccess("job-1", "", 22);
  const RunResult run = vorn({"exec", "ws", "echo", "two", "words"});
  EXPECT_TRUE(ranAs(run, 0, kPreamble + "two words\n", ""));
  const auto args = standInArgs();
  ASSERT_TRUE(args.has_value());
  std::vector<std::string> expected = sshOptions(22);
  expected.insert(expected.end(), {"root@127.0.0.1", wrapped("'echo two words'")});
  EXPECT_EQ(*args, expected);
  EXPECT_FALSE(recorded("key_mode"));
  EXPECT_TRUE(tmpEntries().empty());
}

TEST_F(RemoteTest, CommandTextReachesTheRemoteShellUnchanged) {
  struct Row {
    std::vector<std::string> words;
    std::string quoted;  // as the last argument carries it
    std::string output;
  };
  const std::vector<Row> rows = {
      {{"printf '%s|' \"it's\" 'a  b' \"$((1+2))\""},
       "'printf '\"'\"'%s|'\"'\"' \"it'\"'\"'s\" '\"'\"'a  b'\"'\"' \"$((1+2))\"'",
       "it's|a  b|3|"},
      {{"echo", "'single'", "\"double\""},
       "'echo '\"'\"'single'\"'\"' \"double\"'",
       "single double\n"},
      {{""}, "''", ""},
      {{"", ""}, "' '", ""},
  };
  listJob("job-1", "running", "ws", "running");
  grantAccess("job-1");
  for (const Row& row : rows) {
    std::vector<std::string> args = {"exec", "ws"};
    args.insert(args.end(), row.words.begin(), row.words.end());
    const RunResult run = vorn(args);
    SCOPED_TRACE(row.quoted);
    EXPECT_TRUE(ranAs(run, 0, kPreamble + row.output, ""));
    const auto got = standInArgs();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 12u);
    EXPECT_EQ(got->back(), wrapped(row.quoted));
    EXPECT_TRUE(tmpEntries().empty());
  }
}

TEST_F(RemoteTest, RemoteExitStatusBecomesVornsWithoutAnErrorLine) {
  struct Row {
    std::string command;
    int status;
    std::string output;
  };
  const std::vector<Row> rows = {
      {"echo before; exit 0", 0, "before\n"},
      {"echo before; exit 3", 3, "before\n"},
      {"exit 1", 1, ""},
      {"echo before; exit 255", 255, "before\n"},
      // ssh killed by a signal: 255.
      {"echo before; kill -KILL $STANDIN_PID", 255, "before\n"},
  };
  listJob("job-1", "running", "ws", "running");
  grantAccess("job-1");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_TRUE(ranAs(vorn({"exec", "ws", row.command}), row.status, kPreamble + row.output, ""));
    EXPECT_TRUE(tmpEntries().empty());
  }
  // `vorn ssh` with a command takes the same road.
  EXPECT_TRUE(ranAs(vorn({"ssh", "ws", "exit", "7"}), 7,
                    std::string(kFoundPrefix) + "ws' (job: job-1)\n" + kEnabling, ""));
  EXPECT_EQ(standInArgs()->back(), wrapped("'exit 7'"));
  EXPECT_TRUE(tmpEntries().empty());
}

TEST_F(RemoteTest, VerboseShowsTheAnswerAndTheCommandButNeverTheKey) {
  listJob("job-1", "running", "ws", "running");
  grantAccess("job-1");
  const RunResult run = vorn({"--verbose", "exec", "ws", "echo hi"});
  ASSERT_EQ(run.exitCode, 0) << run.describe();
  const auto args = standInArgs();
  ASSERT_TRUE(args.has_value() && args->size() == 12u);
  const std::string keyPath = (*args)[9];
  const std::string expected =
      kPreamble +
      "Access response: {Success:true Message:ok IPv6: Port:0 SSHHost:127.0.0.1 SSHPort:2222 "
      "SSHPrivateKey:<set> AccessType:ssh}\n"
      "SSH command: ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o "
      "LogLevel=ERROR -p 2222 -i " +
      keyPath + " root@127.0.0.1 " + wrapped("'echo hi'") + "\nhi\n";
  EXPECT_TRUE(ranAs(run, 0, expected, ""));
  for (const std::string& piece : {std::string(kTestKey), std::string("c2VjcmV0LWtleS1ieXRlcw")}) {
    EXPECT_EQ(run.out.find(piece), std::string::npos);
    EXPECT_EQ(run.err.find(piece), std::string::npos);
  }

  // Without a key the line says so; the answer line comes before the
  // availability test, so it shows for an answer without SSH details too.
  service_.answer("POST", accessTarget("job-1"),
                  jsonAnswer(200, R"({"success":false,"message":"no"})"));
  const RunResult bare = vorn({"-v", "exec", "ws", "echo hi"});
  EXPECT_TRUE(ranAs(
      bare, 1,
      kPreamble + "Access response: {Success:false Message:no IPv6: Port:0 SSHHost: SSHPort:0 "
                  "SSHPrivateKey:<none> AccessType:}\n",
      failure("exec", "SSH proxy not available for this job")));
}

TEST_F(RemoteTest, ProxyNotAvailableInCommandMode) {
  const std::vector<std::pair<std::string, Answer>> answers = {
      {"empty body", Answer{200, "", {}, {}}},
      {"not JSON", Answer{200, "<html>ok</html>", {}, {}}},
      {"host without port", jsonAnswer(200, R"({"ssh_host":"h","ssh_private_key":"k"})")},
      {"port without host", jsonAnswer(200, R"({"ssh_port":22,"ssh_private_key":"k"})")},
      {"success flag alone", jsonAnswer(200, R"({"success":true})")},
  };
  listJob("job-1", "running", "ws", "running");
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    service_.answer("POST", accessTarget("job-1"), answer);
    EXPECT_TRUE(ranAs(vorn({"exec", "ws", "true"}), 1, kPreamble,
                      failure("exec", "SSH proxy not available for this job")));
    EXPECT_FALSE(standInArgs().has_value());
    EXPECT_TRUE(tmpEntries().empty());
  }
}

TEST_F(RemoteTest, AccessRefusedOrUnreachable) {
  listJob("job-1", "running", "ws", "running");
  service_.answer("POST", accessTarget("job-1"), Answer{403, "forbidden: not yours\n", {}, {}});
  EXPECT_TRUE(ranAs(vorn({"exec", "ws", "true"}), 1, kPreamble,
                    failure("exec", "failed to enable SSH access: forbidden: not yours\n")));
  // 201 is not success either.
  service_.answer("POST", accessTarget("job-1"),
                  jsonAnswer(201, R"({"ssh_host":"h","ssh_port":22})"));
  EXPECT_TRUE(
      ranAs(vorn({"exec", "ws", "true"}), 1, kPreamble,
            failure("exec", R"(failed to enable SSH access: {"ssh_host":"h","ssh_port":22})")));
  EXPECT_FALSE(standInArgs().has_value());

  // No answer at all: the access request is dropped.
  RawService raw(
      [](const std::string& method, const std::string& target) -> std::optional<RawService::Reply> {
        if (method == "GET" && target == kListTarget) {
          return RawService::Reply{
              200, R"({"jobs":[{"request_id":"job-1","status":"running","workspace_id":"ws"}]})"};
        }
        if (target == statusTarget("job-1"))
          return RawService::Reply{200, R"({"request_id":"job-1","status":"running"})"};
        return std::nullopt;
      });
  RunOptions o = options({"exec", "ws", "true"});
  o.env["VORN_API_URL"] = raw.url();
  const RunResult run = runProcess(o);
  EXPECT_EQ(run.exitCode, 1) << run.describe();
  EXPECT_EQ(run.out, kPreamble);
  const std::string prefix =
      "Error: failed to enable SSH proxy: Post \"" + raw.url() + accessTarget("job-1") + "\": ";
  EXPECT_EQ(run.err.substr(0, prefix.size()), prefix) << run.err;
  EXPECT_FALSE(standInArgs().has_value());
}

TEST_F(RemoteTest, SshThatCannotStartIsTheCommandsError) {
  listJob("job-1", "running", "ws", "running");
  grantAccess("job-1");
  RunOptions o = options({"exec", "ws", "true"});
  // A search path without any ssh.
  o.env["PATH"] = workDir().string();
  EXPECT_TRUE(ranAs(runProcess(o), 1, kPreamble,
                    failure("exec", "exec: \"ssh\": executable file not found in $PATH")));
  EXPECT_TRUE(tmpEntries().empty());
}

TEST_F(RemoteTest, KeyFileThatCannotBeCreated) {
  listJob("job-1", "running", "ws", "running");
  grantAccess("job-1");
  RunOptions o = options({"exec", "ws", "true"});
  const std::string missing = (root_ / "no-such-folder").string();
  o.env["TMPDIR"] = missing;
  EXPECT_TRUE(ranAs(runProcess(o), 1, kPreamble,
                    failure("exec", "failed to create temp key file: open " + missing +
                                        "/vorn-ssh-key-XXXXXX: no such file or directory")));
  EXPECT_FALSE(standInArgs().has_value());
}

}  // namespace
}  // namespace vorn::test

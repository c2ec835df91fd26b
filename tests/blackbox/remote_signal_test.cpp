// Signals sent to vorn while ssh runs: SIGTERM and SIGHUP are passed on to
// ssh, and vorn ends by the same signal once ssh is gone and the key file
// removed; SIGINT and SIGQUIT are left to ssh (vorn goes on waiting).

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/blackbox/remote_fixture.hpp"

namespace vorn::test {
namespace {

class RemoteSignals : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    listJob("job-1", "running", "ws", "running");
    grantAccess("job-1");
  }
};

TEST_F(RemoteSignals, TermAndHupArePassedOnAndEndVornAfterCleanup) {
  struct Row {
    std::vector<std::string> args;
    int signal;
    std::string recordedAs;
  };
  const std::string wait = waitForRelease();
  const std::vector<Row> rows = {
      {{"exec", "ws", wait}, SIGTERM, "TERM\n"},
      {{"exec", "ws", wait}, SIGHUP, "HUP\n"},
      {{"ssh", "ws"}, SIGTERM, "TERM\n"},
      {{"ssh", "ws"}, SIGHUP, "HUP\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + std::to_string(row.signal));
    std::filesystem::remove(recDir() / "started");
    std::filesystem::remove(recDir() / "signals");
    // The interactive "remote shell" reads the waiting loop from standard input.
    ChildProcess vornProcess(options(row.args, row.args[0] == "ssh" ? wait + "\n" : ""));
    ASSERT_TRUE(waitFor("started")) << vornProcess.wait().describe();
    ASSERT_EQ(tmpEntries().size(), 1u);  // the key file, while ssh runs
    ASSERT_TRUE(vornProcess.sendSignal(row.signal));
    const RunResult& run = vornProcess.wait();
    EXPECT_EQ(run.signal, row.signal) << run.describe();
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(record("signals"), row.recordedAs);
    EXPECT_TRUE(tmpEntries().empty());
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(RemoteSignals, InterruptAndQuitAreLeftToSsh) {
  const std::string release = (recDir() / "release").string();
  for (const int signal : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(signal);
    std::filesystem::remove(recDir() / "started");
    std::filesystem::remove(recDir() / "release");
    ChildProcess vornProcess(options({"exec", "ws", waitForRelease() + "; echo released; exit 4"}));
    ASSERT_TRUE(waitFor("started")) << vornProcess.wait().describe();
    ASSERT_TRUE(vornProcess.sendSignal(signal));
    // vorn is still waiting for ssh, which finishes once released.
    writeFile(release, "");
    const RunResult& run = vornProcess.wait();
    EXPECT_TRUE(ranAs(
        run, 4, std::string(kFoundPrefix) + "ws' (job: job-1)\n" + kEnabling + "released\n", ""));
    EXPECT_FALSE(recorded("signals"));
    EXPECT_TRUE(tmpEntries().empty());
  }
}

TEST_F(RemoteSignals, SshStartsWithDefaultDispositionsEvenWhenVornIgnoresSignals) {
  // vorn is started with SIGINT, SIGQUIT, SIGHUP and SIGPIPE ignored (as
  // under nohup or in a background job); ssh must still get the defaults.
  // SigIgn in /proc is a hexadecimal mask, bit n-1 for signal n: 0x5007 is
  // SIGHUP, SIGINT, SIGQUIT, SIGPIPE and SIGTERM. The stand-in's remote
  // command runs in the background of its script, where a shell ignores
  // SIGINT and SIGQUIT itself, so the stand-in's own mask is what counts.
  RunOptions o = options({});
  o.executable = "/bin/sh";
  o.args = {"-c",
            "trap '' INT QUIT HUP PIPE; exec \"$0\" exec ws 'sed -n \"s/^SigIgn:[[:space:]]*//p\" "
            "/proc/$STANDIN_PID/status'",
            vornBinary()};
  const RunResult run = runProcess(o);
  ASSERT_EQ(run.exitCode, 0) << run.describe();
  const std::string prefix = std::string(kFoundPrefix) + "ws' (job: job-1)\n" + kEnabling;
  ASSERT_EQ(run.out.substr(0, prefix.size()), prefix) << run.out;
  const std::string mask = run.out.substr(prefix.size());
  ASSERT_FALSE(mask.empty());
  EXPECT_EQ(std::stoull(mask, nullptr, 16) & 0x5007u, 0u) << mask;
}

}  // namespace
}  // namespace vorn::test

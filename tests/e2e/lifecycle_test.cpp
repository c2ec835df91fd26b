// vorn-local's life on its state folder: a SIGTERM right after the start
// stops it cleanly, one service at a time holds a folder, `vorn-local stop`
// and `status` find it through its lock (never a stale record), and its sshd
// neither outlives a killed service nor blocks the next one.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/local_service.hpp"
#include "tests/support/files.hpp"
#include "tests/support/net.hpp"
#include "tests/support/run_matchers.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// Runs vorn-local with `args`.
// The harness starts the service with --no-sandbox.
std::string runningText(pid_t pid, const std::string& url, const fs::path& state) {
  return "vorn-local is running (pid " + std::to_string(pid) + ")\nURL: " + url +
         "\nState: " + state.string() +
         "\nSandbox: none, jobs run on the host as the service's user (started with "
         "--no-sandbox)\n";
}

std::string notRunningText(const fs::path& state) {
  return "vorn-local is not running\nState: " + state.string() + "\n";
}

// The pid in sshd's pid file under `state`, 0 when there is none.
pid_t sshdPid(const fs::path& state) {
  return static_cast<pid_t>(std::atol(readWhole(state / "ssh" / "sshd.pid").c_str()));
}

// Whether `pid` is an sshd running on the sshd_config under `state`.
bool sshdOfStateRuns(pid_t pid, const fs::path& state) {
  if (pid <= 0) return false;
  const std::string cmdline = readWhole("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.find((state / "ssh" / "sshd_config").string()) != std::string::npos;
}

TEST(LifecycleTest, StopRightAfterStartIsClean) {
  LocalService service;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.stop());
    EXPECT_TRUE(service.lastRun().out.ends_with("\nvorn-local: stopping\n"))
        << service.lastRun().describe();
    EXPECT_EQ(service.lastRun().err, "");
  }
}

TEST(LifecycleTest, ASecondServiceOnTheFolderIsRefusedAndTheFirstGoesOn) {
  LocalService first;
  ASSERT_TRUE(first.start());
  RunOptions run;
  run.args = {"run", "--wait=false", "-w", "sl", "sleep 60"};
  run.env = first.env();
  const RunResult started = runProcess(std::move(run));
  const std::string id = startedJobId(started.out);
  ASSERT_FALSE(id.empty()) << started.describe();
  const auto statusOf = [&] {
    const HttpAnswer answer = httpGet(first.port(), "127.0.0.1", "/api/v1/vorn-jobs/" + id + "/status",
                                      {"Authorization: Bearer " + first.token()});
    return jsonMember(answer.body, "status").value_or(answer.error + answer.body);
  };
  ASSERT_TRUE(pollUntil([&] { return statusOf() == "running"; })) << statusOf();

  const std::string state = first.stateDir().string();
  const RunResult second = vornLocal({"serve", "--port", "0", "--state", state, "--no-ssh"});
  // The error's first line; the command's usage follows, as for any error.
  EXPECT_EQ(second.exitCode, 1) << second.describe();
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err.substr(0, second.err.find('\n') + 1),
            "Error: state folder " + state + " is in use by another vorn-local (pid " +
                std::to_string(first.pid()) + "); stop it with: vorn-local stop --state " + state +
                "\n");
  EXPECT_EQ(statusOf(), "running");
  EXPECT_TRUE(ranAs(vornLocal({"status", "--state", state}), 0,
                    runningText(first.pid(), first.url(), state), ""));
  ASSERT_TRUE(first.stop());
}

TEST(LifecycleTest, StopAndStatusGoByTheLock) {
  LocalService service;
  const fs::path state = service.stateDir();
  const std::vector<std::string> status = {"status", "--state", state.string()};
  const std::vector<std::string> stop = {"stop", "--state", state.string()};
  EXPECT_TRUE(ranAs(vornLocal(status), 3, notRunningText(state), ""));
  EXPECT_TRUE(ranAs(vornLocal(stop), 3, notRunningText(state), ""));

  ASSERT_TRUE(service.start());
  const pid_t pid = service.pid();
  EXPECT_TRUE(ranAs(vornLocal(status), 0, runningText(pid, service.url(), state), ""));
  EXPECT_TRUE(ranAs(vornLocal(stop), 0, "vorn-local stopped (pid " + std::to_string(pid) + ")\n", ""));
  // The service ended on its own, cleanly; stop() only collects that.
  EXPECT_TRUE(service.stop());
  EXPECT_TRUE(ranAs(vornLocal(status), 3, notRunningText(state), ""));
  EXPECT_TRUE(ranAs(vornLocal(stop), 3, notRunningText(state), ""));

  // A killed service leaves its record behind, but not its lock.
  ASSERT_TRUE(service.start());
  const pid_t killed = service.pid();
  service.kill();
  EXPECT_NE(readWhole(state / "service.info").find("pid=" + std::to_string(killed) + "\n"),
            std::string::npos);
  EXPECT_TRUE(ranAs(vornLocal(status), 3, notRunningText(state), ""));
  EXPECT_TRUE(ranAs(vornLocal(stop), 3, notRunningText(state), ""));
  ASSERT_TRUE(service.start());
  EXPECT_TRUE(ranAs(vornLocal(status), 0, runningText(service.pid(), service.url(), state), ""));
  ASSERT_TRUE(service.stop());
}

class LifecycleSshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = whyNoOpenSsh(); !why.empty()) GTEST_SKIP() << why;
    ServiceOptions options;
    options.ssh = true;
    service_ = std::make_unique<LocalService>(options);
  }

  // Runs `vorn exec web pwd` against the service: it lands in the
  // workspace's folder through the service's sshd.
  ::testing::AssertionResult execWorks() const {
    RunOptions run;
    run.args = {"run", "-w", "web", "-p", "--timeout", "60", "true"};
    run.env = service_->env();
    const RunResult persistent = runProcess(run);
    if (startedJobId(persistent.out).empty()) {
      return ::testing::AssertionFailure() << persistent.describe();
    }
    run.args = {"exec", "web", "pwd"};
    const RunResult exec = runProcess(run);
    const std::string folder = (service_->stateDir() / "workspaces" / "web").string() + "\n";
    if (exec.exitCode != 0 || !exec.out.ends_with(folder)) {
      return ::testing::AssertionFailure() << exec.describe();
    }
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<LocalService> service_;
};

TEST_F(LifecycleSshTest, SshdEndsWithAKilledServiceAndALeftoverIsStoppedAtTheNextStart) {
  const fs::path state = service_->stateDir();
  ASSERT_TRUE(service_->start());
  const pid_t first = sshdPid(state);
  ASSERT_TRUE(sshdOfStateRuns(first, state));

  // A second service on the folder leaves this one's sshd alone.
  const RunResult second =
      vornLocal({"serve", "--port", "0", "--state", state.string(), "--no-ssh"});
  EXPECT_EQ(second.exitCode, 1) << second.describe();
  EXPECT_EQ(sshdPid(state), first);
  EXPECT_TRUE(sshdOfStateRuns(first, state));

  service_->kill();
  EXPECT_TRUE(pollUntil([&] { return !sshdOfStateRuns(first, state); }))
      << "sshd " << first << " outlived the killed service";

  // An sshd left on the folder, as one started before sshd was tied to the
  // service would be: the next start stops it.
  RunOptions leftoverRun;
  leftoverRun.executable = "/usr/sbin/sshd";
  leftoverRun.args = {"-D", "-e", "-f", (state / "ssh" / "sshd_config").string()};
  leftoverRun.timeLimit = std::chrono::seconds(40);
  ChildProcess leftover(std::move(leftoverRun));
  ASSERT_TRUE(pollUntil([&] { return sshdPid(state) == leftover.pid(); }))
      << "the leftover sshd wrote no pid file";

  ASSERT_TRUE(service_->start());
  // The service stopped it before it went on (sshd answers SIGTERM with
  // exit status 0); had it not, the time limit would end it here.
  const RunResult ended = leftover.wait();
  EXPECT_FALSE(ended.timedOut) << ended.describe();
  EXPECT_TRUE(ended.signal == SIGTERM || ended.exitCode == 0) << ended.describe();
  const pid_t restarted = sshdPid(state);
  EXPECT_NE(restarted, leftover.pid());
  EXPECT_TRUE(sshdOfStateRuns(restarted, state));
  EXPECT_TRUE(execWorks());
  ASSERT_TRUE(service_->stop());
  EXPECT_TRUE(pollUntil([&] { return !sshdOfStateRuns(restarted, state); }));
}

}  // namespace
}  // namespace vorn::test

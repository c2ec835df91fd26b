// What vorn-local does when things go wrong or get busy: a workspace is never
// pulled from under its job, a full disk or a refused process start never
// leaves a job unfinished, and the service keeps serving and stops cleanly.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/local_service.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run_matchers.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// Runs a system program with its arguments.
RunResult system(const std::string& program, std::vector<std::string> args) {
  RunOptions options;
  options.executable = program;
  options.args = std::move(args);
  options.env = basicEnvironment();
  return runProcess(std::move(options));
}

std::string statusOf(const std::string& record) {
  return jsonMember(record, "status").value_or("");
}

class RobustnessTest : public LocalServiceTest {
 protected:
  // Polls the job's status until `status`, or fails after the limit.
  ::testing::AssertionResult waitForStatus(const std::string& id, const std::string& status) const {
    std::string last;
    if (pollUntil([&] { return statusOf(last = jobRecord(id)) == status; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "job " << id << " never became " << status << ": " << last;
  }
};

// A fork into W must not replace W's folder while W's own job runs in it: it
// waits as "pending" and runs once that job has ended.
TEST_F(RobustnessTest, AForkIntoABusyWorkspaceWaitsForItsJob) {
  ASSERT_EQ(vorn({"run", "-w", "golden", "echo base > from-golden"}).exitCode, 0);
  const fs::path busy = service_->stateDir() / "workspaces" / "busy";
  const std::string owner =
      runJob({"run", "-w", "busy", "--wait=false",
              "echo mine > mine; while [ ! -e go ]; do sleep 0.05; done; cat mine"});
  ASSERT_TRUE(pollUntil([&] { return fs::exists(busy / "mine"); })) << jobRecord(owner);
  ASSERT_EQ(statusOf(jobRecord(owner)), "running");

  const std::string fork =
      runJob({"run", "--base", "golden", "-w", "busy", "--wait=false", "ls > listing"});
  // The owner holds the workspace: the fork cannot have started.
  EXPECT_EQ(statusOf(jobRecord(fork)), "pending");
  EXPECT_TRUE(fs::exists(busy / "mine"));

  std::ofstream(busy / "go") << "";
  ASSERT_TRUE(waitForStatus(owner, "completed"));
  // The owner's files were there to its end.
  EXPECT_EQ(jsonMember(jobRecord(owner), "stdout"), "mine\n");
  ASSERT_TRUE(waitForStatus(fork, "completed"));
  // Then the fork's copy of golden became the workspace.
  EXPECT_EQ(readWhole(busy / "listing"), "from-golden\nlisting\n");
  EXPECT_FALSE(fs::exists(busy / "mine"));
}

// Jobs beyond --max-running wait as "pending", in the order they came.
class AdmissionTest : public RobustnessTest {
 protected:
  ServiceOptions serviceOptions() const override {
    ServiceOptions options;
    options.extraArgs = {"--max-running", "1"};
    return options;
  }
};

TEST_F(AdmissionTest, JobsBeyondTheLimitWaitInOrder) {
  const fs::path flag = service_->stateDir() / "go-first";
  const std::string first = runJob(
      {"run", "-e", "--wait=false", "while [ ! -e '" + flag.string() + "' ]; do sleep 0.05; done"});
  ASSERT_TRUE(waitForStatus(first, "running"));
  const std::string second = runJob({"run", "-e", "--wait=false", "echo second"});
  const std::string third = runJob({"run", "-e", "--wait=false", "echo third"});
  EXPECT_EQ(statusOf(jobRecord(second)), "pending");
  EXPECT_EQ(statusOf(jobRecord(third)), "pending");
  std::ofstream(flag) << "";
  ASSERT_TRUE(waitForStatus(third, "completed"));
  ASSERT_TRUE(waitForStatus(second, "completed"));
  // The second started before the third.
  EXPECT_LT(jsonMember(jobRecord(second), "started_at").value_or(""),
            jsonMember(jobRecord(third), "started_at").value_or("~"));
}

// The kernel refuses the job's process (the service's cgroup may hold no
// more tasks): the job ends "error" at once, and the service goes on
// serving and stops cleanly.
TEST_F(RobustnessTest, AProcessThatCannotStartEndsTheJob) {
  const fs::path controller = "/sys/fs/cgroup/pids";
  if (!fs::exists(controller / "cgroup.procs") || ::access(controller.c_str(), W_OK) != 0) {
    GTEST_SKIP() << "no writable cgroup pids controller here";
  }
  const fs::path group = controller / ("vorn-e2e-" + std::to_string(::getpid()));
  ASSERT_TRUE(fs::create_directory(group));
  struct Cleanup {
    fs::path group;
    fs::path parent;
    ~Cleanup() {
      // Move whatever is left back up, then remove the group.
      std::ifstream procs(group / "cgroup.procs");
      std::string pid;
      while (std::getline(procs, pid)) std::ofstream(parent / "cgroup.procs") << pid;
      ::rmdir(group.c_str());
    }
  } cleanup{group, controller};

  const std::string pid = std::to_string(service_->pid());
  std::ofstream(group / "cgroup.procs") << pid;
  // As many tasks as the service has now: it may make no more.
  const auto tasks =
      std::distance(fs::directory_iterator("/proc/" + pid + "/task"), fs::directory_iterator());
  std::ofstream(group / "pids.max") << tasks;

  const RunResult run = vorn({"run", "-e", "echo never"});
  EXPECT_EQ(run.exitCode, 1) << run.describe();
  const std::string id = startedJobId(run.out);
  ASSERT_FALSE(id.empty()) << run.describe();
  const std::string record = jobRecord(id);
  EXPECT_EQ(statusOf(record), "error");
  EXPECT_EQ(jsonMember(record, "exit_code"), "-1");

  std::ofstream(group / "pids.max") << "max";
  const RunResult again = vorn({"run", "-e", "echo again"});
  EXPECT_EQ(again.exitCode, 0) << again.describe();
  EXPECT_NE(again.out.find("again\n"), std::string::npos) << again.out;
  EXPECT_TRUE(service_->stop());
}

// The state folder on a file system that is full: a job whose output does
// not fit still ends, with what fits of it, and vorn sees its end.
TEST_F(RobustnessTest, AFullDiskNeverLeavesAJobRunning) {
  ASSERT_TRUE(service_->stop());
  const fs::path state = service_->stateDir();
  const RunResult mounted =
      system("/bin/mount", {"-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", state.string()});
  if (mounted.exitCode != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.describe();
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)system("/bin/umount", {"-l", at.string()}); }
  } unmount{state};
  ASSERT_TRUE(service_->start());

  const RunResult run = vorn({"run", "-e", "head -c 3000000 /dev/zero | tr '\\0' x"});
  const std::string id = startedJobId(run.out);
  ASSERT_FALSE(id.empty()) << run.describe();
  const std::string status = statusOf(jobRecord(id));
  EXPECT_TRUE(status == "completed" || status == "error") << jobRecord(id);
  // vorn followed it to its end and says so.
  EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.describe();
  // The service goes on.
  const RunResult small = vorn({"run", "-e", "echo small"});
  EXPECT_NE(small.out.find("small\n"), std::string::npos) << small.describe();
  EXPECT_TRUE(service_->stop());
}

}  // namespace
}  // namespace vorn::test

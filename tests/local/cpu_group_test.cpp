#include "local/run/cpu_group.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "local/run/cgroup_hierarchy.hpp"
#include "local/run/job_process.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;

namespace local {
namespace {

std::string cpuLineOf(const std::string& cgroups) {
  const auto path = v1CgroupPath(cgroups, "cpu");
  return path.value_or("(none)");
}

TEST(JobCpuGroupTest, JobsAreBornInTheGroupAndTheThreadGoesBack) {
  // A group left by a service that no longer runs: a pid that has ended.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

  const std::string mount = v1HierarchyMount(vorn::test::readWhole("/proc/self/mounts"), "cpu");
  const auto own = v1CgroupPath(vorn::test::readWhole("/proc/self/cgroup"), "cpu");
  if (mount.empty() || !own) GTEST_SKIP() << "no cgroup v1 cpu hierarchy here";
  const fs::path home = fs::path(mount) / fs::path(*own).relative_path();
  // Left by services no longer running (a pid that has ended), and by one
  // still running (pid 1): open removes the first only.
  const fs::path left = home / ("vorn-local-" + std::to_string(ended));
  const fs::path alive = home / "vorn-local-1";
  const bool aliveExisted = fs::exists(alive);
  std::error_code ec;
  fs::create_directory(left, ec);
  fs::create_directory(alive, ec);

  auto group = JobCpuGroup::open(64);
  if (!group) {
    fs::remove(left, ec);
    if (!aliveExisted) fs::remove(alive, ec);
    GTEST_SKIP() << "no cgroup for jobs here: " << group.error().message();
  }
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(alive));
  if (!aliveExisted) fs::remove(alive, ec);
  const fs::path path = (*group)->path();
  EXPECT_EQ(path, home / ("vorn-local-" + std::to_string(::getpid())));
  EXPECT_EQ(vorn::test::readWhole(path / "jobs" / "cpu.shares"), "64\n");

  // The whole service, this thread with it, runs in the group's "service".
  const std::string name = path.filename().string();
  const std::string service = cpuLineOf(vorn::test::readWhole("/proc/thread-self/cgroup"));
  ASSERT_EQ(fs::path(service).filename(), "service");
  ASSERT_EQ(fs::path(service).parent_path().filename(), name);
  char pattern[] = "/tmp/vorn-cpu-group-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  ProcessSpec spec;
  spec.script = "cat /proc/self/cgroup";
  spec.workingDirectory = pattern;
  spec.environment = {"PATH=/usr/bin:/bin"};
  spec.cpuGroup = group->get();
  auto job = JobProcess::start(spec);
  ASSERT_TRUE(job) << job.error().message();
  const ProcessOutcome outcome = (*job)->wait();
  fs::remove_all(pattern);

  EXPECT_EQ(cpuLineOf(outcome.stdoutText), (fs::path(service).parent_path() / "jobs").string())
      << outcome.stdoutText;
  EXPECT_EQ(cpuLineOf(vorn::test::readWhole("/proc/thread-self/cgroup")), service);

  group->reset();
  EXPECT_FALSE(fs::exists(path));
  // Back where it came from.
  EXPECT_EQ(v1CgroupPath(vorn::test::readWhole("/proc/self/cgroup"), "cpu"), own);
}

}  // namespace
}  // namespace local

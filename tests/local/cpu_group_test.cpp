#include "local/run/cpu_group.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "local/run/job_process.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;

namespace local {
namespace {

TEST(CpuHierarchyMountTest, FindsTheV1HierarchyWithTheCpuController) {
  struct Row {
    const char* mounts;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"cgroup /sys/fs/cgroup/cpu cgroup rw,relatime,cpu 0 0\n", "/sys/fs/cgroup/cpu"},
      // systemd's machines mount cpu and cpuacct together.
      {"cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n"
       "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,nosuid,cpu,cpuacct 0 0\n",
       "/sys/fs/cgroup/cpu,cpuacct"},
      {"cgroup /sys/fs/cgroup/cpuacct cgroup rw,cpuacct 0 0\n"
       "cgroup /sys/fs/cgroup/cpuset cgroup rw,cpuset 0 0\n",
       ""},
      {"cgroup2 /sys/fs/cgroup cgroup2 rw,nsdelegate 0 0\n", ""},
      {"tmpfs /cpu tmpfs rw,cpu 0 0\n", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mounts);
    EXPECT_EQ(cpuHierarchyMount(row.mounts), row.expected);
  }
}

TEST(CpuCgroupPathTest, ReadsThePathOfTheCpuHierarchy) {
  struct Row {
    const char* cgroups;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"2:cpuacct:/\n1:cpu:/\n0::/\n", "/"},
      {"4:cpu,cpuacct:/user.slice/session-1.scope\n", "/user.slice/session-1.scope"},
      {"3:cpu:/odd:name\n", "/odd:name"},
      {"2:cpuacct:/x\n1:cpuset:/\n0::/system.slice\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cgroups);
    EXPECT_EQ(cpuCgroupPath(row.cgroups), row.expected);
  }
}

std::string cpuLineOf(const std::string& cgroups) {
  const auto path = cpuCgroupPath(cgroups);
  return path.value_or("(none)");
}

TEST(JobCpuGroupTest, JobsAreBornInTheGroupAndTheThreadGoesBack) {
  // A group left by a service that no longer runs: a pid that has ended.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

  auto group = JobCpuGroup::open(64);
  if (!group) GTEST_SKIP() << "no cgroup for jobs here: " << group.error().message();
  const fs::path path = (*group)->path();
  const fs::path home = path.parent_path();
  EXPECT_EQ(path.filename(), "vorn-local-" + std::to_string(::getpid()));
  EXPECT_EQ(vorn::test::readWhole(path / "cpu.shares"), "64\n");

  // Made now, removed by the next open: its pid has ended. One of a running
  // process (pid 1) stays.
  const fs::path left = home / ("vorn-local-" + std::to_string(ended));
  const fs::path alive = home / "vorn-local-1";
  const bool aliveExisted = fs::exists(alive);
  ASSERT_TRUE(fs::create_directory(left));
  fs::create_directory(alive);
  auto second = JobCpuGroup::open(64);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(alive));
  if (!aliveExisted) fs::remove(alive);

  const std::string before = cpuLineOf(vorn::test::readWhole("/proc/thread-self/cgroup"));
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

  const std::string name = path.filename().string();
  EXPECT_EQ(cpuLineOf(outcome.stdoutText), before == "/" ? "/" + name : before + "/" + name)
      << outcome.stdoutText;
  EXPECT_EQ(cpuLineOf(vorn::test::readWhole("/proc/thread-self/cgroup")), before);

  group->reset();
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace local

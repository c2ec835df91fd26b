/*
 * Table-driven tests of the helpers that parse the text of /proc/self/mounts and
 * /proc/self/cgroup. They cover finding the folder of the v1 hierarchy that carries a controller,
 * reading a process's path in a v1 or the unified hierarchy, telling whether /sys/fs/cgroup itself
 * is a cgroup2 mount, and checking a space-separated controller list. Every test walks a vector of
 * rows and uses SCOPED_TRACE, so a failing expectation names its input. Only strings are parsed,
 * so these run on any machine.
 */
#include "local/run/cgroup_hierarchy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace local {
namespace {

// A v1 machine as systemd mounts it, cpu and cpuacct together.
constexpr const char* kSystemdV1Mounts =
    "tmpfs /sys/fs/cgroup tmpfs ro,nosuid,nodev,noexec,mode=755 0 0\n"
    "cgroup2 /sys/fs/cgroup/unified cgroup2 rw,nosuid,nsdelegate 0 0\n"
    "cgroup /sys/fs/cgroup/systemd cgroup rw,xattr,name=systemd 0 0\n"
    "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n"
    "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,nosuid,cpu,cpuacct 0 0\n"
    "cgroup /sys/fs/cgroup/net_cls,net_prio cgroup rw,net_cls,net_prio 0 0\n"
    "cgroup /sys/fs/cgroup/pids cgroup rw,nosuid,pids 0 0\n";

// The rows expect a match only when the mount type is cgroup and the controller is a whole
// comma-separated entry of the options. So "cpu" and "cpuacct" both find the combined cpu,cpuacct
// folder, while "net" and the tmpfs carrying a cpu option find nothing. An empty string means no
// hierarchy.
TEST(V1HierarchyMountTest, FindsTheV1HierarchyWithTheController) {
  struct Row {
    const char* mounts;
    const char* controller;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"cgroup /sys/fs/cgroup/cpu cgroup rw,relatime,cpu 0 0\n", "cpu", "/sys/fs/cgroup/cpu"},
      {kSystemdV1Mounts, "cpu", "/sys/fs/cgroup/cpu,cpuacct"},
      {kSystemdV1Mounts, "cpuacct", "/sys/fs/cgroup/cpu,cpuacct"},
      {kSystemdV1Mounts, "pids", "/sys/fs/cgroup/pids"},
      {kSystemdV1Mounts, "memory", "/sys/fs/cgroup/memory"},
      {kSystemdV1Mounts, "net_prio", "/sys/fs/cgroup/net_cls,net_prio"},
      // A named hierarchy holds no controller of that name; a prefix is no match.
      {kSystemdV1Mounts, "systemd", ""},
      {kSystemdV1Mounts, "net", ""},
      {kSystemdV1Mounts, "freezer", ""},
      {"cgroup /sys/fs/cgroup/cpuacct cgroup rw,cpuacct 0 0\n"
       "cgroup /sys/fs/cgroup/cpuset cgroup rw,cpuset 0 0\n",
       "cpu", ""},
      // The unified hierarchy is no v1 hierarchy, whatever it offers.
      {"cgroup2 /sys/fs/cgroup cgroup2 rw,nsdelegate 0 0\n", "pids", ""},
      {"tmpfs /cpu tmpfs rw,cpu 0 0\n", "cpu", ""},
      {"", "pids", ""},
  };
  // Each row checks the returned folder, or "" when no match is expected.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.controller) + " in " + row.mounts);
    EXPECT_EQ(v1HierarchyMount(row.mounts, row.controller), row.expected);
  }
}

// Each line has the form id:controllers:path, and the path is everything after the second colon,
// so "/odd:name" stays whole. A controller listed on no line, including the name=systemd and
// unified lines, gives nullopt.
TEST(V1CgroupPathTest, ReadsThePathInTheControllersHierarchy) {
  struct Row {
    const char* cgroups;
    const char* controller;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"2:cpuacct:/\n1:cpu:/\n0::/\n", "cpu", "/"},
      {"4:cpu,cpuacct:/user.slice/session-1.scope\n", "cpu", "/user.slice/session-1.scope"},
      {"3:cpu:/odd:name\n", "cpu", "/odd:name"},
      {"2:cpuacct:/x\n1:cpuset:/\n0::/system.slice\n", "cpu", std::nullopt},
      {"9:name=systemd:/\n8:pids:/a\n4:memory:/b/c\n0::/\n", "pids", "/a"},
      {"9:name=systemd:/\n8:pids:/a\n4:memory:/b/c\n0::/\n", "memory", "/b/c"},
      // The unified line names no controller.
      {"0::/system.slice/vorn.service\n", "pids", std::nullopt},
      {"", "pids", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.controller) + " in " + row.cgroups);
    EXPECT_EQ(v1CgroupPath(row.cgroups, row.controller), row.expected);
  }
}

// The rows expect true only when the last entry mounted on /sys/fs/cgroup itself is of type
// cgroup2. A later tmpfs there hides an earlier cgroup2, and a cgroup2 mounted below it does not
// count.
TEST(UnifiedAtSysFsCgroupTest, TellsAPureV2MachineFromAV1One) {
  struct Row {
    const char* mounts;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nsdelegate,memory_recursiveprot 0 0\n", true},
      {kSystemdV1Mounts, false},
      // A cgroup2 elsewhere (the hybrid layout) does not count.
      {"cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n", false},
      // The last mount on the folder is the one in effect.
      {"tmpfs /sys/fs/cgroup tmpfs rw 0 0\ncgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n", true},
      {"cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\ntmpfs /sys/fs/cgroup tmpfs rw 0 0\n", false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mounts);
    EXPECT_EQ(unifiedAtSysFsCgroup(row.mounts), row.expected);
  }
}

// What these rows require is an empty controllers field, not an id of 0: "0:pids:/x" is refused,
// and the path after the second colon is returned.
TEST(V2CgroupPathTest, ReadsTheUnifiedLine) {
  struct Row {
    const char* cgroups;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"0::/system.slice/vorn-local.service\n", "/system.slice/vorn-local.service"},
      {"8:pids:/\n1:cpu:/a\n0::/b\n", "/b"},
      {"0::/\n", "/"},
      // A v1 hierarchy numbered 0 with controllers is not the unified one.
      {"0:pids:/x\n", std::nullopt},
      {"1:name=systemd:/user.slice\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cgroups);
    EXPECT_EQ(v2CgroupPath(row.cgroups), row.expected);
  }
}

// Only whole words match: "cpus" is not found in "cpuset cpu". The trailing newline is tolerated,
// and a lone newline or empty text lists nothing.
TEST(ListsControllerTest, ReadsSpaceSeparatedLists) {
  struct Row {
    const char* list;
    const char* controller;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"cpu io memory pids\n", "pids", true},
      {"cpu io memory pids\n", "memory", true},
      {"cpu io memory\n", "pids", false},
      {"cpuset cpu\n", "cpus", false},
      {"\n", "pids", false},
      {"", "pids", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.controller) + " in " + row.list);
    EXPECT_EQ(listsController(row.list, row.controller), row.expected);
  }
}

}  // namespace
}  // namespace local

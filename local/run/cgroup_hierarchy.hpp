#pragma once

// Where the kernel's cgroup hierarchies are mounted and where a process
// stands in them, read from the texts of /proc/self/mounts and
// /proc/<pid>/cgroup. Pure functions: the callers read the files.

#include <optional>
#include <string>
#include <string_view>

namespace local {

// Where the cgroup v1 hierarchy holding `controller` (such as "cpu" or
// "pids") is mounted; empty when there is none.
std::string v1HierarchyMount(std::string_view mounts, std::string_view controller);

// The cgroup (such as "/" or "/user.slice") that /proc/<pid>/cgroup gives
// for the v1 hierarchy holding `controller`; nullopt when there is none.
std::optional<std::string> v1CgroupPath(std::string_view cgroups, std::string_view controller);

// Whether /sys/fs/cgroup itself is a cgroup2 mount (the machine runs the
// unified hierarchy alone), as the last mount on that folder says.
bool unifiedAtSysFsCgroup(std::string_view mounts);

// The cgroup that /proc/<pid>/cgroup gives in the unified hierarchy (the
// "0::" line); nullopt when there is none.
std::optional<std::string> v2CgroupPath(std::string_view cgroups);

// Whether a space-separated controller list, such as the text of
// cgroup.subtree_control or cgroup.controllers, names `controller`.
bool listsController(std::string_view list, std::string_view controller);

}  // namespace local

/*
 * Parses /proc mount and cgroup texts by splitting them into lines and fields. The v1 lookups find
 * a controller in comma lists, the v2 lookup takes the line with id 0 and no controllers, and
 * listsController checks a space-separated list.
 */
#include "local/run/cgroup_hierarchy.hpp"

#include <vector>

namespace local {
namespace {

// Keeps empty pieces: "a,,b" gives a, an empty piece and b, and a text ending in a newline gives
// an empty last line, which the callers' field checks skip.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool names(std::string_view list, char separator, std::string_view controller) {
  for (const std::string_view item : split(list, separator)) {
    // Whole items only: "cpu" matches in "cpu,cpuacct" but not in "cpuacct" alone.
    if (item == controller) return true;
  }
  return false;
}

// The path of the first line of a /proc/<pid>/cgroup text whose controller
// list passes `matches`.
template <typename Matches>
std::optional<std::string> cgroupPathWhere(std::string_view cgroups, Matches matches) {
  for (const std::string_view line : split(cgroups, '\n')) {
    // hierarchy-id:controllers:path; the path may hold ':' itself.
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    // In "4:cpu,cpuacct:/user.slice", the id is 4, the list is cpu,cpuacct and the path is
    // /user.slice.
    if (matches(line.substr(0, first), line.substr(first + 1, second - first - 1))) {
      return std::string(line.substr(second + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string v1HierarchyMount(std::string_view mounts, std::string_view controller) {
  for (const std::string_view line : split(mounts, '\n')) {
    // device mount-point type options dump pass
    const std::vector<std::string_view> fields = split(line, ' ');
    if (fields.size() < 4 || fields[2] != "cgroup") continue;
    // For a v1 mount, the options field lists the controller names among other options such as rw,
    // so it is searched as a comma list.
    if (names(fields[3], ',', controller)) return std::string(fields[1]);
  }
  return {};
}

std::optional<std::string> v1CgroupPath(std::string_view cgroups, std::string_view controller) {
  return cgroupPathWhere(cgroups, [controller](std::string_view, std::string_view controllers) {
    return names(controllers, ',', controller);
  });
}

bool unifiedAtSysFsCgroup(std::string_view mounts) {
  bool unified = false;
  for (const std::string_view line : split(mounts, '\n')) {
    const std::vector<std::string_view> fields = split(line, ' ');
    if (fields.size() < 3 || fields[1] != "/sys/fs/cgroup") continue;
    // Each later mount on the folder overrides the earlier verdict, since the last mount covers
    // the ones beneath it.
    unified = fields[2] == "cgroup2";
  }
  return unified;
}

std::optional<std::string> v2CgroupPath(std::string_view cgroups) {
  return cgroupPathWhere(cgroups, [](std::string_view id, std::string_view controllers) {
    // The unified line has id 0 and an empty controller list.
    return id == "0" && controllers.empty();
  });
}

bool listsController(std::string_view list, std::string_view controller) {
  // The kernel ends the list with a newline.
  while (!list.empty() && list.back() == '\n') list.remove_suffix(1);
  return names(list, ' ', controller);
}

}  // namespace local

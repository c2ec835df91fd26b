#include "base/listening_sockets.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace base {
namespace {

constexpr std::string_view kListenState = "0A";

// Local addresses, as the tables spell them, that take connections to
// 127.0.0.1 (the tables hold each 32-bit word in host order: x86 is
// little-endian, so 127.0.0.1 reads 0100007F).
constexpr std::string_view kIpv4Loopback[] = {"0100007F", "00000000"};
constexpr std::string_view kIpv6Loopback[] = {"00000000000000000000000000000000",
                                              "0000000000000000FFFF00000100007F"};

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> loopbackListeners(int port) {
  auto inodes = loopbackListenersIn(readAll("/proc/net/tcp"), port, false);
  auto more = loopbackListenersIn(readAll("/proc/net/tcp6"), port, true);
  inodes.insert(inodes.end(), more.begin(), more.end());
  return inodes;
}

bool holdsSocket(pid_t pid, const std::vector<std::string>& inodes) {
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(it->path(), linkError).string();
    if (linkError || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    const std::string inode = target.substr(8, target.size() - 9);
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) return true;
  }
  return false;
}

// The process group of `pid` from /proc/<pid>/stat; -1 when it is gone.
pid_t processGroupOf(pid_t pid) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold spaces and parentheses.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  pid_t group = -1;
  fields >> state >> parent >> group;
  return fields ? group : -1;
}

}  // namespace

std::vector<std::string> loopbackListenersIn(std::string_view table, int port, bool ipv6) {
  std::vector<std::string> inodes;
  std::istringstream rows{std::string(table)};
  std::string row;
  std::getline(rows, row);  // the heading
  while (std::getline(rows, row)) {
    std::istringstream fields(row);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (!fields || state != kListenState) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    unsigned rowPort = 0;
    const char* begin = local.data() + colon + 1;
    const char* end = local.data() + local.size();
    if (std::from_chars(begin, end, rowPort, 16).ptr != end || rowPort != static_cast<unsigned>(port)) {
      continue;
    }
    const std::string_view address = std::string_view(local).substr(0, colon);
    bool loopback = false;
    if (ipv6) {
      loopback = std::find(std::begin(kIpv6Loopback), std::end(kIpv6Loopback), address) !=
                 std::end(kIpv6Loopback);
    } else {
      loopback = std::find(std::begin(kIpv4Loopback), std::end(kIpv4Loopback), address) !=
                 std::end(kIpv4Loopback);
    }
    if (loopback) inodes.push_back(inode);
  }
  return inodes;
}

bool processGroupListensOn(pid_t group, int port) {
  if (group <= 0) return false;
  const auto inodes = loopbackListeners(port);
  if (inodes.empty()) return false;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr !=
        name.data() + name.size()) {
      continue;
    }
    if (processGroupOf(pid) == group && holdsSocket(pid, inodes)) return true;
  }
  return false;
}

bool processListensOn(pid_t pid, int port) {
  const auto inodes = loopbackListeners(port);
  return !inodes.empty() && holdsSocket(pid, inodes);
}

}  // namespace base

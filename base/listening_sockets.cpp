#include "base/listening_sockets.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <filesystem>
#include <set>
#include <sstream>

#include "base/file_descriptor.hpp"

namespace fs = std::filesystem;

namespace base {
namespace {

// Rows whose state field differs from this are skipped.
constexpr std::string_view kListenState = "0A";

// The tables print each 32-bit word of an address as the number the machine
// holds in memory: on a little-endian machine 127.0.0.1 reads 0100007F.
constexpr bool kLittle = std::endian::native == std::endian::little;
constexpr std::string_view kIpv4Loopback = kLittle ? "0100007F" : "7F000001";
constexpr std::string_view kIpv4Any = "00000000";
constexpr std::string_view kIpv6MappedLoopback =
    kLittle ? "0000000000000000FFFF00000100007F" : "00000000000000000000FFFF7F000001";
constexpr std::string_view kIpv6Any = "00000000000000000000000000000000";

// A listening socket of a table: its local address (as the table spells
// it) and its inode.
struct Listener {
  // Kept exactly as the table spells it, in hexadecimal, for comparing with the constants above.
  std::string address;
  std::string inode;
};

// The sockets of `table` that listen on `port`.
std::vector<Listener> listenersOn(std::string_view table, int port) {
  std::vector<Listener> found;
  // The table is copied into a stream so getline and >> can split rows and fields.
  std::istringstream rows{std::string(table)};
  std::string row;
  std::getline(rows, row);  // the heading
  while (std::getline(rows, row)) {
    std::istringstream fields(row);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // A row too short to fill all ten fields, or one not in the listening state, is skipped.
    if (!fields || state != kListenState) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    unsigned rowPort = 0;
    const char* begin = local.data() + colon + 1;
    const char* end = local.data() + local.size();
    // The port after the colon is hexadecimal: "0100007F:1F90" gives 8080. Any junk after the
    // digits rejects the row.
    const auto parsed = std::from_chars(begin, end, rowPort, 16);
    if (parsed.ec != std::errc() || parsed.ptr != end || rowPort != static_cast<unsigned>(port)) {
      continue;
    }
    found.push_back({local.substr(0, colon), inode});
  }
  return found;
}

std::vector<std::string> loopbackListeners(int port) {
  // An unreadable table reads as empty and contributes no listeners.
  return loopbackListenersIn(base::readSmallFile("/proc/net/tcp"), base::readSmallFile("/proc/net/tcp6"), port);
}

// The socket inodes among `wanted` that process `pid` holds, added to `held`.
void collectHeld(pid_t pid, const std::vector<std::string>& wanted, std::set<std::string>& held) {
  std::error_code error;
  // An unreadable fd folder, such as one of a process that has ended, just yields nothing.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(it->path(), linkError).string();
    if (linkError || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    // Strips the 8-character "socket:[" prefix and the closing bracket: "socket:[4711]" gives
    // "4711".
    std::string inode = target.substr(8, target.size() - 9);
    if (std::find(wanted.begin(), wanted.end(), inode) != wanted.end()) {
      held.insert(std::move(inode));
    }
  }
}

bool allHeld(const std::vector<std::string>& wanted, const std::set<std::string>& held) {
  // With no wanted inodes the answer is false, so a port with no listener is never trusted.
  return !wanted.empty() && std::all_of(wanted.begin(), wanted.end(),
                                        [&](const auto& inode) { return held.contains(inode); });
}

// The process group of `pid` from /proc/<pid>/stat; -1 when it is gone.
pid_t processGroupOf(pid_t pid) {
  const std::string stat = base::readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold spaces and parentheses.
  const auto close = stat.rfind(')');
  // Without a closing parenthesis, as when the stat file could not be read, the process counts as
  // gone.
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  pid_t group = -1;
  // After the name come the state, the parent pid and then the group; a failed parse yields -1,
  // which never matches a real group.
  fields >> state >> parent >> group;
  return fields ? group : -1;
}

}  // namespace

std::vector<std::string> loopbackListenersIn(std::string_view tcp, std::string_view tcp6,
                                             int port) {
  std::vector<std::string> own;  // bound to 127.0.0.1 itself
  std::vector<std::string> any;  // bound to every address
  for (const auto& listener : listenersOn(tcp, port)) {
    if (listener.address == kIpv4Loopback) own.push_back(listener.inode);
    if (listener.address == kIpv4Any) any.push_back(listener.inode);
  }
  for (const auto& listener : listenersOn(tcp6, port)) {
    if (listener.address == kIpv6MappedLoopback) own.push_back(listener.inode);
    if (listener.address == kIpv6Any) any.push_back(listener.inode);
  }
  // Loopback-bound sockets win outright; wildcard ones count only when there are none.
  return own.empty() ? any : own;
}

bool processGroupListensOn(pid_t group, int port) {
  // Zero or a negative group would never be a real process group here, so it is refused at once.
  if (group <= 0) return false;
  const auto inodes = loopbackListeners(port);
  if (inodes.empty()) return false;
  std::set<std::string> held;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    // Only entries whose whole name is a number are processes; names like "self" fail the parse
    // and are skipped.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr !=
        name.data() + name.size()) {
      continue;
    }
    // Inodes from every process of the group go into one set, so the group passes even when the
    // sockets are spread over several members.
    if (processGroupOf(pid) == group) collectHeld(pid, inodes, held);
  }
  return allHeld(inodes, held);
}

bool processListensOn(pid_t pid, int port) {
  const auto inodes = loopbackListeners(port);
  std::set<std::string> held;
  // The fd folder is scanned only when there is something to find; allHeld still refuses an empty
  // list.
  if (!inodes.empty()) collectHeld(pid, inodes, held);
  return allHeld(inodes, held);
}

}  // namespace base

#pragma once

// Which processes listen on a TCP port, asked of the kernel (/proc) rather
// than found out by connecting, so that a port is only trusted when the
// expected process holds it.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace base {

// The socket inodes in a /proc/net/tcp (`ipv6` false) or /proc/net/tcp6
// table that listen on `port` and take connections made to 127.0.0.1: bound
// to 127.0.0.1 or to every address (and, in tcp6, to "::" or
// ::ffff:127.0.0.1).
std::vector<std::string> loopbackListenersIn(std::string_view table, int port, bool ipv6);

// Whether a process in process group `group` holds a socket that listens on
// 127.0.0.1:`port`.
bool processGroupListensOn(pid_t group, int port);

// Whether process `pid` holds a socket that listens on 127.0.0.1:`port`.
bool processListensOn(pid_t pid, int port);

}  // namespace base

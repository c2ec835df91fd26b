#pragma once

// Which processes listen on a TCP port, asked of the kernel (/proc) rather
// than found out by connecting, so that a port is only trusted when the
// expected process holds it.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace base {

// The socket inodes that may take a connection made to 127.0.0.1:`port`, from
// the text of /proc/net/tcp (`tcp`) and /proc/net/tcp6 (`tcp6`): those that
// listen on 127.0.0.1 itself (in tcp6: ::ffff:127.0.0.1) when there are
// any, since the kernel hands the connection to them first; else those that
// listen on every address (0.0.0.0, and "::" in tcp6). Other addresses,
// ::1 among them, never take it.
std::vector<std::string> loopbackListenersIn(std::string_view tcp, std::string_view tcp6,
                                             int port);

// Whether 127.0.0.1:`port` leads to processes of group `group` alone: some
// socket listens there and processes of the group hold every such socket
// (another process's socket, SO_REUSEPORT alongside the group's, could take
// a connection). A socket on "::" that takes IPv6 alone is counted too: a
// port is rather refused than trusted wrongly.
bool processGroupListensOn(pid_t group, int port);

// Whether 127.0.0.1:`port` leads to process `pid` alone, as above.
bool processListensOn(pid_t pid, int port);

}  // namespace base

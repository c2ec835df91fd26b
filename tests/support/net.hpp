#pragma once

#include <string>

namespace vorn::test {

// A TCP socket, closed when it goes out of scope.
class Socket {
 public:
  Socket();
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }  // -1 when none could be made

 private:
  int fd_;
};

// Connects `socket` to 127.0.0.1:`port`.
bool connectLoopback(const Socket& socket, int port);

// Binds `socket` to a port on 127.0.0.1 that the system picks, without
// listening, and returns the port (0 on failure). While the socket stays
// open nobody else can bind the port and every connection to it is refused.
int bindClosedPort(const Socket& socket);

// A port on 127.0.0.1 that was free a moment ago (bound to port 0 and closed
// again); 0 when no socket could be bound.
int freePort();

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool acceptsConnections(int port);

// The first executable of that name on PATH, or "".
std::string onPath(const std::string& name);

// Why a test cannot run the real OpenSSH server and client here, or "" when
// it can: sshd must run as root and the client logs in as root, which sshd
// refuses for a locked account; the client's command chroots when
// /overlay/bin exists.
std::string whyNoOpenSsh();

}  // namespace vorn::test

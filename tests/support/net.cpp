#include "tests/support/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace vorn::test {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 asks the kernel to pick a port; both the port and the address are stored in network
  // byte order.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// SOCK_CLOEXEC keeps the descriptor out of spawned children. fd_ is -1 if socket() fails.
Socket::Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

bool connectLoopback(const Socket& socket, int port) {
  const sockaddr_in address = loopback(port);
  return socket.get() >= 0 &&
         ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

int bindClosedPort(const Socket& socket) {
  if (socket.get() < 0) return 0;
  sockaddr_in address = loopback(0);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return 0;
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

int freePort() {
  const Socket socket;
  // The socket closes when this returns, so another process may take the port before the caller
  // uses it.
  return bindClosedPort(socket);
}

bool acceptsConnections(int port) {
  const Socket socket;
  return connectLoopback(socket, port);
}

std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path == nullptr ? "/usr/bin:/bin" : path;
  std::size_t start = 0;
  // Using <= lets an empty last entry, as in a PATH ending in ':', be tried. An empty entry yields
  // the bare name, which is checked relative to the working directory.
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

std::string whyNoOpenSsh() {
  // The checks run in order, and only the first failing one is reported.
  if (::geteuid() != 0) return "sshd runs as root and clients log in as root: needs root";
  if (::access("/usr/sbin/sshd", X_OK) != 0) return "needs /usr/sbin/sshd (openssh-server)";
  for (const char* program : {"ssh", "ssh-keygen"}) {
    if (onPath(program).empty()) return std::string("needs ") + program + " on PATH";
  }
  // sshd refuses logins to a locked account, even with a key.
  std::ifstream shadow("/etc/shadow");
  for (std::string line; std::getline(shadow, line);) {
    // Index 5 is the first character of the password field after "root:". If the shadow file
    // cannot be read, this check is skipped.
    if (line.starts_with("root:") && line.size() > 5 && line[5] == '!') {
      return "the root account is locked (its password field starts with '!')";
    }
  }
  if (fs::exists("/overlay/bin")) return "/overlay/bin exists, so the client's command chroots";
  return "";
}

}  // namespace vorn::test

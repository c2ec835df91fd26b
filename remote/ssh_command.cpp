/*
 * Builds what is handed to ssh: wrappedCommand turns the user's command into one remote shell
 * line, and sshArgs places the options, port, optional key and user@host before it.
 */
#include "remote/ssh_command.hpp"

#include "base/text.hpp"

namespace remote {

std::string wrappedCommand(std::string_view command) {
  // Quoted once and reused in both branches, so the remote shell hands the command to sh -c as a
  // single word.
  const std::string quoted = base::shellescape(command);
  return "if [ -d /overlay/bin ]; then chroot /overlay /bin/sh -c " + quoted +
         "; else /bin/sh -c " + quoted + "; fi";
}

std::vector<std::string> sshArgs(const std::string& host, std::int64_t port,
                                 const std::string& keyPath,
                                 const std::optional<std::string>& remoteCommand) {
  std::vector<std::string> args = {
      "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
      "-o", "LogLevel=ERROR",           "-p", std::to_string(port)};
  if (!keyPath.empty()) {
    args.push_back("-i");
    args.push_back(keyPath);
  }
  args.push_back("root@" + host);
  if (remoteCommand) args.push_back(*remoteCommand);
  return args;
}

}  // namespace remote

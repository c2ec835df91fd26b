#include "remote/ssh_transport.hpp"

#include <optional>
#include <vector>

#include "api/records.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "remote/key_file.hpp"
#include "remote/signal_guard.hpp"
#include "remote/ssh_access.hpp"
#include "remote/ssh_command.hpp"

namespace remote {
namespace {

// Announces and asks for access; in verbose mode shows the answer (before
// the availability test, so also for an answer without SSH details).
base::Result<api::AccessResponse> requestAccess(api::Client& client, const std::string& jobID) {
  base::printOut("🔑 Enabling SSH proxy...\n");
  auto access = enableSSHProxy(client, jobID);
  if (!access) return access;
  if (client.settings().verbose)
    base::printOut("Access response: " + describeAccess(*access) + "\n");
  return access;
}

// The key file for the answer's key, or none when it holds no key.
base::Result<std::optional<KeyFile>> keyFileFor(const api::AccessResponse& access) {
  if (access.SSHPrivateKey.empty()) return std::optional<KeyFile>();
  auto file = KeyFile::create(access.SSHPrivateKey);
  if (!file) return base::fail(file.error());
  return std::optional<KeyFile>(std::move(*file));
}

}  // namespace

base::Result<int> execViaSSH(api::Client& client, const std::string& requestID,
                             const std::string& command, Launcher& launcher) {
  auto access = requestAccess(client, requestID);
  if (!access) return base::fail(access.error());
  if (!proxyAvailable(*access)) return base::fail("SSH proxy not available for this job");

  // Declared before the key file, so the file is removed before a signal
  // that came meanwhile ends the process.
  const SignalGuard guard;
  auto key = keyFileFor(*access);
  if (!key) return base::fail(key.error());
  const std::vector<std::string> args =
      sshArgs(access->SSHHost, access->SSHPort, *key ? (*key)->path() : std::string(),
              wrappedCommand(command));
  if (client.settings().verbose) base::printOut("SSH command: ssh " + base::joinWords(args) + "\n");

  auto end = launcher.run("ssh", args);
  key->reset();
  if (!end) return base::fail(end.error());
  if (end->signaled) return 255;
  return end->status;
}

base::Result<void> connectViaSSH(api::Client& client, const std::string& jobID,
                                 const std::string& workspace, Launcher& launcher) {
  auto access = requestAccess(client, jobID);
  if (!access) return base::fail(access.error());
  if (!proxyAvailable(*access)) {
    base::printOut("⚠️  SSH proxy not available. Use 'vorn exec " + workspace + "' instead.\n");
    base::printOut("\nTo run commands:\n");
    base::printOut("  vorn exec " + workspace + " \"your command here\"\n");
    return {};
  }

  const SignalGuard guard;
  auto key = keyFileFor(*access);
  if (!key) return base::fail(key.error());
  base::printOut("🔗 Connecting via SSH proxy to " + access->SSHHost + ":" +
                 std::to_string(access->SSHPort) + "...\n\n");
  const std::vector<std::string> args = sshArgs(
      access->SSHHost, access->SSHPort, *key ? (*key)->path() : std::string(), std::nullopt);

  auto end = launcher.run("ssh", args);
  key->reset();
  if (!end) return base::fail(end.error());
  if (end->signaled || end->status != 0) return base::fail(describeEnd(*end));
  return {};
}

}  // namespace remote

#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "local/ssh/sshd_config.hpp"

namespace local {

struct SshServerOptions {
  // Owner-only folder (created 0700) for the host key, sshd_config, the
  // authorized-keys file, the pid file and sshd's log.
  std::filesystem::path folder;
  int port = 0;  // 0: pick a free port on 127.0.0.1
  std::filesystem::path sshdPath = "/usr/sbin/sshd";
  std::filesystem::path sshKeygenPath = "/usr/bin/ssh-keygen";
};

// One sshd of our own, listening on 127.0.0.1 only, through which clients
// log in as root into a job's working folder. Logins use keys made by
// grantAccess; each key is bound to one job's folder by a forced command.
class SshServer {
 public:
  // Starts `sshd -D -e -f <folder>/sshd_config` with the folder's ed25519
  // host key (generated on first use, kept across restarts) and waits until
  // it listens. sshd gets SIGKILL when the calling thread ends, so call this
  // from the service's main thread: it never outlives the service. An sshd
  // that a killed service left running on the folder (its pid file names it
  // and its command line reads this folder's sshd_config) is stopped first.
  // Fails when not running as root (clients always log in as root), when
  // sshd or ssh-keygen is missing, when a leftover sshd does not end, or
  // when sshd ends early (the error then holds the last lines of its log).
  static base::Result<std::unique_ptr<SshServer>> start(const SshServerOptions& options);

  // Stops sshd (SIGTERM, SIGKILL after a grace period) and reaps it.
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  std::string host() const;  // "127.0.0.1"
  int port() const;

  // Makes a new ed25519 key pair and authorizes its public key for logins
  // that start in `workingDirectory` (an absolute path without newline or
  // NUL): with a command, the client's command text runs there under
  // /bin/sh -c; without one, an interactive login shell. The key allows a
  // pty but no forwarding, and sshd refuses it 24 hours after the grant
  // should it not have been revoked by then. Returns the private key's text as ssh-keygen
  // wrote it; the key files themselves are gone by then. Thread-safe.
  base::Result<std::string> grantAccess(std::string_view jobID,
                                        const std::filesystem::path& workingDirectory);

  // As grantAccess, for a login into a sandboxed job's sandbox: the key's
  // forced command is sandboxForcedCommand(login). The login's texts must
  // hold no line break or NUL. Thread-safe.
  base::Result<std::string> grantSandboxAccess(std::string_view jobID, const SandboxLogin& login);

  // Removes every key granted for `jobID`; logins with them fail from now
  // on (sessions already open go on). Thread-safe.
  void revokeAccess(std::string_view jobID);

 private:
  struct Grant {
    std::string jobID;
    std::string line;  // the authorized-keys line
  };

  SshServer(SshServerOptions options, int port, pid_t pid);
  // A new key whose logins run `command`; returns its private key.
  base::Result<std::string> grantWithCommand(std::string_view jobID, const std::string& command);

  // The authorized-keys file's text for grants_, and writing it (temp file
  // + rename). Callers hold mutex_.
  std::string authorizedKeysText() const;
  base::Result<> writeAuthorizedKeys() const;

  SshServerOptions options_;
  int port_ = 0;
  pid_t pid_ = 0;
  std::mutex mutex_;
  std::vector<Grant> grants_;
};

}  // namespace local

#pragma once

#include <string>

#include "api/client.hpp"
#include "base/error.hpp"
#include "remote/launcher.hpp"

namespace remote {

// Runs `command` on the job's VM through the service's SSH proxy and gives
// the status the client ends with: 0, ssh's own non-zero status (the remote
// command's, or 255 for ssh's failures), or 255 when ssh was ended by a
// signal. The key file is gone by the time it returns. Fails when access
// cannot be had or ssh cannot be started.
base::Result<int> execViaSSH(api::Client& client, const std::string& requestID,
                             const std::string& command, Launcher& launcher = systemLauncher());

// Opens an interactive shell on the job's VM. When the proxy is not
// available, prints how to use `vorn exec <workspace>` instead and succeeds.
// Fails with "exit status N" or the signal's description when ssh does not
// end with 0.
base::Result<void> connectViaSSH(api::Client& client, const std::string& jobID,
                                 const std::string& workspace,
                                 Launcher& launcher = systemLauncher());

}  // namespace remote

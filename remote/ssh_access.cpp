/*
 * Wraps the service's SSH-access request for the transport: enableSSHProxy rewords its failures,
 * describeAccess renders the answer for verbose output, and proxyAvailable decides whether that
 * answer can be used to connect.
 */
#include "remote/ssh_access.hpp"

#include "api/endpoints.hpp"

namespace remote {

base::Result<api::AccessResponse> enableSSHProxy(api::Client& client,
                                                 const std::string& requestID) {
  auto access = api::requestSSHAccess(client, requestID);
  if (!access) {
    return base::fail(
        access.error().worded("failed to enable SSH proxy", "failed to enable SSH access"));
  }
  return std::move(*access);
}

std::string describeAccess(const api::AccessResponse& access) {
  return std::string("{Success:") + (access.Success ? "true" : "false") +
         " Message:" + access.Message + " IPv6:" + access.IPv6 +
         " Port:" + std::to_string(access.Port) + " SSHHost:" + access.SSHHost +
         " SSHPort:" + std::to_string(access.SSHPort) +
         " SSHPrivateKey:" + (access.SSHPrivateKey.empty() ? "<none>" : "<set>") +
         " AccessType:" + access.AccessType + "}";
}

bool proxyAvailable(const api::AccessResponse& access) {
  // An answer without SSH details decodes to an empty host and port 0, so either one counts as no
  // proxy.
  return !access.SSHHost.empty() && access.SSHPort != 0;
}

}  // namespace remote

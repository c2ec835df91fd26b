#include "remote/ssh_access.hpp"

namespace remote {

base::Result<api::AccessResponse> enableSSHProxy(api::Client& client,
                                                 const std::string& requestID) {
  auto response =
      client.send("POST", "/api/v1/vorn-jobs/" + api::escapePathSegment(requestID) + "/access",
                  kSshAccessBody, "application/json");
  if (!response) {
    if (response.error().kind == api::RequestError::Kind::Build)
      return base::fail(response.error().error);
    return base::fail(base::wrapError("failed to enable SSH proxy", response.error().error));
  }
  if (response->status != 200) return base::fail("failed to enable SSH access: " + response->body);
  return api::decodeAccessResponse(response->body);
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
  return !access.SSHHost.empty() && access.SSHPort != 0;
}

}  // namespace remote

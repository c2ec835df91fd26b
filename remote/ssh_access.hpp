#pragma once

#include <string>

#include "api/client.hpp"
#include "api/records.hpp"
#include "base/error.hpp"

namespace remote {

// Asks the service to open SSH access to the job. A request that cannot be
// built fails with that error; no answer with "failed to enable SSH proxy:
// <cause>"; a status other than 200 with "failed to enable SSH access:
// <body>". A 200 answer decodes leniently (an unreadable body gives zero
// fields). The caller has checked the token.
base::Result<api::AccessResponse> enableSSHProxy(api::Client& client, const std::string& requestID);

// The answer as the verbose "Access response:" line shows it:
//   {Success:true Message:ok IPv6: Port:0 SSHHost:h SSHPort:22 SSHPrivateKey:<set> AccessType:ssh}
// The key's value is never shown: SSHPrivateKey reads "<set>" when a key was
// received and "<none>" when not.
std::string describeAccess(const api::AccessResponse& access);

// The proxy can be used: a host and a non-zero port.
bool proxyAvailable(const api::AccessResponse& access);

}  // namespace remote

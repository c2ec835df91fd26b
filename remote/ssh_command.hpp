#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace remote {

// The remote command ssh is given: runs `command` with /bin/sh inside the
// changed root /overlay when /overlay/bin exists, else with /bin/sh directly.
std::string wrappedCommand(std::string_view command);

// The arguments after "ssh", in this order: the three -o options, -p and the
// port, -i and the key file (only when `keyPath` is not empty), root@host,
// and the remote command (only when given).
std::vector<std::string> sshArgs(const std::string& host, std::int64_t port,
                                 const std::string& keyPath,
                                 const std::optional<std::string>& remoteCommand);

}  // namespace remote

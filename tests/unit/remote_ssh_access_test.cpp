// The verbose "Access response:" text and the availability test of an
// access answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/records.hpp"
#include "remote/ssh_access.hpp"

namespace remote {
namespace {

TEST(DescribeAccess, ShowsEveryFieldInRecordOrderButNeverTheKey) {
  api::AccessResponse full;
  full.Success = true;
  full.Message = "SSH access enabled";
  full.IPv6 = "fd00::1";
  full.Port = 8080;
  full.SSHHost = "ssh.example";
  full.SSHPort = 2222;
  full.SSHPrivateKey =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret-bytes\n-----END OPENSSH PRIVATE KEY-----\n";
  full.AccessType = "ssh";

  api::AccessResponse keyOnly;
  keyOnly.SSHPrivateKey = "k";

  struct Row {
    std::string name;
    api::AccessResponse access;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"every field", full,
       "{Success:true Message:SSH access enabled IPv6:fd00::1 Port:8080 SSHHost:ssh.example "
       "SSHPort:2222 "
       "SSHPrivateKey:<set> AccessType:ssh}"},
      {"zero record", api::AccessResponse{},
       "{Success:false Message: IPv6: Port:0 SSHHost: SSHPort:0 SSHPrivateKey:<none> AccessType:}"},
      {"a one-byte key", keyOnly,
       "{Success:false Message: IPv6: Port:0 SSHHost: SSHPort:0 SSHPrivateKey:<set> AccessType:}"},
  };
  for (const Row& row : rows) {
    const std::string text = describeAccess(row.access);
    EXPECT_EQ(text, row.expected) << row.name;
    if (!row.access.SSHPrivateKey.empty()) {
      EXPECT_EQ(text.find(row.access.SSHPrivateKey), std::string::npos) << row.name;
    }
  }
  EXPECT_EQ(describeAccess(full).find("secret"), std::string::npos);
}

TEST(ProxyAvailable, NeedsHostAndPort) {
  struct Row {
    std::string host;
    std::int64_t port;
    bool available;
  };
  const std::vector<Row> rows = {
      {"h", 22, true}, {"h", -1, true}, {"h", 0, false}, {"", 22, false}, {"", 0, false},
  };
  for (const Row& row : rows) {
    api::AccessResponse access;
    access.SSHHost = row.host;
    access.SSHPort = row.port;
    access.Success = false;  // not looked at
    EXPECT_EQ(proxyAvailable(access), row.available) << row.host << ":" << row.port;
  }
}

}  // namespace
}  // namespace remote

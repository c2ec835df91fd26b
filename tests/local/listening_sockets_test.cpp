// Which sockets of /proc/net/tcp and /proc/net/tcp6 take a connection made
// to 127.0.0.1:<port>, from small tables written as a little-endian machine
// prints them.

#include "base/listening_sockets.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

namespace base {
namespace {

// The first line of each table is taken as this heading and skipped, so every case puts it before
// its rows; ReadsNothingFromEmptyTables shows that a row in that place is skipped too.
const std::string kTcpHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";
const std::string kTcp6Heading =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One row of a table: `local` and `remote` as "ADDRESS:PORT" in hex.
std::string row(const std::string& local, const std::string& remote, const std::string& state,
                const std::string& inode) {
  // After the state come tx:rx queue, timer, retransmits, uid and timeout, so `inode` lands as the
  // tenth whitespace-separated field counting the "0:" slot; the fields after it are filler that
  // no case varies.
  return "   0: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0\n";
}

// A listening IPv4 socket on `address`:`port`.
std::string listen4(const std::string& address, const std::string& port, const std::string& inode) {
  // The remote address and port are all zeros and the state is 0A, the kernel's listen state; the
  // established (01) and closing (06) rows below differ only in remote and state.
  return row(address + ":" + port, "00000000:0000", "0A", inode);
}
std::string listen6(const std::string& address, const std::string& port, const std::string& inode) {
  // The IPv6 form of listen4: 32 hex digits of address and an all-zero remote.
  return row(address + ":" + port, "00000000000000000000000000000000:0000", "0A", inode);
}

const std::string kLoopback = "0100007F";  // 127.0.0.1
const std::string kAny = "00000000";       // 0.0.0.0
const std::string kAny6 = "00000000000000000000000000000000";
const std::string kMapped6 = "0000000000000000FFFF00000100007F";       // ::ffff:127.0.0.1
const std::string kIpv6Loopback = "00000000000000000000000001000000";  // ::1

using Inodes = std::vector<std::string>;

TEST(LoopbackListenersIn, TakesTheSocketsAConnectionTo127001CanReach) {
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "the tables are written as a little-endian machine prints them";
  }
  struct Case {
    std::string name;
    std::string tcp;   // rows after the heading
    std::string tcp6;  // rows after the heading
    // Given in decimal while rows write ports as four hex digits, so 8080 matches "1F90" and
    // 0xABCD matches "ABCD".
    int port;
    // Compared as an ordered vector: tcp rows come before tcp6 rows, each table from top to
    // bottom.
    Inodes inodes;
  };
  const Case cases[] = {
      {"127.0.0.1 listening", listen4(kLoopback, "1F90", "100"), "", 8080, {"100"}},
      {"0.0.0.0 listening", listen4(kAny, "1F90", "101"), "", 8080, {"101"}},
      {"another port", listen4(kLoopback, "1F91", "100"), "", 8080, {}},
      {"a port whose hex holds letters", listen4(kLoopback, "ABCD", "102"), "", 0xABCD, {"102"}},
      {"a port that is a prefix of the row's", listen4(kLoopback, "1F90", "100"), "", 0x1F9, {}},
      {"an established connection",
       row(kLoopback + ":1F90", kLoopback + ":D431", "01", "103"),
       "",
       8080,
       {}},
      {"a closing connection",
       row(kLoopback + ":1F90", kLoopback + ":D431", "06", "0"),
       "",
       8080,
       {}},
      {"127.0.0.2 listening", listen4("0200007F", "1F90", "104"), "", 8080, {}},
      {"another address listening", listen4("0500000A", "1F90", "105"), "", 8080, {}},
      {"the IPv6 any address", "", listen6(kAny6, "1F90", "200"), 8080, {"200"}},
      {"::ffff:127.0.0.1", "", listen6(kMapped6, "1F90", "201"), 8080, {"201"}},
      {"::1 takes no IPv4 connection", "", listen6(kIpv6Loopback, "1F90", "202"), 8080, {}},
      {"an IPv6 connection",
       "",
       row(kMapped6 + ":1F90", kMapped6 + ":D431", "01", "203"),
       8080,
       {}},
      {"127.0.0.1 before 0.0.0.0 (SO_REUSEPORT)",
       listen4(kAny, "1F90", "101") + listen4(kLoopback, "1F90", "100"),
       listen6(kAny6, "1F90", "200"),
       8080,
       {"100"}},
      {"::ffff:127.0.0.1 before ::",
       "",
       listen6(kAny6, "1F90", "200") + listen6(kMapped6, "1F90", "201"),
       8080,
       {"201"}},
      {"every socket on every address",
       listen4(kAny, "1F90", "101"),
       listen6(kAny6, "1F90", "200"),
       8080,
       {"101", "200"}},
      {"every socket on 127.0.0.1",
       listen4(kLoopback, "1F90", "100") + listen4(kLoopback, "1F90", "106"),
       listen6(kMapped6, "1F90", "201"),
       8080,
       {"100", "106", "201"}},
      {"a row cut short", "   0: 0100007F:1F90 00000000:0000 0A\n", "", 8080, {}},
      {"a port that is no number", listen4(kLoopback, "1G90", "100"), "", 8080, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets both headings prepended, so its strings hold only rows; an empty string is a
    // table with no sockets.
    EXPECT_EQ(loopbackListenersIn(kTcpHeading + c.tcp, kTcp6Heading + c.tcp6, c.port), c.inodes);
  }
}

TEST(LoopbackListenersIn, ReadsNothingFromEmptyTables) {
  // Not even headings: nothing is read and nothing fails.
  EXPECT_EQ(loopbackListenersIn("", "", 8080), Inodes{});
  // A heading alone holds no socket, even one that reads like a row.
  EXPECT_EQ(loopbackListenersIn(listen4(kLoopback, "1F90", "100"), "", 8080), Inodes{});
}

}  // namespace
}  // namespace base

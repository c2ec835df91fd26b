// The checks on a request's header before it is routed, on headers as they
// arrive on the wire.

#include "local/http/request_head.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace local {
namespace {

struct HeadCase {
  const char* name;
  std::string header;  // request line and fields, without the empty line
  int status;          // 0: passes
  // The expected flag; the cases set it where a body is announced or its framing is unknown
  // (Content-Length, an unknown Transfer-Encoding, POST or PATCH with neither), leaving the
  // request's remaining bytes unread.
  bool bodyUnread;
};

void PrintTo(const HeadCase& row, std::ostream* out) { *out << row.name; }

class RequestHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadTest, RefusesBeforeRouting) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);  // as the server reads headers
  // With no body limit, the parser never rejects on size, so any refusal comes from headRefusal
  // alone.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  const std::string bytes = GetParam().header + "\r\n\r\n";
  beast::error_code ec;
  parser.put(asio::buffer(bytes), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parser.is_header_done());
  // The cases fit 3 as a field cap: TooManyFields carries four fields and gets 431, while
  // TwoHostsWithBody carries three and gets 400.
  const auto refusal = headRefusal(parser, 3);
  if (GetParam().status == 0) {
    // refusal->message is streamed only when the expectation fails, that is, only when a refusal
    // exists.
    EXPECT_FALSE(refusal) << refusal->message;
    return;
  }
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, GetParam().status) << refusal->message;
  EXPECT_EQ(refusal->bodyUnread, GetParam().bodyUnread);
}

// The target is "/" plus the a's, so kMaxTargetBytes a's put it one byte over the limit (414), and
// one fewer sits at it. DELETE needs no framing, where POST and PATCH get 411.
INSTANTIATE_TEST_SUITE_P(
    Headers, RequestHeadTest,
    ::testing::Values(
        HeadCase{"PlainGet", "GET /api/v1/vorn-jobs HTTP/1.1\r\nHost: h", 0, false},
        HeadCase{"PostWithLength", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2", 0, false},
        HeadCase{"PostChunked", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked", 0,
                 false},
        HeadCase{"TwoHosts", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b", 400, false},
        HeadCase{"TwoHostsWithBody",
                 "PUT /x HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Length: 5", 400, true},
        HeadCase{"TooManyFields", "GET /x HTTP/1.1\r\nHost: h\r\nA: 1\r\nB: 2\r\nC: 3", 431, false},
        HeadCase{"OtherTransferEncoding", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip",
                 400, true},
        HeadCase{"PostWithoutFraming", "POST /x HTTP/1.1\r\nHost: h", 411, true},
        HeadCase{"PatchWithoutFraming", "PATCH /x HTTP/1.1\r\nHost: h", 411, true},
        HeadCase{"DeleteWithoutFraming", "DELETE /x HTTP/1.1\r\nHost: h", 0, false},
        HeadCase{"LongTarget", "GET /" + std::string(kMaxTargetBytes, 'a') + " HTTP/1.1\r\nHost: h",
                 414, false},
        HeadCase{"TargetAtTheLimit",
                 "GET /" + std::string(kMaxTargetBytes - 1, 'a') + " HTTP/1.1\r\nHost: h", 0,
                 false}));

}  // namespace
}  // namespace local

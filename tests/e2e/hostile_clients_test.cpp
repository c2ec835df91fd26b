// vorn-local under clients that misbehave: idle and slow connections, bodies
// it must not read, broken framing. And the status request that waits for a
// new job's end without holding up anyone else.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/local_service.hpp"
#include "tests/support/run_matchers.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HostileClientsTest : public LocalServiceTest {
 protected:
  ServiceOptions serviceOptions() const override {
    ServiceOptions options;
    // Far beyond any test's length: a connection the service closes was
    // closed for another reason than these deadlines.
    options.extraArgs = {"--header-timeout-ms", "120000", "--idle-timeout-ms", "120000",
                         "--body-timeout-ms", "1500"};
    // The 1500 ms body deadline is the one short limit here: the case in
    // BrokenFramingIsAnsweredAtOnce whose body is shorter than its length is ended by it, well
    // within the 15 s that test allows.
    return options;
  }

  // Ends in CRLF so it can be spliced straight into a raw header block, unlike the header strings
  // handed to httpGet and httpRequest, which carry none.
  std::string auth() const { return "Authorization: Bearer " + service_->token() + "\r\n"; }

  // The ids of every job the service knows.
  std::string jobList() const {
    // The EXPECT is non-fatal, so the body is returned even on a bad status; callers compare it
    // with an empty list to prove no hostile request created a job.
    const HttpAnswer list =
        httpGet(service_->port(), "127.0.0.1", "/api/v1/vorn-jobs",
                {"Authorization: Bearer " + service_->token()});
    EXPECT_EQ(list.status, 200) << list.error;
    return list.body;
  }
};

TEST_F(HostileClientsTest, IdleConnectionsDoNotHoldUpOthers) {
  std::vector<std::unique_ptr<RawClient>> idle;
  // Three hundred connections that send nothing at all, opened before the real client so that they
  // occupy the service first.
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawClient>(service_->port()));
    ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
  }
  // One more sits in the middle of its header.
  RawClient halfway(service_->port());
  // No blank line follows, so this header never ends and the connection stays in the header phase.
  ASSERT_TRUE(halfway.send("GET /api/v1/vorn-jobs HTTP/1.1\r\nHost: x\r\n"));

  const RunResult list = vorn({"list"});
  // Exit code 0, the bare list head on stdout and empty stderr: no job exists yet.
  EXPECT_TRUE(ranAs(list, 0, kListHead, ""));
  // vorn was served while every idle connection was still open.
  for (auto& connection : idle) EXPECT_TRUE(connection->openAndSilent());
  EXPECT_TRUE(halfway.openAndSilent());
}

TEST_F(HostileClientsTest, AnUnauthenticatedBodyIsRefusedUnread) {
  struct Case {
    std::string head;
    int status;
  };
  // Declares 100 million bytes; each answer must come from the head alone, before any of the body
  // is sent.
  const std::string length = "Content-Length: 100000000\r\n\r\n";
  const Case cases[] = {
      {"POST /api/v1/vorn-jobs HTTP/1.1\r\nHost: x\r\n" + length, 401},
      {"POST /api/v1/vorn-files HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
       "boundary=b\r\n" + length,
       401},
      {"PUT /no/such/path HTTP/1.1\r\nHost: x\r\n" + length, 404},
  };
  // Resident memory before the cases; the check after them allows less than 32 MiB of growth, far
  // below the 100 MB each case declares.
  const long before = residentKb(service_->pid());
  ASSERT_GT(before, 0);
  // The body is pushed in 1 MiB pieces, so at most 100 sends per case.
  const std::string piece(1 << 20, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    RawClient client(service_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.head));
    // The status is read before a single body byte is sent, so the service decided without reading
    // the body.
    EXPECT_EQ(client.status(), c.status) << client.received();
    // The rest of the 100 MB finds the connection closed long before its end.
    std::size_t sent = 0;
    while (sent < 100'000'000 && client.send(piece)) sent += piece.size();
    // The loop stops at the first failed send; less than 50 MB sent means the service closed the
    // connection well before half the declared body.
    EXPECT_LT(sent, 50'000'000U);
  }
  EXPECT_LT(residentKb(service_->pid()) - before, 32 * 1024) << "KiB more than before";
  // Neither refused POST created a job.
  EXPECT_EQ(jobList(), R"({"jobs":[]})");
}

TEST_F(HostileClientsTest, BrokenFramingIsAnsweredAtOnce) {
  // The head lacks its closing blank line; each case appends its own fields and the blank line, or
  // leaves the blank line out.
  const std::string post = "POST /api/v1/vorn-jobs HTTP/1.1\r\nHost: x\r\n" + auth();
  const std::string body = R"({"script":"echo should never run"})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  std::string manyFields;
  // A hundred and fifty small fields, each short, so it is their count and not their size that
  // draws the 431.
  for (int i = 0; i < 150; ++i) manyFields += "X-Field-" + std::to_string(i) + ": a\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;  // 0: the connection ends without an answer
  };
  const Case cases[] = {
      {"a body without a length", post + "\r\n" + body, 411},
      {"Content-Length and chunked", post + length + "Transfer-Encoding: chunked\r\n\r\n" + body,
       400},
      {"two different lengths", post + length + "Content-Length: 3\r\n\r\n" + body, 400},
      {"a length that is no number", post + "Content-Length: 12x\r\n\r\n" + body, 400},
      {"a coding that is not chunked", post + "Transfer-Encoding: gzip\r\n\r\n" + body, 400},
      {"a declared body over the limit", post + "Content-Length: 3000000\r\n\r\n", 413},
      {"a header of 1 MB", post + "X-Big: " + std::string(1 << 20, 'h') + "\r\n" + length +
                                "\r\n" + body,
       431},
      {"150 header fields", post + manyFields + length + "\r\n" + body, 431},
      {"two Host headers", post + "Host: y\r\n" + length + "\r\n" + body, 400},
      {"a body shorter than its length",
       post + "Content-Length: " + std::to_string(body.size() + 10) + "\r\n\r\n" + body, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(service_->port());
    ASSERT_TRUE(client.connected());
    // The result is not checked: the service may close mid-send, as with the 1 MB header, and the
    // answer still counts.
    client.send(c.request);
    EXPECT_EQ(client.status(), c.status) << client.received();
    // Every case must end its connection, including those with an answer; the short body relies on
    // the body deadline.
    EXPECT_TRUE(client.closedWithin(15s));
  }
  // No case's echo script was ever accepted as a job.
  EXPECT_EQ(jobList(), R"({"jobs":[]})");
}

// Its options replace the parent's entirely, so only the header deadline of 1 s is set and the
// others stay at the service's defaults.
class SlowHeaderTest : public HostileClientsTest {
 protected:
  ServiceOptions serviceOptions() const override {
    ServiceOptions options;
    options.extraArgs = {"--header-timeout-ms", "1000"};
    return options;
  }
};

TEST_F(SlowHeaderTest, ASlowHeaderIsCutOffAtItsDeadline) {
  RawClient slow(service_->port());
  ASSERT_TRUE(slow.connected());
  // The field value is left open with no CRLF, so the header can only grow.
  ASSERT_TRUE(slow.send("GET /api/v1/vorn-jobs HTTP/1.1\r\nX-Slow: "));
  // Others are served while it dawdles.
  EXPECT_EQ(vorn({"list"}).exitCode, 0);
  // A byte every 100 ms keeps the connection busy but never ends the header;
  // the default deadline (10 s) is far beyond the limit here.
  const auto deadline = Clock::now() + 8s;
  bool closed = false;
  while (!closed && Clock::now() < deadline) {
    // A failed send or a close seen within 100 ms both count as the cut-off; each pass adds one
    // byte.
    closed = !slow.send("a") || slow.closedWithin(100ms);
  }
  EXPECT_TRUE(closed) << "the slow header was still being taken after 8 s";
  EXPECT_EQ(slow.received(), "") << "no answer to a header that never ended";
}

// Holds a status request for up to 60 s waiting on a job's end.
class HeldStatusTest : public HostileClientsTest {
 protected:
  ServiceOptions serviceOptions() const override {
    ServiceOptions options;
    // Long enough that the wait shows however busy the machine is.
    options.extraArgs = {"--status-hold-ms", "60000"};
    return options;
  }

  // Returns the request_id of a 202 answer, or an empty string if the member is missing, which the
  // callers' ASSERT_FALSE turns into a stop.
  std::string create(const std::string& body) const {
    const HttpAnswer created =
        httpRequest(service_->port(), HttpRequest{"POST", "127.0.0.1", "/api/v1/vorn-jobs",
                                                  {"Authorization: Bearer " + service_->token()},
                                                  body});
    EXPECT_EQ(created.status, 202) << created.error << created.body;
    return jsonMember(created.body, "request_id").value_or("");
  }
};

TEST_F(HeldStatusTest, AStatusRequestWaitsForANewJobsEndAlone) {
  const std::string id = create(R"({"script":"sleep 3; echo done"})");
  ASSERT_FALSE(id.empty());
  RawClient held(service_->port());
  ASSERT_TRUE(held.connected());
  // Sent whole with its blank line; the service holds the answer rather than replying at once.
  ASSERT_TRUE(held.send("GET /api/v1/vorn-jobs/" + id + "/status HTTP/1.1\r\nHost: x\r\n" +
                        auth() + "\r\n"));

  // Meanwhile every other request is answered at once, the job's logs too.
  const RunResult list = vorn({"list"});
  EXPECT_EQ(list.exitCode, 0) << list.describe();
  // The held job already shows in the list while its status request waits.
  EXPECT_NE(list.out.find(id), std::string::npos) << list.out;
  const HttpAnswer logs = httpGet(service_->port(), "127.0.0.1", "/api/v1/vorn-jobs/" + id + "/logs",
                                  {"Authorization: Bearer " + service_->token()});
  EXPECT_EQ(logs.status, 200) << logs.error;
  // Checked after the other requests, so the held request stayed unanswered while they were
  // served.
  EXPECT_TRUE(held.openAndSilent()) << "answered before the job ended: " << held.received();

  // Waits up to 30 s; the 3 s job ends far before the 60 s hold, so the answer comes from the
  // job's end and not from the hold running out.
  EXPECT_EQ(held.status(30s), 200) << held.received();
  // The JSON record is everything after the blank line that ends the response headers.
  const std::string record = held.received().substr(held.received().find("\r\n\r\n") + 4);
  EXPECT_EQ(jsonMember(record, "status"), "completed") << record;
  EXPECT_EQ(jsonMember(record, "stdout"), "done\n") << record;
}

TEST_F(HeldStatusTest, APersistentJobIsAnsweredOnceItRuns) {
  // A job that runs for 600 s and, being persistent, does not end; its plain record, not /status,
  // is requested.
  const std::string id =
      create(R"({"script":"sleep 600","persistent":true,"timeout_seconds":600})");
  ASSERT_FALSE(id.empty());
  RawClient client(service_->port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /api/v1/vorn-jobs/" + id + " HTTP/1.1\r\nHost: x\r\n" + auth() +
                          "\r\n"));
  // Answered within 30 s, under the 60 s hold, while the job is still sleeping.
  EXPECT_EQ(client.status(30s), 200) << client.received();
  const std::string record = client.received().substr(client.received().find("\r\n\r\n") + 4);
  EXPECT_EQ(jsonMember(record, "status"), "running") << record;
}

TEST_F(HostileClientsTest, AStopClosesIdleAndSlowConnectionsAtOnce) {
  std::vector<std::unique_ptr<RawClient>> idle;
  // Fifty connections that never send anything.
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<RawClient>(service_->port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  RawClient kept(service_->port());
  // kept completes one request and answer, then sits idle on the same connection.
  ASSERT_TRUE(kept.send("GET /api/v1/vorn-jobs HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n"));
  ASSERT_EQ(kept.status(), 200);
  RawClient slow(service_->port());
  // slow stays in an unfinished header, like halfway above.
  ASSERT_TRUE(slow.send("GET /api/v1/vorn-jobs HTTP/1.1\r\nX-Slow: a"));

  // Stop must succeed with all three kinds of connection still open.
  ASSERT_TRUE(service_->stop());
  // The service ended although every connection's own deadline is minutes
  // away: it closed them.
  for (auto& connection : idle) EXPECT_TRUE(connection->closedWithin(1s));
  EXPECT_TRUE(kept.closedWithin(1s));
  EXPECT_TRUE(slow.closedWithin(1s));
}

}  // namespace
}  // namespace vorn::test

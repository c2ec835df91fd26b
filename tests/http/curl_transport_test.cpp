// The libcurl transport against local servers: what goes on the wire, bodies
// in both directions, connection reuse, TLS and failures.

#include "api/curl/curl_transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "http_test_support.hpp"

namespace {

using vorn::httptest::EnvGuard;
using vorn::httptest::RawRequest;
using vorn::httptest::RawServer;
using vorn::httptest::receivedHeaders;
using HttpServer = vorn::httptest::RunningServer<httplib::Server>;
using HttpsServer = vorn::httptest::RunningServer<httplib::SSLServer>;

// Letters only, so a run of them can sit inside the JSON string built further down without
// escaping. Each byte is 'a' + (i * 7 + i / 251) % 26: i = 1 gives 'h' and i = 251 gives (1757 +
// 1) % 26 = 16, 'q'. The i / 251 term shifts the sequence every 251 bytes, so it does not repeat
// every 26 bytes, and a piece dropped, doubled or moved changes the compared text.
std::string pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// A body produced in pieces of at most `piece` bytes; fails with `error`
// once `failAt` bytes are out, or stops early at `endAt`.
class PatternSource : public api::BodySource {
 public:
  PatternSource(std::string content, size_t piece) : content_(std::move(content)), piece_(piece) {}
  std::string error;
  // read() fails as soon as the offset has reached failAt. The check comes before any copy, so 0
  // fails on the very first call.
  size_t failAt = SIZE_MAX;
  // No read goes past this offset, so the source ends early while size() still reports the whole
  // content.
  size_t endAt = SIZE_MAX;
  int reads = 0;

  // This is always the full length, even with endAt set. That mismatch is what the transport must
  // detect when the source stops early.
  std::uint64_t size() const override { return content_.size(); }
  base::Result<size_t> read(char* buffer, size_t capacity) override {
    ++reads;
    if (offset_ >= failAt) return base::fail(error);
    // The count is the smallest of the caller's capacity, the piece size, what is left, and the
    // room before endAt. The inner min keeps the unsigned subtraction from wrapping. With endAt
    // 250000 and pieces of 50000, five reads deliver 50000 each, and the next one returns 0.
    const size_t count =
        std::min({capacity, piece_, content_.size() - offset_, endAt - std::min(endAt, offset_)});
    content_.copy(buffer, count, offset_);
    offset_ += count;
    return count;
  }

 private:
  std::string content_;
  size_t piece_;
  size_t offset_ = 0;
};

class CurlTransportTest : public ::testing::Test {
 protected:
  // The network settings of the process environment are cleared through env_ before the shared
  // transport is created, so that transport starts from the cleared environment.
  void SetUp() override {
    vorn::httptest::clearNetworkEnvironment(env_);
    auto created = api::createCurlTransport();
    // An ASSERT in SetUp ends the test, so no test body ever runs with a null transport_.
    ASSERT_TRUE(created) << created.error().message();
    transport_ = std::move(*created);
  }

  base::Result<api::HttpResponse> send(std::string method, std::string url, std::string body = {},
                                       std::vector<api::Header> headers = {}) {
    return sendWith(*transport_, std::move(method), std::move(url), std::move(body),
                    std::move(headers));
  }

  // Only method, URL, body and headers are set, and the rest of the request keeps its defaults.
  // Being static, it serves the tests that create their own transport too.
  static base::Result<api::HttpResponse> sendWith(api::HttpTransport& transport, std::string method,
                                                  std::string url, std::string body = {},
                                                  std::vector<api::Header> headers = {}) {
    api::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.body = std::move(body);
    request.headers = std::move(headers);
    return transport.send(request);
  }

  // A transport of its own, for tests against httplib servers: declared after
  // the server, it closes its connection first, and the server then stops
  // without waiting for its keep-alive time-out.
  static std::unique_ptr<api::HttpTransport> newTransport() {
    // A failed creation comes back as nullptr, which each caller checks with ASSERT_NE before use.
    auto created = api::createCurlTransport();
    return created ? std::move(*created) : nullptr;
  }

  // Declared before transport_, so it is destroyed after it: the transport goes first.
  EnvGuard env_;
  std::unique_ptr<api::HttpTransport> transport_;
};

// The request head as the server got it, for an exact comparison: the
// request line, then the header lines in order.
TEST_F(CurlTransportTest, SendsOnlyTheRequestsHeadersAndHost) {
  RawServer server([](const RawRequest&) { return RawServer::answer(200, "ok"); });
  // The port is chosen when the server starts, so the expected Host line is built at run time.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  struct Case {
    const char* method;
    std::string body;
    std::vector<api::Header> headers;
    std::string expectedHead;
  };
  // The expected heads fix the order: request line, Host, the caller's headers in the order given,
  // then Content-Length last when there is a body.
  const std::vector<Case> cases = {
      {"GET",
       "",
       {{"Authorization", "Bearer t0k"}},
       "GET /a HTTP/1.1\r\n" + host + "Authorization: Bearer t0k\r\n"},
      {"DELETE",
       "",
       {{"Authorization", "Bearer t0k"}},
       "DELETE /a HTTP/1.1\r\n" + host + "Authorization: Bearer t0k\r\n"},
      {"POST",
       "{\"a\":1}",
       {{"Authorization", "Bearer t0k"}, {"Content-Type", "application/json"}},
       "POST /a HTTP/1.1\r\n" + host +
           "Authorization: Bearer t0k\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"},
      {"PATCH",
       "{\"b\":true}",
       {{"Authorization", "Bearer t0k"}, {"Content-Type", "application/json"}},
       "PATCH /a HTTP/1.1\r\n" + host +
           "Authorization: Bearer t0k\r\nContent-Type: application/json\r\nContent-Length: 10\r\n"},
      // A body without a Content-Type of its own gets none from libcurl.
      {"POST",
       "x=1",
       {{"Authorization", "Bearer t0k"}},
       "POST /a HTTP/1.1\r\n" + host + "Authorization: Bearer t0k\r\nContent-Length: 3\r\n"},
      // An empty body still declares its length, as POST and PATCH need.
      {"POST",
       "",
       {{"Authorization", "Bearer "}},
       "POST /a HTTP/1.1\r\n" + host + "Authorization: Bearer \r\nContent-Length: 0\r\n"},
      {"PATCH",
       "",
       {{"Authorization", "Bearer "}},
       "PATCH /a HTTP/1.1\r\n" + host + "Authorization: Bearer \r\nContent-Length: 0\r\n"},
  };
  // All cases share transport_ and the server's record grows, so each case checks only
  // requests.back(), the request it just sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " body=" + c.body);
    auto response = send(c.method, server.url() + "/a", c.body, c.headers);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "ok");
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // The comparison is exact, so any further header line on the wire fails it, such as one a
    // library adds by default.
    EXPECT_EQ(requests.back().head, c.expectedHead);
    EXPECT_EQ(requests.back().body, c.body);
  }
}

TEST_F(CurlTransportTest, PostsALargeBodyWithItsLengthAndNoExpect) {
  std::string received;
  std::multimap<std::string, std::string> headers;
  // The handler runs on the server's thread and writes received and headers. The test reads them
  // only after send() has returned the answer.
  HttpServer server([&](httplib::Server& s) {
    s.Post("/jobs", [&](const httplib::Request& request, httplib::Response& response) {
      received = request.body;
      headers = receivedHeaders(request);
      response.status = 202;
      response.set_content("{\"request_id\":\"r\"}", "application/json");
    });
  });
  auto transport = newTransport();
  ASSERT_NE(transport, nullptr);
  // The wrapper adds 13 bytes around the 2097152 pattern bytes, so the expected Content-Length is
  // 2097165.
  const std::string body = "{\"script\":\"" + pattern(2 * 1024 * 1024) + "\"}";
  auto response = sendWith(*transport, "POST", server.url() + "/jobs", body,
                           {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 202);
  EXPECT_EQ(response->body, "{\"request_id\":\"r\"}");
  EXPECT_EQ(received, body);
  // Being exact, the multimap leaves no room for an Expect header or anything else beyond these
  // four.
  const std::multimap<std::string, std::string> expected = {
      {"Authorization", "Bearer t"},
      {"Content-Length", std::to_string(body.size())},
      {"Content-Type", "application/json"},
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
  };
  EXPECT_EQ(headers, expected);
}

TEST_F(CurlTransportTest, StreamsABodySourceWithItsDeclaredLength) {
  RawServer server([](const RawRequest&) { return RawServer::answer(201, "{\"file_id\":\"f\"}"); });
  // The 17 extra bytes make the length not a whole number of the 1000-byte pieces: 3145745 bytes,
  // so the last read delivers 745.
  const std::string content = pattern(3 * 1024 * 1024 + 17);
  PatternSource source(content, 1000);
  // Only a body source, the fifth member, is set here, while the string body stays empty. The
  // length on the wire must then come from the source's size().
  api::HttpRequest request{"POST",
                           server.url() + "/files",
                           {{"Content-Type", "multipart/form-data; boundary=b"}},
                           "",
                           &source};
  auto response = transport_->send(request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "{\"file_id\":\"f\"}");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Content-Length taken from the source and no Transfer-Encoding line: the body goes out with a
  // declared length, not chunked.
  EXPECT_EQ(requests[0].head,
            "POST /files HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                std::to_string(content.size()) + "\r\n");
  // Compared with == rather than EXPECT_EQ, so a mismatch prints only a size instead of megabytes
  // of text.
  EXPECT_TRUE(requests[0].body == content)
      << "body differs, " << requests[0].body.size() << " bytes";
  // More than one read proves the body was pulled from the source in parts rather than in one
  // piece.
  EXPECT_GT(source.reads, 1);
}

TEST_F(CurlTransportTest, BodySourceFailureAbortsWithItsOwnText) {
  RawServer server([](const RawRequest&) { return RawServer::answer(200, "{}"); });
  struct Case {
    size_t failAt;
    size_t endAt;
    std::string expected;
  };
  // Case one fails on the first read. Case two fails after six pieces of 50000, at offset 300000.
  // Case three reads five pieces and then gets 0 at 250000, which the transport reports with both
  // counts.
  const std::vector<Case> cases = {
      {0, SIZE_MAX, "file changed size while being sent"},
      {300000, SIZE_MAX, "file changed size while being sent"},
      {SIZE_MAX, 250000, "request body ended after 250000 of 600000 bytes"},
  };
  for (const auto& c : cases) {
    // The smaller of the two limits is where the upload stops, so it labels the case.
    SCOPED_TRACE(c.expected + " at " + std::to_string(std::min(c.failAt, c.endAt)));
    PatternSource source(pattern(600000), 50000);
    source.error = "file changed size while being sent";
    source.failAt = c.failAt;
    source.endAt = c.endAt;
    api::HttpRequest request{"POST", server.url() + "/files", {}, "", &source};
    auto response = transport_->send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), c.expected);
  }
  // The handle is usable again after an aborted upload.
  auto after = send("GET", server.url() + "/after");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->status, 200);
}

TEST_F(CurlTransportTest, ReusesOneConnectionForManyRequests) {
  std::set<int> ports;
  std::vector<std::string> methods;
  HttpServer server([&](httplib::Server& s) {
    // remote_port is the client's end of the TCP connection. One distinct port across all requests
    // means they all used one connection.
    const auto record = [&](const httplib::Request& request, httplib::Response& response) {
      ports.insert(request.remote_port);
      methods.push_back(request.method + " " + request.body);
      response.set_content("{\"status\":\"running\"}", "application/json");
    };
    s.Get("/status", record);
    s.Post("/status", record);
    s.Patch("/status", record);
    s.Delete("/status", record);
  });
  auto transport = newTransport();
  ASSERT_NE(transport, nullptr);
  const char* kMethods[] = {"GET", "POST", "PATCH", "DELETE"};
  for (int i = 0; i < 50; ++i) {
    const std::string method = kMethods[i % 4];
    // i % 4 picks the method, so i = 1 is POST with {"n":1}, and GET and DELETE carry no body.
    const std::string body =
        method == "POST" || method == "PATCH" ? "{\"n\":" + std::to_string(i) + "}" : "";
    auto response = sendWith(*transport, method, server.url() + "/status", body,
                             {{"Authorization", "Bearer t"}});
    // An ASSERT inside the loop stops at the first failure and names its index.
    ASSERT_TRUE(response) << i << ": " << response.error().message();
    ASSERT_EQ(response->body, "{\"status\":\"running\"}");
  }
  ASSERT_EQ(methods.size(), 50u);
  EXPECT_EQ(methods[0], "GET ");
  EXPECT_EQ(methods[1], "POST {\"n\":1}");
  EXPECT_EQ(methods[2], "PATCH {\"n\":2}");
  EXPECT_EQ(methods[3], "DELETE ");
  EXPECT_EQ(ports.size(), 1u) << "requests used " << ports.size() << " connections";
}

TEST_F(CurlTransportTest, ReturnsEveryStatusWithItsWholeBody) {
  // 20 MiB: the answer arrives in many pieces, all of which must be joined into body.
  const std::string large = pattern(20 * 1024 * 1024);
  HttpServer server([&](httplib::Server& s) {
    s.Get("/large", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content(large, "application/octet-stream");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("<html>not here</html>", "text/html");
    });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
      response.status = 302;
      response.set_header("Location", "/large");
      response.set_content("see /large", "text/plain");
    });
  });
  auto transport = newTransport();
  ASSERT_NE(transport, nullptr);
  auto largeResponse = sendWith(*transport, "GET", server.url() + "/large");
  ASSERT_TRUE(largeResponse) << largeResponse.error().message();
  EXPECT_EQ(largeResponse->status, 200);
  EXPECT_TRUE(largeResponse->body == large) << largeResponse->body.size() << " bytes";

  // A 404 is still a successful result carrying status and body; only transport failures come back
  // as errors.
  auto missing = sendWith(*transport, "GET", server.url() + "/missing");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "<html>not here</html>");

  // Redirects are not followed.
  auto moved = sendWith(*transport, "GET", server.url() + "/moved");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->status, 302);
  // Had the 302 been followed, body would be the 20 MiB text and status 200.
  EXPECT_EQ(moved->body, "see /large");
}

// The answer names where a redirect points, made absolute against the
// request's URL; other answers name nothing, even with a Location header.
// All cases share one transport, so a case also shows that nothing is left
// over from the one before.
TEST_F(CurlTransportTest, NamesARedirectsTargetAsAnAbsoluteUrl) {
  struct Case {
    const char* name;
    long status;
    std::string location;  // empty: no Location header
    std::string expected;
  };
  // A 304 answer has no body.
  const auto bodyFor = [](long status) { return std::string(status == 304 ? "" : "body"); };
  // Filled in once the server's address is known; read on the server's
  // thread. The case is the request's "case=" number.
  std::mutex casesMutex;
  std::vector<Case> cases;
  // The case index is parsed from the request line: stoul stops at the first non-digit, so "GET
  // /api/v1/jobs/j1/logs?case=3 HTTP/1.1" gives 3. cases.at throws on an index out of range rather
  // than reading past the end.
  RawServer server([&](const RawRequest& request) {
    const std::string line = request.requestLine();
    const size_t index = std::stoul(line.substr(line.find("case=") + 5));
    // The server is running before cases is filled, because origin needs its port, so both threads
    // take the lock.
    std::lock_guard lock(casesMutex);
    const Case& c = cases.at(index);
    return RawServer::answer(static_cast<int>(c.status), bodyFor(c.status),
                             c.location.empty() ? "" : "Location: " + c.location + "\r\n");
  });
  const std::string origin = server.url();
  {
    std::lock_guard lock(casesMutex);
    // Each request goes to /api/v1/jobs/j1/logs?case=N, and relative targets resolve against that.
    // "status" replaces the last segment, giving .../j1/status. "../j2/logs" climbs from
    // /api/v1/jobs/j1/ to /api/v1/jobs/. "?page=2" keeps the path and replaces case=N.
    // "//other.example" takes the request's http scheme.
    cases = {
        {"absolute", 302, origin + "/api/v2/jobs/j1/logs", origin + "/api/v2/jobs/j1/logs"},
        {"absolute, other host", 307, "https://other.example:8443/logs?from=1",
         "https://other.example:8443/logs?from=1"},
        {"path-absolute", 301, "/api/v2/jobs/j1", origin + "/api/v2/jobs/j1"},
        {"relative", 303, "status", origin + "/api/v1/jobs/j1/status"},
        {"relative with dot segments", 302, "../j2/logs", origin + "/api/v1/jobs/j2/logs"},
        {"query only", 302, "?page=2", origin + "/api/v1/jobs/j1/logs?page=2"},
        {"scheme-relative", 308, "//other.example/logs", "http://other.example/logs"},
        {"created, with a Location", 201, "/api/v1/jobs/j2", ""},
        {"ok", 200, "", ""},
        {"redirect without a Location", 302, "", ""},
        {"not modified", 304, "", ""},
    };
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto response = send("GET", origin + "/api/v1/jobs/j1/logs?case=" + std::to_string(i));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, cases[i].status);
    EXPECT_EQ(response->body, bodyFor(cases[i].status));
    EXPECT_EQ(response->redirectUrl, cases[i].expected);
  }
}

TEST_F(CurlTransportTest, AnswerCutShortKeepsWhatArrivedButNoAnswerIsAFailure) {
  struct Case {
    const char* name;
    std::string reply;
    bool answered;
    long status;
    std::string bodyOrError;
  };
  // The first case's body is 14 of the 100 bytes its head promises, kept as they are. An empty
  // expected text in the last case matches any error message.
  const std::vector<Case> cases = {
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\":\"run", true,
       200, "{\"status\":\"run"},
      {"header only", "HTTP/1.1 500 OK\r\nContent-Length: 100\r\n\r\n", true, 500, ""},
      {"interim answer only", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Le", false,
       0, "connection closed before the answer's header was complete"},
      {"nothing", "", false, 0, "Server returned nothing (no headers, no data)"},
      {"header cut short", "HTTP/1.1 200 OK\r\nContent-Len", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply, then the connection closes.
    RawServer server([&](const RawRequest&) { return c.reply; }, {.closeAfterReply = true});
    // A new transport per case means no case starts on a connection left over from the one before.
    auto fresh = api::createCurlTransport();
    ASSERT_TRUE(fresh);
    api::HttpRequest request{"GET", server.url() + "/x", {}, "", nullptr};
    auto response = (*fresh)->send(request);
    if (c.answered) {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->status, c.status);
      EXPECT_EQ(response->body, c.bodyOrError);
    } else {
      // The streamed message reads status only when the assertion fails, that is, only when there
      // is a response.
      ASSERT_FALSE(response) << "status " << response->status;
      EXPECT_TRUE(response.error().message().starts_with(c.bodyOrError))
          << response.error().message();
    }
  }
}

TEST_F(CurlTransportTest, RefusedConnectionGivesLibcurlsTextWithDetails) {
  const int port = vorn::httptest::closedPort();
  auto response = send("GET", "http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(response);
  // The elapsed time varies, so only the text before and after it is compared.
  const std::string prefix = "Couldn't connect to server: Failed to connect to 127.0.0.1 port " +
                             std::to_string(port) + " after ";
  EXPECT_TRUE(response.error().message().starts_with(prefix)) << response.error().message();
  EXPECT_TRUE(response.error().message().ends_with(" ms: Couldn't connect to server"))
      << response.error().message();
}

TEST_F(CurlTransportTest, RefusesHeaderValuesThatWouldSplitTheRequest) {
  RawServer server([](const RawRequest&) { return RawServer::answer(200, ""); });
  // The CR LF in the value would otherwise start a header line of its own.
  auto response =
      send("GET", server.url() + "/x", "", {{"Authorization", "Bearer a\r\nX-Injected: 1"}});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "net/http: invalid header field value for \"Authorization\"");
  // The request is refused before anything is sent, so the server records none.
  EXPECT_TRUE(server.requests().empty());
}

class CurlTlsTest : public CurlTransportTest {
 protected:
  // Both PKIs and their directory are made once for the whole suite and shared by its tests. They
  // are freed in TearDownTestSuite, the PKIs before the directory that holds them.
  static void SetUpTestSuite() {
    dir_ = new vorn::httptest::TempDir();
    trusted_ =
        new vorn::httptest::TestPki(vorn::httptest::makeTestPki(dir_->path(), "trusted", 1000));
    untrusted_ =
        new vorn::httptest::TestPki(vorn::httptest::makeTestPki(dir_->path(), "untrusted", 2000));
  }
  static void TearDownTestSuite() {
    delete trusted_;
    delete untrusted_;
    delete dir_;
  }

  static std::unique_ptr<HttpsServer> serve(const vorn::httptest::TestPki& pki,
                                            std::set<int>* ports = nullptr) {
    return std::make_unique<HttpsServer>(
        [ports](httplib::SSLServer& s) {
          // Echoing request.version shows in the body which protocol version the TLS connection
          // carried.
          s.Get("/hello", [ports](const httplib::Request& request, httplib::Response& response) {
            if (ports != nullptr) ports->insert(request.remote_port);
            response.set_content(request.version, "text/plain");
          });
        },
        pki.serverCert.c_str(), pki.serverKey.c_str());
  }

  static inline vorn::httptest::TempDir* dir_ = nullptr;
  static inline vorn::httptest::TestPki* trusted_ = nullptr;
  static inline vorn::httptest::TestPki* untrusted_ = nullptr;
};

TEST_F(CurlTlsTest, TrustsTheRootsNamedBySslCertFileOrDir) {
  std::set<int> ports;
  auto server = serve(*trusted_, &ports);
  struct Case {
    const char* name;
    std::string file;
    std::string dir;
  };
  // In "both", the file names the other authority and only the directory can verify the server.
  // Success there shows the directory is still consulted when a file is also named.
  const std::vector<Case> cases = {
      {"SSL_CERT_FILE", trusted_->caFile.string(), ""},
      {"SSL_CERT_DIR", "", trusted_->hashedDir.string()},
      {"both", untrusted_->caFile.string(), trusted_->hashedDir.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A guard per case, scoped to the loop body. The variables are set before createCurlTransport,
    // so each new transport is created with them set.
    EnvGuard env;
    if (!c.file.empty()) env.set("SSL_CERT_FILE", c.file);
    if (!c.dir.empty()) env.set("SSL_CERT_DIR", c.dir);
    auto fresh = api::createCurlTransport();
    ASSERT_TRUE(fresh);
    for (int i = 0; i < 3; ++i) {
      api::HttpRequest request{"GET", server->url("https") + "/hello", {}, "", nullptr};
      auto response = (*fresh)->send(request);
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "HTTP/1.1");
    }
  }
  // One connection per transport, reused over TLS too.
  EXPECT_EQ(ports.size(), cases.size());
}

TEST_F(CurlTlsTest, RefusesACertificateFromAnotherAuthority) {
  auto server = serve(*untrusted_);
  struct Case {
    const char* name;
    std::string file;
  };
  // The system roots (no variable) do not know the test authority either.
  const std::vector<Case> cases = {{"test CA", trusted_->caFile.string()}, {"system roots", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    if (!c.file.empty()) env.set("SSL_CERT_FILE", c.file);
    auto fresh = api::createCurlTransport();
    ASSERT_TRUE(fresh);
    api::HttpRequest request{"GET", server->url("https") + "/hello", {}, "", nullptr};
    auto response = (*fresh)->send(request);
    ASSERT_FALSE(response) << "status " << response->status;
    // Only libcurl's fixed prefix is compared, since the detail that follows it can differ.
    EXPECT_TRUE(response.error().message().starts_with(
        "SSL peer certificate or SSH remote key was not OK: SSL certificate problem: "))
        << response.error().message();
  }
}

}  // namespace

namespace {

// The service may answer before it has read the body and close the
// connection: that answer is what the caller gets.
TEST_F(CurlTransportTest, AnswerBeforeTheWholeBodyWasSentIsTheAnswer) {
  // answerBeforeBody makes the server reply and close without reading the request body.
  RawServer server(
      [](const RawRequest&) {
        return std::string(
            "HTTP/1.1 413 Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo big!");
      },
      {.answerBeforeBody = true});
  // More than the socket buffers hold, so that sending is still going on.
  const std::string body(16 * 1024 * 1024, 'x');
  // Pieces of 65536 bytes keep the upload in progress while the 413 and the close arrive.
  PatternSource source(body, 65536);
  api::HttpRequest streamed{"POST", server.url() + "/api/v1/vorn-files", {}, "", &source};
  auto first = transport_->send(streamed);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, 413);
  EXPECT_EQ(first->body, "too big!");

  // The same transport_ is used after the server closed the first connection, this time with a
  // plain string body instead of a source.
  auto second = send("POST", server.url() + "/api/v1/vorn-jobs", body);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->status, 413);
  EXPECT_EQ(second->body, "too big!");
}

}  // namespace

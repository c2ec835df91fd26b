// The forwarding of "<subdomain>.localhost" requests to a job's port, seen
// from a raw client: which ports it refuses, the headers the job gets,
// upgraded connections, answers without a body, and bodies of hundreds of
// MiB streamed both ways while the service's memory stays flat.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "tests/e2e/local_service.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

// The job's server. Its first argument is a folder of the test's: the
// server writes its port to "port" there, appends each request line to
// "requests", leaves notes for the test and waits for the test's files.
//   /headers          answers with the header fields it got, one a line
//   /count            answers with the byte count of the request body
//                     (?gate=NAME: writes NAME.arrived once the first bytes
//                     are in)
//   /big?bytes=N      answers N bytes made on the fly, framed by
//                     &framing=length|chunked|close; the first are "first
//                     piece\n" (&gate=NAME: then waits for the file NAME)
//   /status?code=N    answers N with no body (a 304 names a length)
//   /interim          answers 103 first, then 200
//   /garbage          answers what is no HTTP; /hangup closes without answer;
//                     /switch answers 101 to a plain request
//   /listen?port=P    listens on 127.0.0.1:P as well (SO_REUSEPORT), never
//                     accepting
//   Upgrade: websocket  answers 101 and a greeting, then echoes bytes until
//                     the client ends or sends "bye\n"; notes how it ended
//                     in "tunnel-NAME" (?name=NAME)
constexpr std::string_view kJobServer = R"PY(
import base64, hashlib, http.server, os, socket, sys, time, urllib.parse
folder = sys.argv[1]
held = []

def note(name, text):
    path = os.path.join(folder, name)
    with open(path + '.new', 'w') as f:
        f.write(text)
    os.rename(path + '.new', path)

def wait_for(name):
    deadline = time.monotonic() + 60
    while not os.path.exists(os.path.join(folder, name)) and time.monotonic() < deadline:
        time.sleep(0.02)

class Job(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        self.send_response(status)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body_pieces(self):
        if self.headers.get('Transfer-Encoding', '').lower() == 'chunked':
            while True:
                size = int(self.rfile.readline().split(b';')[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b'\r\n', b'\n', b''):
                        pass
                    return
                while size > 0:
                    piece = self.rfile.read1(min(size, 1 << 20))
                    if not piece:
                        raise EOFError()
                    size -= len(piece)
                    yield piece
                self.rfile.readline()
        left = int(self.headers.get('Content-Length') or 0)
        while left > 0:
            piece = self.rfile.read1(min(left, 1 << 20))
            if not piece:
                raise EOFError()
            left -= len(piece)
            yield piece

    def big(self, query):
        size = int(query['bytes'])
        framing = query.get('framing', 'length')
        self.send_response(200)
        if framing == 'length':
            self.send_header('Content-Length', str(size))
        elif framing == 'chunked':
            self.send_header('Transfer-Encoding', 'chunked')
        else:
            self.send_header('Connection', 'close')
            self.close_connection = True
        self.end_headers()
        if self.command == 'HEAD':
            return
        block = b'x' * (1 << 20)
        first = True
        while size > 0:
            piece = b'first piece\n' if first else block[:size]
            size -= len(piece)
            if framing == 'chunked':
                piece = b'%x\r\n%s\r\n' % (len(piece), piece)
            self.wfile.write(piece)
            if first and 'gate' in query:
                wait_for(query['gate'])
            first = False
        if framing == 'chunked':
            self.wfile.write(b'0\r\n\r\n')

    def tunnel(self, query):
        key = self.headers['Sec-WebSocket-Key']
        accept = base64.b64encode(hashlib.sha1(
            (key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').encode()).digest()).decode()
        # The greeting goes in the same write as the 101.
        self.wfile.write(('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n'
                          'Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n'
                          'hello from the job\n' % accept).encode())
        self.close_connection = True
        while True:
            data = self.rfile.read1(65536)
            if not data:
                note('tunnel-' + query['name'], 'the client ended')
                return
            self.wfile.write(data)
            if data.endswith(b'bye\n'):
                note('tunnel-' + query['name'], 'the job ended')
                return

    def serve(self):
        with open(os.path.join(folder, 'requests'), 'a') as f:
            f.write('%s %s\n' % (self.command, self.path))
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if self.headers.get('Upgrade', '').lower() == 'websocket':
            return self.tunnel(query)
        if url.path == '/headers':
            return self.reply(200, ''.join('%s: %s\n' % item for item in self.headers.items()).encode())
        if url.path == '/count':
            count = 0
            for piece in self.body_pieces():
                if count == 0 and 'gate' in query:
                    note(query['gate'] + '.arrived', '')
                count += len(piece)
            return self.reply(200, str(count).encode())
        if url.path == '/big':
            return self.big(query)
        if url.path == '/status':
            code = int(query['code'])
            self.send_response(code)
            self.send_header('ETag', '"v1"')
            if code == 304:
                self.send_header('Content-Length', '1000')
            self.end_headers()
            return
        if url.path == '/interim':
            self.send_response_only(103)
            self.send_header('Link', '</style.css>; rel=preload')
            self.end_headers()
            return self.reply(200, b'after the interim answer')
        if url.path == '/garbage':
            self.close_connection = True
            self.wfile.write(b'this is no answer\r\n\r\n')
            return
        if url.path == '/switch':
            # A switch nobody asked for, and then silence.
            self.close_connection = True
            self.wfile.write(b'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n'
                             b'Connection: Upgrade\r\n\r\n')
            self.rfile.read1(1)
            return
        if url.path == '/hangup':
            self.close_connection = True
            return
        if url.path == '/listen':
            extra = socket.socket()
            extra.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            extra.bind(('127.0.0.1', int(query['port'])))
            extra.listen()
            held.append(extra)
            return self.reply(200, b'listening')
        self.reply(404, b'no such path')

    do_GET = do_HEAD = do_POST = do_PUT = serve

http.server.ThreadingHTTPServer.daemon_threads = True
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Job)
note('port', str(server.server_address[1]))
server.serve_forever()
)PY";

// A socket of the test's own listening on 127.0.0.1 (with SO_REUSEPORT, so
// that a job may listen on the same port).
class TestListener {
 public:
  TestListener() {
    const int on = 1;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    port_ = bindClosedPort(socket_);
    if (port_ != 0 && ::listen(socket_.get(), 16) != 0) port_ = 0;
  }
  int port() const { return port_; }
  // Whether a connection waits to be accepted.
  bool connectionWaits() const {
    pollfd entry{socket_.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
  }

 private:
  Socket socket_;
  int port_ = 0;
};

// Counts the bytes of a body as they arrive, framed by a length or until
// the end (`chunked` false) or in chunks.
class BodyCounter {
 public:
  explicit BodyCounter(bool chunked) : chunked_(chunked) {}

  // False once the chunked framing is broken.
  bool feed(std::string_view bytes) {
    if (!chunked_) {
      count_ += bytes.size();
      return true;
    }
    while (!bytes.empty() && !broken_) {
      if (left_ > 0) {
        const std::size_t take = std::min<std::uint64_t>(left_, bytes.size());
        count_ += take;
        left_ -= take;
        bytes.remove_prefix(take);
        if (left_ == 0) line_ = "";
        continue;
      }
      line_ += bytes.front();
      bytes.remove_prefix(1);
      if (!line_.ends_with("\r\n")) continue;
      if (line_ == "\r\n") {
        // The end of a chunk's data, or the end of the trailer.
        if (last_) done_ = true;
        line_.clear();
        continue;
      }
      if (last_) {
        line_.clear();  // a trailer field
        continue;
      }
      std::size_t parsed = 0;
      std::uint64_t size = 0;
      try {
        size = std::stoull(line_, &parsed, 16);
      } catch (...) {
        broken_ = true;
      }
      if (parsed == 0) broken_ = true;
      line_.clear();
      if (size == 0) last_ = true;
      left_ = size;
    }
    return !broken_;
  }
  std::uint64_t count() const { return count_; }
  // Whether the chunked framing ended properly (always, unframed).
  bool complete() const { return !chunked_ || (done_ && !broken_); }

 private:
  bool chunked_;
  std::uint64_t count_ = 0;
  std::uint64_t left_ = 0;
  std::string line_;
  bool last_ = false;
  bool done_ = false;
  bool broken_ = false;
};

class ForwarderTest : public LocalServiceTest {
 protected:
  void SetUp() override {
    LocalServiceTest::SetUp();
    std::string pattern = (std::filesystem::temp_directory_path() / "e2e-fwd-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    startJobServer();
  }
  void TearDown() override {
    LocalServiceTest::TearDown();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  // Starts a persistent job that runs kJobServer and points its URL at the
  // server's port.
  void startJobServer() {
    const std::string script = "cat > job.py <<'END'\n" + std::string(kJobServer) +
                               "END\nexec python3 job.py " + base::shellescape(folder_.string());
    jobId_ = runJob({"run", "-w", "fwd", "-p", "--timeout", "300", script});
    ASSERT_FALSE(jobId_.empty());
    ASSERT_TRUE(pollUntil([&] { return std::filesystem::exists(folder_ / "port"); }))
        << "the job's server reported no port";
    jobPort_ = std::stoi(noted("port"));
    pointUrlAt(jobPort_);
    const std::string subdomain = jsonMember(jobRecord(jobId_), "subdomain").value_or("");
    ASSERT_FALSE(subdomain.empty());
    host_ = subdomain + ".localhost:" + std::to_string(service_->port());
  }

  void pointUrlAt(int port) {
    const RunResult url = vorn({"url", jobId_, "--port", std::to_string(port)});
    ASSERT_EQ(url.exitCode, 0) << url.describe();
  }

  // The text of the file `name` in the test's folder.
  std::string noted(const std::string& name) const {
    std::ifstream in(folder_ / name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void touch(const std::string& name) const { std::ofstream(folder_ / name) << "go\n"; }

  // A request for the job through the service, with `extra` header lines
  // (each ending in CRLF) and the header's end.
  std::string request(std::string_view method, std::string_view target,
                      std::string_view extra = "") const {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host_ +
           "\r\n" + std::string(extra) + "\r\n";
  }

  // Sends `bytes` through the service and reads the whole answer.
  std::string exchange(const std::string& bytes) const {
    RawClient client(service_->port());
    EXPECT_TRUE(client.connected());
    client.send(bytes);
    EXPECT_TRUE(client.closedWithin(30s)) << "still open after " << client.received();
    return client.received();
  }

  std::filesystem::path folder_;
  std::string jobId_;
  int jobPort_ = 0;
  std::string host_;
};

// The status line and the body of a raw answer.
std::pair<std::string, std::string> statusAndBody(const std::string& answer) {
  const std::size_t lineEnd = answer.find("\r\n");
  const std::size_t headEnd = answer.find("\r\n\r\n");
  if (lineEnd == std::string::npos || headEnd == std::string::npos) return {answer, ""};
  return {answer.substr(0, lineEnd), answer.substr(headEnd + 4)};
}

TEST_F(ForwarderTest, RefusesPortsTheJobDoesNotHoldAlone) {
  ASSERT_FALSE(HasFailure());
  const TestListener alone;
  const TestListener shared;
  ASSERT_NE(alone.port(), 0);
  ASSERT_NE(shared.port(), 0);
  // The job listens on `shared` too: a connection there could reach the
  // test's socket as well as the job's.
  const std::string listening =
      exchange(request("GET", "/listen?port=" + std::to_string(shared.port())));
  ASSERT_EQ(statusAndBody(listening).second, "listening") << listening;

  struct Case {
    std::string name;
    int port;
    const TestListener* listener;  // must never see a connection
  };
  const Case cases[] = {
      {"the service's own port", service_->port(), nullptr},
      {"a port only the test listens on", alone.port(), &alone},
      {"a port the test shares with the job", shared.port(), &shared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pointUrlAt(c.port);
    const auto [status, body] = statusAndBody(exchange(request("GET", "/headers")));
    EXPECT_EQ(status, "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(body, R"({"error":"the job behind this address does not listen on its port"})");
    if (c.listener != nullptr) {
      EXPECT_FALSE(c.listener->connectionWaits());
    }
    // The service still answers its API.
    EXPECT_EQ(jsonMember(jobRecord(jobId_), "status"), "running");
  }
  // Pointed back at the job's server, the address works again.
  pointUrlAt(jobPort_);
  EXPECT_EQ(statusAndBody(exchange(request("GET", "/listen-nothing"))).first,
            "HTTP/1.1 404 Not Found");
}

TEST_F(ForwarderTest, TheJobGetsTheServicesForwardingHeaders) {
  ASSERT_FALSE(HasFailure());
  const std::string forwarded = "X-Forwarded-For: 127.0.0.1\nX-Forwarded-Host: " + host_ +
                                "\nX-Forwarded-Proto: http\nX-Vorn-Local-Forwarded: <mark>\n"
                                "Connection: close\n";
  struct Case {
    std::string name;
    std::string sent;      // header lines, each with CRLF
    std::string received;  // as the job lists them, before `forwarded`
  };
  const Case cases[] = {
      {"plain", "", "Host: " + host_ + "\n"},
      {"credentials for the service",
       "Authorization: Bearer secret\r\nCookie: session=1\r\nX-Test: 7\r\ncookie: b=2\r\n"
       "Proxy-Authorization: Basic eA==\r\n",
       "Host: " + host_ + "\nX-Test: 7\n"},
      {"forwarding headers of the client's own",
       "X-Forwarded-For: 6.6.6.6\r\nX-Forwarded-Host: elsewhere\r\nX-Forwarded-Proto: https\r\n"
       "Forwarded: for=6.6.6.6\r\nX-Real-IP: 6.6.6.6\r\nX-Vorn-Local-Forwarded: 0123\r\n",
       "Host: " + host_ + "\n"},
      {"fields of one connection",
       "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\n"
       "X-End: 2\r\n",
       "Host: " + host_ + "\nX-End: 2\n"},
      {"a Connection header that names Host", "Connection: Host\r\n", "Host: " + host_ + "\n"},
  };
  std::string mark;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = statusAndBody(exchange(request("GET", "/headers", c.sent)));
    EXPECT_EQ(status, "HTTP/1.1 200 OK") << body;
    const std::string markLine = "X-Vorn-Local-Forwarded: ";
    const std::size_t at = body.find(markLine);
    ASSERT_NE(at, std::string::npos) << body;
    const std::string found = body.substr(at + markLine.size(), 32);
    if (mark.empty()) mark = found;
    EXPECT_EQ(found, mark);
    EXPECT_EQ(replaced(body, {{mark, "<mark>"}}), c.received + forwarded);
  }

  // The service's own mark coming back means a loop.
  const auto [status, body] = statusAndBody(
      exchange(request("GET", "/headers", "X-Vorn-Local-Forwarded: " + mark + "\r\n")));
  EXPECT_EQ(status, "HTTP/1.1 508 Loop Detected");
  EXPECT_EQ(body, R"({"error":"the request came back to the service through a job's port"})");

  // Two Host headers never reach the job.
  const std::string before = noted("requests");
  const std::string twice =
      "GET /headers HTTP/1.1\r\nHost: " + host_ + "\r\nHost: " + host_ + "\r\n\r\n";
  EXPECT_EQ(statusAndBody(exchange(twice)).first, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(noted("requests"), before);
}

TEST_F(ForwarderTest, AnswersWithoutABodyEndAtOnce) {
  ASSERT_FALSE(HasFailure());
  struct Case {
    std::string request;
    std::string status;
    std::string header;  // a field the answer must carry
    std::string body;
  };
  const Case cases[] = {
      {request("HEAD", "/big?bytes=1000000"), "HTTP/1.1 200 OK", "Content-Length: 1000000", ""},
      {request("HEAD", "/big?bytes=1000000&framing=chunked"), "HTTP/1.1 200 OK",
       "Transfer-Encoding: chunked", ""},
      {request("GET", "/status?code=204"), "HTTP/1.1 204 No Content", "ETag: \"v1\"", ""},
      {request("GET", "/status?code=304", "If-None-Match: \"v1\"\r\n"), "HTTP/1.1 304 Not Modified",
       "ETag: \"v1\"", ""},
      {request("GET", "/interim"), "HTTP/1.1 200 OK", "Content-Length: 24",
       "after the interim answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer = exchange(c.request);
    const auto [status, body] = statusAndBody(answer);
    EXPECT_EQ(status, c.status) << answer;
    EXPECT_NE(answer.find("\r\n" + c.header + "\r\n"), std::string::npos) << answer;
    EXPECT_EQ(body, c.body);
  }
}

TEST_F(ForwarderTest, AJobThatSendsNoAnswerIsA502) {
  ASSERT_FALSE(HasFailure());
  for (const std::string target : {"/garbage", "/hangup", "/switch"}) {
    SCOPED_TRACE(target);
    const auto [status, body] = statusAndBody(exchange(request("GET", target)));
    EXPECT_EQ(status, "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(body, R"({"error":"the job behind this address sent no valid answer"})");
  }
}

TEST_F(ForwarderTest, AnUpgradedConnectionIsTunnelledBothWays) {
  ASSERT_FALSE(HasFailure());
  // The key and its answer from the WebSocket handshake's own example.
  const std::string upgrade =
      "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  struct Case {
    std::string name;
    std::string early;     // sent with the request, before the 101
    bool clientEnds;       // the client ends its side; else it sends "bye\n"
    std::string howEnded;  // as the job noted it
  };
  const Case cases[] = {
      {"the job ends", "", false, "the job ended"},
      {"the client ends", "", true, "the client ended"},
      {"bytes before the 101", "early bytes\n", false, "the job ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::to_string(&c - cases);
    RawClient client(service_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(request("GET", "/ws?name=" + name, upgrade) + c.early));
    ASSERT_EQ(client.status(), 101) << client.received();
    const std::string head = client.received().substr(0, client.received().find("\r\n\r\n") + 4);
    EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
              std::string::npos)
        << head;
    EXPECT_NE(head.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nConnection: Upgrade\r\n"), std::string::npos) << head;
    client.consume(head.size());
    const std::string greeting = "hello from the job\n" + c.early;
    ASSERT_TRUE(client.receiveUntil(greeting)) << client.received();
    EXPECT_EQ(client.received(), greeting);
    client.consume(greeting.size());

    for (const std::size_t size : {1UL, 1000UL, 65536UL}) {
      std::string message(size - 1, static_cast<char>('a' + size % 26));
      message += '\n';
      ASSERT_TRUE(client.send(message));
      ASSERT_TRUE(client.receiveUntil(message)) << client.received().size() << " bytes back";
      EXPECT_EQ(client.received(), message);
      client.consume(message.size());
    }
    if (c.clientEnds) {
      client.shutdownSend();
    } else {
      ASSERT_TRUE(client.send("bye\n"));
    }
    // Either end closes the whole tunnel.
    EXPECT_TRUE(client.closedWithin(15s));
    EXPECT_EQ(client.received(), c.clientEnds ? "" : "bye\n");
    EXPECT_TRUE(pollUntil([&] { return noted("tunnel-" + name) == c.howEnded; }))
        << noted("tunnel-" + name);
  }
}

TEST_F(ForwarderTest, AHugeAnswerStreamsThroughInFlatMemory) {
  ASSERT_FALSE(HasFailure());
  // Well beyond the bound below, which an answer held whole would pass.
  const std::uint64_t size = 192ULL << 20;
  const long before = residentKb(service_->pid());
  ASSERT_GT(before, 0);
  for (const std::string framing : {"length", "chunked", "close"}) {
    SCOPED_TRACE(framing);
    const std::string gate = "gate-" + framing;
    RawClient client(service_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(request(
        "GET", "/big?bytes=" + std::to_string(size) + "&framing=" + framing + "&gate=" + gate)));
    ASSERT_EQ(client.status(), 200) << client.received();
    // The job holds the rest back until the first piece has come through.
    BodyCounter counter(framing == "chunked");
    ASSERT_TRUE(client.receiveUntil("first piece\n")) << client.received();
    touch(gate);
    ASSERT_TRUE(counter.feed(client.bodySoFar()));
    long peak = 0;
    std::uint64_t sampled = 0;
    const bool ended = client.readUntilClosed([&](std::string_view bytes) {
      counter.feed(bytes);
      if (counter.count() - sampled >= (16 << 20)) {
        sampled = counter.count();
        peak = std::max(peak, residentKb(service_->pid()));
      }
    });
    EXPECT_TRUE(ended) << "after " << counter.count() << " bytes";
    EXPECT_TRUE(counter.complete());
    EXPECT_EQ(counter.count(), size);
    EXPECT_LT(peak - before, 64 * 1024) << "KiB more than before";
  }
}

TEST_F(ForwarderTest, AHugeRequestBodyStreamsThroughInFlatMemory) {
  ASSERT_FALSE(HasFailure());
  const std::uint64_t size = 128ULL << 20;
  const std::string piece(1 << 20, 'b');
  const long before = residentKb(service_->pid());
  ASSERT_GT(before, 0);
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with its length");
    const std::string gate = chunked ? "put-chunked" : "put-length";
    const std::string wrapped =
        chunked ? "100000\r\n" + piece + "\r\n" : piece;  // 1 MiB is 0x100000
    RawClient client(service_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(request("PUT", "/count?gate=" + gate,
                                    chunked ? "Transfer-Encoding: chunked\r\n"
                                            : "Content-Length: " + std::to_string(size) + "\r\n")));
    ASSERT_TRUE(client.send(wrapped));
    // The job has the first MiB before the rest is sent.
    ASSERT_TRUE(pollUntil([&] { return std::filesystem::exists(folder_ / (gate + ".arrived")); }));
    long peak = 0;
    for (std::uint64_t sent = piece.size(); sent < size; sent += piece.size()) {
      ASSERT_TRUE(client.send(wrapped)) << "after " << sent << " bytes";
      if (sent % (16 << 20) == 0) peak = std::max(peak, residentKb(service_->pid()));
    }
    if (chunked) {
      ASSERT_TRUE(client.send("0\r\n\r\n"));
    }
    ASSERT_EQ(client.status(), 200) << client.received();
    EXPECT_TRUE(client.closedWithin(30s));
    EXPECT_EQ(client.bodySoFar(), std::to_string(size));
    EXPECT_LT(peak - before, 64 * 1024) << "KiB more than before";
  }
}

}  // namespace
}  // namespace vorn::test

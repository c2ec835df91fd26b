#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer of the test service.
struct Answer {
  int status = 200;
  std::string body;
  HeaderList headers;                  // e.g. {"Content-Type", "application/json"}
  std::chrono::milliseconds delay{0};  // waited before answering (cut short by the service's end)
};

// An answer with a JSON body and "Content-Type: application/json".
Answer jsonAnswer(int status, std::string body);

// One request as the service received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // the raw request target: path and query exactly as sent
  HeaderList headers;  // names as sent, ordered by name ignoring case
  std::string body;    // the whole body, unless it was longer than the body limit
  bool bodyKept = true;
  std::uint64_t bodySize = 0;
  std::string bodySha256;  // lower-case hex, always computed over the whole body
  std::string connection;  // "address:port" of the client's end of the TCP connection

  // The first value of a header (name compared ignoring case).
  std::optional<std::string> header(std::string_view name) const;
  size_t headerCount(std::string_view name) const;
};

// The SHA-256 of `data` as lower-case hex (to compare with bodySha256).
std::string sha256Hex(std::string_view data);

// A job service on 127.0.0.1 at a port chosen at run time, serving scripted
// answers by method and raw request target and recording every request.
// Started by the constructor, stopped by the destructor; all members are
// safe to call from any thread.
class TestService {
 public:
  enum class Scheme { kHttp, kHttps };

  // For HTTPS a test CA and a server certificate for 127.0.0.1 and localhost
  // are made in a temporary folder. A failure to start is reported to
  // GoogleTest and by ok()/error().
  explicit TestService(Scheme scheme = Scheme::kHttp);
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  bool ok() const;
  const std::string& error() const;

  std::string url() const;  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
  int port() const;
  // PEM file of the CA that signed the server certificate (HTTPS only), for
  // SSL_CERT_FILE or a CA option.
  std::string caFile() const;

  // Every request with this method and target gets `answer`.
  void answer(const std::string& method, const std::string& target, Answer answer);
  // Each request takes the next answer; the last one repeats.
  void answerSequence(const std::string& method, const std::string& target,
                      std::vector<Answer> answers);
  // The answer to requests nothing was scripted for (default: 404 with
  // {"error":"not found"}).
  void setDefaultAnswer(Answer answer);
  // Bodies longer than this are recorded only as size and SHA-256
  // (default 1 MiB), so uploads of hundreds of MB are never held in memory.
  void setBodyLimit(std::uint64_t bytes);

  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  std::vector<RecordedRequest> requestsTo(const std::string& method,
                                          const std::string& target) const;
  // Distinct TCP connections seen so far.
  size_t connectionCount() const;
  // Blocks until at least `count` requests were recorded or `limit` ran out;
  // returns whether they were.
  bool waitForRequests(size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::test

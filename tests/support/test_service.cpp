#include "tests/support/test_service.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0x0f];
  }
  return text;
}

// Receives a body piece by piece: hashes all of it, keeps it up to the limit.
class BodySink {
 public:
  explicit BodySink(std::uint64_t limit)
      : limit_(limit), context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }

  void add(const char* data, size_t size) {
    EVP_DigestUpdate(context_.get(), data, size);
    size_ += size;
    if (!kept_) return;
    if (size_ > limit_) {
      kept_ = false;
      std::string().swap(body_);
      return;
    }
    body_.append(data, size);
  }

  void finish(RecordedRequest& request) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    request.bodySha256 = hex(digest.data(), length);
    request.bodySize = size_;
    request.bodyKept = kept_;
    request.body = std::move(body_);
  }

 private:
  std::uint64_t limit_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
  std::string body_;
  std::uint64_t size_ = 0;
  bool kept_ = true;
};

// --- Test certificates -------------------------------------------------

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr makeKey() {
  return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `key`, signed by `issuer`/`issuerKey`, or self-signed
// when `issuer` is null (the CA).
CertPtr makeCert(const char* commonName, long serial, EVP_PKEY* key, X509* issuer,
                 EVP_PKEY* issuerKey) {
  CertPtr cert(X509_new(), &X509_free);
  if (!cert) return cert;
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));

  bool ok = addExtension(x, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    ok = ok && addExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && addExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExtension(x, signer, NID_authority_key_identifier, "keyid:always");
    ok = ok && addExtension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && addExtension(x, signer, NID_key_usage, "critical,digitalSignature");
    ok = ok && addExtension(x, signer, NID_ext_key_usage, "serverAuth");
    ok = ok && addExtension(x, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  if (!ok || X509_sign(x, issuerKey, EVP_sha256()) == 0) cert.reset();
  return cert;
}

bool writePem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "w"), &BIO_free);
  if (!bio) return false;
  if (cert != nullptr) return PEM_write_bio_X509(bio.get(), cert) == 1;
  return PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

// Writes ca.pem, server.pem and server-key.pem into `folder`.
bool writeTestCertificates(const fs::path& folder) {
  const KeyPtr caKey = makeKey();
  const KeyPtr serverKey = makeKey();
  if (!caKey || !serverKey) return false;
  const CertPtr ca = makeCert("vorn test CA", 1, caKey.get(), nullptr, caKey.get());
  if (!ca) return false;
  const CertPtr server = makeCert("localhost", 2, serverKey.get(), ca.get(), caKey.get());
  if (!server) return false;
  return writePem(folder / "ca.pem", ca.get(), nullptr) &&
         writePem(folder / "server.pem", server.get(), nullptr) &&
         writePem(folder / "server-key.pem", nullptr, serverKey.get());
}

}  // namespace

Answer jsonAnswer(int status, std::string body) {
  Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.headers = {{"Content-Type", "application/json"}};
  return answer;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

size_t RecordedRequest::headerCount(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& entry) {
    return sameName(entry.first, name);
  }));
}

std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return hex(digest.data(), length);
}

struct TestService::Impl {
  struct Route {
    std::vector<Answer> answers;
    size_t next = 0;
  };

  Scheme scheme = Scheme::kHttp;
  fs::path folder;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<bool> listenEnded{false};
  int port = -1;
  std::string error;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request was recorded, or the service stops
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Route> routes;
  Answer defaultAnswer = jsonAnswer(404, R"({"error":"not found"})");
  std::uint64_t bodyLimit = 1024 * 1024;
  std::vector<RecordedRequest> recorded;
  std::set<std::string> connections;

  void start();
  void stop();
  void handle(const httplib::Request& request, httplib::Response& response,
              const httplib::ContentReader* reader);
  Answer pick(const std::string& method, const std::string& target);
};

void TestService::Impl::start() {
  if (scheme == Scheme::kHttps) {
    std::string pattern = (fs::temp_directory_path() / "vorn-test-service-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      error = "cannot make a temporary folder";
      return;
    }
    folder = pattern;
    if (!writeTestCertificates(folder)) {
      error = "cannot make the test certificates";
      return;
    }
    server = std::make_unique<httplib::SSLServer>((folder / "server.pem").c_str(),
                                                  (folder / "server-key.pem").c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    error = "the HTTP server could not be set up";
    return;
  }

  // Polling clients keep one connection for many requests; the library's
  // default would close it after five.
  server->set_keep_alive_max_count(1000000);

  const httplib::Server::Handler plain = [this](const httplib::Request& request,
                                                httplib::Response& response) {
    handle(request, response, nullptr);
  };
  const httplib::Server::HandlerWithContentReader streamed =
      [this](const httplib::Request& request, httplib::Response& response,
             const httplib::ContentReader& reader) { handle(request, response, &reader); };
  const std::string any = ".*";
  server->Get(any, plain);
  server->Post(any, plain);
  server->Post(any, streamed);
  server->Put(any, plain);
  server->Put(any, streamed);
  server->Patch(any, plain);
  server->Patch(any, streamed);
  server->Delete(any, plain);
  server->Delete(any, streamed);
  server->Options(any, plain);

  port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    error = "cannot bind to a port on 127.0.0.1";
    return;
  }
  thread = std::thread([this] {
    server->listen_after_bind();
    listenEnded = true;
  });
  // stop() only works once the accept loop runs.
  while (!server->is_running() && !listenEnded)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestService::Impl::stop() {
  {
    const std::lock_guard lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  if (thread.joinable()) {
    server->stop();
    thread.join();
  }
  server.reset();
  if (!folder.empty()) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

Answer TestService::Impl::pick(const std::string& method, const std::string& target) {
  const std::lock_guard lock(mutex);
  const auto found = routes.find({method, target});
  if (found == routes.end()) return defaultAnswer;
  Route& route = found->second;
  const Answer& chosen = route.answers[std::min(route.next, route.answers.size() - 1)];
  if (route.next < route.answers.size()) ++route.next;
  return chosen;
}

void TestService::Impl::handle(const httplib::Request& request, httplib::Response& response,
                               const httplib::ContentReader* reader) {
  RecordedRequest record;
  record.method = request.method;
  record.target = request.target;
  record.connection = request.remote_addr + ":" + std::to_string(request.remote_port);
  for (const auto& [name, value] : request.headers) {
    // The library adds these itself; no client sent them.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    record.headers.emplace_back(name, value);
  }

  std::uint64_t limit = 0;
  {
    const std::lock_guard lock(mutex);
    limit = bodyLimit;
  }
  BodySink sink(limit);
  if (reader != nullptr) {
    // The library would take a multipart body apart; without the content
    // type it hands over the raw bytes, which is what tests compare. The
    // request object itself is not const; the headers were copied above.
    if (request.is_multipart_form_data()) {
      const_cast<httplib::Request&>(request).headers.erase("Content-Type");
    }
    (*reader)([&sink](const char* data, size_t size) {
      sink.add(data, size);
      return true;
    });
  } else {
    sink.add(request.body.data(), request.body.size());
  }
  sink.finish(record);

  {
    const std::lock_guard lock(mutex);
    connections.insert(record.connection);
    recorded.push_back(std::move(record));
  }
  changed.notify_all();

  const Answer answer = pick(request.method, request.target);
  if (answer.delay.count() > 0) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, answer.delay, [this] { return stopping; });
  }
  response.status = answer.status;
  for (const auto& [name, value] : answer.headers) response.set_header(name, value);
  response.body = answer.body;
}

TestService::TestService(Scheme scheme) : impl_(std::make_unique<Impl>()) {
  impl_->scheme = scheme;
  impl_->start();
  if (!impl_->error.empty()) ADD_FAILURE() << "test service: " << impl_->error;
}

TestService::~TestService() { impl_->stop(); }

bool TestService::ok() const { return impl_->error.empty(); }

const std::string& TestService::error() const { return impl_->error; }

std::string TestService::url() const {
  return std::string(impl_->scheme == Scheme::kHttps ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port);
}

int TestService::port() const { return impl_->port; }

std::string TestService::caFile() const {
  return impl_->folder.empty() ? std::string() : (impl_->folder / "ca.pem").string();
}

void TestService::answer(const std::string& method, const std::string& target, Answer answer) {
  answerSequence(method, target, {std::move(answer)});
}

void TestService::answerSequence(const std::string& method, const std::string& target,
                                 std::vector<Answer> answers) {
  const std::lock_guard lock(impl_->mutex);
  if (answers.empty()) {
    impl_->routes.erase({method, target});
    return;
  }
  impl_->routes[{method, target}] = Impl::Route{std::move(answers), 0};
}

void TestService::setDefaultAnswer(Answer answer) {
  const std::lock_guard lock(impl_->mutex);
  impl_->defaultAnswer = std::move(answer);
}

void TestService::setBodyLimit(std::uint64_t bytes) {
  const std::lock_guard lock(impl_->mutex);
  impl_->bodyLimit = bytes;
}

std::vector<RecordedRequest> TestService::requests() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

size_t TestService::requestCount() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

std::vector<RecordedRequest> TestService::requestsTo(const std::string& method,
                                                     const std::string& target) const {
  const std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> matching;
  for (const auto& request : impl_->recorded) {
    if (request.method == method && request.target == target) matching.push_back(request);
  }
  return matching;
}

size_t TestService::connectionCount() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

bool TestService::waitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->recorded.size() >= count; });
}

}  // namespace vorn::test

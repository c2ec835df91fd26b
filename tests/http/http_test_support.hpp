#pragma once

// Local servers, certificates and environment guards for the transport
// tests. Everything listens on a loopback address (127.0.0.1 unless a test
// says otherwise) at a port chosen at run time.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn::httptest {

// Sets or unsets environment variables for the life of the guard and puts the
// previous values back afterwards.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value == nullptr ? std::nullopt : std::optional<std::string>(value));
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every variable that can send a request through a proxy, or change the
// trusted roots, unset: the tests talk to 127.0.0.1 directly unless they say
// otherwise.
inline void clearNetworkEnvironment(EnvGuard& guard) {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
        "no_proxy", "NO_PROXY", "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    guard.unset(name);
  }
}

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vorn-http-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ---------------------------------------------------------------------------
// Certificates: a CA and a server certificate for 127.0.0.1 it signed.

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline Key newKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (and
// issued by `issuer`, or self-signed when it is null).
inline Cert newCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                    bool authority, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer == nullptr ? cert.get() : issuer;
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (authority) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
  return cert;
}

inline void writePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open");
  const bool ok = cert != nullptr
                      ? PEM_write_X509(file, cert) == 1
                      : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  check(ok, "PEM write");
}

// A CA and a server certificate it signed, as PEM files in `directory`; the
// CA also as a hashed entry of `directory`/hashed, the form OpenSSL looks up.
struct TestPki {
  std::filesystem::path caFile;
  std::filesystem::path hashedDir;
  std::filesystem::path serverCert;
  std::filesystem::path serverKey;
};

inline TestPki makeTestPki(const std::filesystem::path& directory, const std::string& label,
                           long serial) {
  TestPki pki;
  Key caKey = newKey();
  const std::string caName = "vorn test CA " + label;
  Cert ca = newCert(caKey.get(), caName.c_str(), nullptr, caKey.get(), true, serial);
  Key serverKey = newKey();
  Cert server = newCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), false, serial + 1);
  pki.caFile = directory / (label + "-ca.pem");
  pki.serverCert = directory / (label + "-server.pem");
  pki.serverKey = directory / (label + "-server-key.pem");
  pki.hashedDir = directory / (label + "-hashed");
  writePem(pki.caFile, ca.get(), nullptr);
  writePem(pki.serverCert, server.get(), nullptr);
  writePem(pki.serverKey, nullptr, serverKey.get());
  std::filesystem::create_directory(pki.hashedDir);
  char hashName[16];
  std::snprintf(hashName, sizeof hashName, "%08lx.0",
                X509_NAME_hash_ex(X509_get_subject_name(ca.get()), nullptr, nullptr, nullptr));
  std::filesystem::copy_file(pki.caFile, pki.hashedDir / hashName);
  return pki;
}

// ---------------------------------------------------------------------------
// An httplib server on its own thread, answering with `setUp`'s handlers.

template <typename ServerType>
class RunningServer {
 public:
  template <typename... Args>
  explicit RunningServer(const std::function<void(ServerType&)>& setUp, Args&&... args)
      : server_(std::forward<Args>(args)...) {
    server_.set_keep_alive_max_count(1000);
    server_.set_tcp_nodelay(true);
    setUp(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a test server");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  ~RunningServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  ServerType server_;
  int port_ = 0;
  std::thread thread_;
};

// The headers a request carried, as "Name: value", without the entries
// httplib adds of its own.
inline std::multimap<std::string, std::string> receivedHeaders(const httplib::Request& request) {
  std::multimap<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT")
      continue;
    headers.emplace(name, value);
  }
  return headers;
}

// ---------------------------------------------------------------------------
// A server on plain sockets that records each request's bytes as they came
// and answers with whatever its responder returns; an empty answer closes the
// connection without one. It serves each connection on its own thread and
// keeps it open for the next request unless the answer says
// "Connection: close" or the options say otherwise.

struct RawRequest {
  std::string head;  // request line and header lines, up to the empty line
  std::string body;
  int peerPort = 0;
  std::string requestLine() const { return head.substr(0, head.find("\r\n")); }
};

struct RawServerOptions {
  // The numeric address to listen on, IPv4 or IPv6 (without brackets).
  std::string address = "127.0.0.1";
  bool closeAfterReply = false;
  // Answer as soon as the head is in, without reading the body first.
  bool answerBeforeBody = false;
};

class RawServer {
 public:
  using Responder = std::function<std::string(const RawRequest&)>;

  explicit RawServer(Responder responder, RawServerOptions options = {})
      : responder_(std::move(responder)), options_(std::move(options)) {
    sockaddr_storage address{};
    socklen_t length = 0;
    const bool v6 = options_.address.find(':') != std::string::npos;
    if (v6) {
      auto& v6Address = reinterpret_cast<sockaddr_in6&>(address);
      v6Address.sin6_family = AF_INET6;
      length = sizeof v6Address;
      if (::inet_pton(AF_INET6, options_.address.c_str(), &v6Address.sin6_addr) != 1) length = 0;
    } else {
      auto& v4Address = reinterpret_cast<sockaddr_in&>(address);
      v4Address.sin_family = AF_INET;
      length = sizeof v4Address;
      if (::inet_pton(AF_INET, options_.address.c_str(), &v4Address.sin_addr) != 1) length = 0;
    }
    listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0 || length == 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener_ >= 0) ::close(listener_);
      throw std::runtime_error("cannot start a raw test server on " + options_.address);
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                     : reinterpret_cast<sockaddr_in&>(address).sin_port);
    host_ = v6 ? "[" + options_.address + "]" : options_.address;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  ~RawServer() {
    stopping_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int connection : connections_) ::shutdown(connection, SHUT_RDWR);
    }
    for (auto& worker : workers_) worker.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string url() const { return "http://" + host_ + ":" + std::to_string(port_); }
  std::vector<RawRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  static std::string answer(int status, const std::string& body,
                            const std::string& extraHeaders = {}) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" +
           body;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int connection = ::accept(listener_, reinterpret_cast<sockaddr*>(&peer), &length);
      if (connection < 0) continue;
      const int peerPort =
          ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(peer).sin6_port
                                           : reinterpret_cast<sockaddr_in&>(peer).sin_port);
      std::lock_guard lock(mutex_);
      connections_.push_back(connection);
      workers_.emplace_back([this, connection, peerPort] { serve(connection, peerPort); });
    }
  }

  static std::optional<size_t> contentLength(const std::string& head) {
    std::string lowered = head;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lowered.find("\r\ncontent-length:");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<size_t>(std::stoull(lowered.substr(at + 17)));
  }

  void serve(int connection, int peerPort) {
    std::string buffer;
    char chunk[65536];
    bool open = true;
    while (open) {
      size_t headEnd;
      while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
        if (got <= 0) return finish(connection);
        buffer.append(chunk, static_cast<size_t>(got));
      }
      RawRequest request;
      request.peerPort = peerPort;
      request.head = buffer.substr(0, headEnd + 2);
      buffer.erase(0, headEnd + 4);
      // Chunked bodies are read to their last chunk so that a test can see
      // them and fail instead of waiting.
      const bool chunked = request.head.find("chunked") != std::string::npos;
      const size_t want = options_.answerBeforeBody ? 0 : contentLength(request.head).value_or(0);
      while (chunked ? buffer.find("\r\n0\r\n\r\n") == std::string::npos &&
                           !buffer.starts_with("0\r\n\r\n")
                     : buffer.size() < want) {
        const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
        if (got <= 0) return finish(connection);
        buffer.append(chunk, static_cast<size_t>(got));
      }
      const size_t bodyLength =
          chunked ? buffer.find("0\r\n\r\n") + 5 : std::min(want, buffer.size());
      request.body = buffer.substr(0, bodyLength);
      buffer.erase(0, bodyLength);
      std::string reply = responder_(request);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      if (reply.empty()) break;
      for (size_t sent = 0; sent < reply.size();) {
        const ssize_t wrote =
            ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) return finish(connection);
        sent += static_cast<size_t>(wrote);
      }
      if (options_.answerBeforeBody) {
        // Close our side only and let the client stop sending by itself: a
        // reset could throw the answer away before the client reads it.
        ::shutdown(connection, SHUT_WR);
        while (::recv(connection, chunk, sizeof chunk, 0) > 0) {
        }
        break;
      }
      open = !options_.closeAfterReply &&
             reply.substr(0, reply.find("\r\n\r\n")).find("Connection: close") == std::string::npos;
    }
    finish(connection);
  }

  void finish(int connection) {
    std::lock_guard lock(mutex_);
    ::shutdown(connection, SHUT_RDWR);
    std::erase(connections_, connection);
    ::close(connection);
  }

  Responder responder_;
  RawServerOptions options_;
  int listener_ = -1;
  int port_ = 0;
  std::string host_;  // as written in a URL
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::vector<RawRequest> requests_;
};

// Whether a server can listen on the numeric `address` (IPv6 without
// brackets): a machine may have no IPv6 loopback at all.
inline bool canListenOn(const std::string& address) {
  try {
    RawServer probe([](const RawRequest&) { return std::string(); },
                    RawServerOptions{.address = address});
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// A port on 127.0.0.1 where nothing listens (bound, then released).
inline int closedPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

}  // namespace vorn::httptest

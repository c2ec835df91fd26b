#include "api/curl/curl_transport.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/large_pages.hpp"

namespace api {
namespace {

// Looking certificates up by hash in this directory costs a few milliseconds
// per process; parsing the whole bundle file costs tens.
constexpr const char* kSystemCertDir = "/etc/ssl/certs";
// A Content-Length beyond this is not trusted for reserving memory up front.
constexpr curl_off_t kMaxReserve = curl_off_t{256} << 20;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) ==
                  (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
         });
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equalsIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// The host of `url` as libcurl connects to it: a numeric IPv4 address in
// dotted decimal whatever its written form ("127.1", "0x7f000001"), an IPv6
// address in brackets without its zone. Empty when `url` does not parse, in
// which case libcurl refuses it too.
std::string urlHost(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return {};
  // The flags libcurl itself parses CURLOPT_URL with.
  constexpr unsigned int kFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), kFlags) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return {};
  const std::unique_ptr<char, CurlTextDeleter> owned(host);
  return host == nullptr ? std::string() : std::string(host);
}

// localhost and its subdomains, 127.0.0.0/8, ::1 and the IPv4-mapped
// ::ffff:127.0.0.0/104. `host` is in urlHost's form.
bool isLoopbackHost(std::string_view host) {
  if (equalsIgnoringCase(host, "localhost") || endsWithIgnoringCase(host, ".localhost")) {
    return true;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string literal(host.substr(1, host.size() - 2));
    in6_addr address{};
    if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1) return false;
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(std::begin(kLoopback), std::end(kLoopback), address.s6_addr) ||
           (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), address.s6_addr) &&
            address.s6_addr[12] == 127);
  }
  in_addr address{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), &address) == 1 &&
         (ntohl(address.s_addr) >> 24) == 127;
}

bool isDirectory(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Control characters other than the tab would end the header line or the
// request head early.
bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

bool validHeaderName(std::string_view name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte >= 0x7f || c == ':' || c == ';';
  });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;
  // The first node becomes the head; later ones are linked behind it.
  if (!list) list.reset(head);
  return true;
}

// State of one request, shared with the libcurl callbacks.
struct Transfer {
  CURL* handle = nullptr;
  HttpResponse response;
  bool reserved = false;
  // The final (non-1xx) answer's header has been read completely.
  bool headerComplete = false;
  long lastStatus = 0;
  BodySource* source = nullptr;
  std::uint64_t sourceLeft = 0;
  std::uint64_t sourceSize = 0;
  std::optional<base::Error> sourceError;
};

size_t receiveBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    if (!transfer.reserved) {
      transfer.reserved = true;
      curl_off_t declared = -1;
      if (curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) ==
              CURLE_OK &&
          declared > 0) {
        std::string& body = transfer.response.body;
        body.reserve(static_cast<size_t>(std::min(declared, kMaxReserve)));
        base::adviseLargePages(body.data(), body.capacity());
      }
    }
    transfer.response.body.append(data, length);
  } catch (...) {
    return length == 0 ? 1 : 0;  // any other count than `length` fails the transfer
  }
  return length;
}

size_t receiveHeader(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": the code follows the first space.
    const size_t space = line.find(' ');
    long status = 0;
    for (size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      status = status * 10 + (line[i] - '0');
    }
    transfer.lastStatus = status;
  } else if ((line == "\r\n" || line == "\n") && transfer.lastStatus >= 200) {
    transfer.headerComplete = true;
  }
  return length;
}

size_t sendBody(char* buffer, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.sourceLeft == 0) return 0;
  const size_t capacity =
      static_cast<size_t>(std::min<std::uint64_t>(size * count, transfer.sourceLeft));
  try {
    auto produced = transfer.source->read(buffer, capacity);
    if (!produced) {
      transfer.sourceError = std::move(produced.error());
      return CURL_READFUNC_ABORT;
    }
    if (*produced == 0 || *produced > capacity) {
      transfer.sourceError = base::Error("request body ended after " +
                                         std::to_string(transfer.sourceSize - transfer.sourceLeft) +
                                         " of " + std::to_string(transfer.sourceSize) + " bytes");
      return CURL_READFUNC_ABORT;
    }
    transfer.sourceLeft -= *produced;
    return *produced;
  } catch (...) {
    transfer.sourceError = base::Error("cannot produce the request body");
    return CURL_READFUNC_ABORT;
  }
}

// libcurl asks for the body again when it resends a request on a new
// connection after a kept-open one turned out to be closed.
int rewindBody(void* user, curl_off_t offset, int origin) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET || !transfer.source->rewind()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  transfer.sourceLeft = transfer.sourceSize;
  return CURL_SEEKFUNC_OK;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(CURL* handle) : handle_(handle) {}

  base::Result<HttpResponse> send(const HttpRequest& request) override;

 private:
  base::Result<void> configure(const HttpRequest& request, Transfer& transfer, Slist& headers);
  std::string failureCause(CURLcode code) const;

  std::unique_ptr<CURL, EasyDeleter> handle_;
  // libcurl may write into it for as long as the handle holds it.
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

template <typename T>
bool set(CURL* handle, CURLoption option, T value) {
  return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

base::Result<void> CurlTransport::configure(const HttpRequest& request, Transfer& transfer,
                                            Slist& headers) {
  CURL* handle = handle_.get();
  bool ok = true;
  errorBuffer_[0] = '\0';
  ok &= set(handle, CURLOPT_ERRORBUFFER, errorBuffer_);
  ok &= set(handle, CURLOPT_URL, request.url.c_str());
  ok &= set(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // The target is sent as built: "//" and dot segments included.
  ok &= set(handle, CURLOPT_PATH_AS_IS, 1L);
  // Over TLS libcurl would otherwise offer HTTP/2.
  ok &= set(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  ok &= set(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  ok &= set(handle, CURLOPT_TCP_KEEPIDLE, 30L);
  ok &= set(handle, CURLOPT_TCP_KEEPINTVL, 10L);
  // Only the answer's own header reaches the header callback, never that of
  // a proxy's CONNECT.
  ok &= set(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  ok &= set(handle, CURLOPT_WRITEFUNCTION, &receiveBody);
  ok &= set(handle, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  ok &= set(handle, CURLOPT_HEADERFUNCTION, &receiveHeader);
  ok &= set(handle, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));

  const std::string certFile = environment("SSL_CERT_FILE");
  const std::string certDir = environment("SSL_CERT_DIR");
  if (!certFile.empty() || !certDir.empty()) {
    ok &= set(handle, CURLOPT_CAINFO, certFile.empty() ? nullptr : certFile.c_str());
    ok &= set(handle, CURLOPT_CAPATH, certDir.empty() ? nullptr : certDir.c_str());
  } else if (isDirectory(kSystemCertDir)) {
    // Not the bundle file that libcurl would parse whole on every start.
    ok &= set(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    ok &= set(handle, CURLOPT_CAPATH, kSystemCertDir);
  }

  if (isLoopbackHost(urlHost(request.url))) {
    // This machine is reached directly whatever the environment says: an
    // empty proxy turns off every proxy libcurl would take from it.
    ok &= set(handle, CURLOPT_PROXY, "");
  } else if (startsWithIgnoringCase(request.url, "http://") && environment("http_proxy").empty() &&
             environment("REQUEST_METHOD").empty()) {
    // libcurl reads only the lower-case http_proxy; the upper-case form is
    // refused in CGI programs (REQUEST_METHOD set), where it can come from a
    // client's "Proxy:" header. no_proxy/NO_PROXY still apply to it.
    const std::string proxy = environment("HTTP_PROXY");
    if (!proxy.empty()) ok &= set(handle, CURLOPT_PROXY, proxy.c_str());
  }

  bool hasAccept = false;
  bool hasExpect = false;
  bool hasContentType = false;
  for (const Header& header : request.headers) {
    if (!validHeaderName(header.name)) {
      return base::fail("net/http: invalid header field name \"" + header.name + "\"");
    }
    if (!validHeaderValue(header.value)) {
      return base::fail("net/http: invalid header field value for \"" + header.name + "\"");
    }
    hasAccept |= equalsIgnoringCase(header.name, "Accept");
    hasExpect |= equalsIgnoringCase(header.name, "Expect");
    hasContentType |= equalsIgnoringCase(header.name, "Content-Type");
    // "Name;" is libcurl's way to send a header with an empty value.
    ok &= append(headers,
                 header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // "Name:" removes a header libcurl would add by itself.
  if (!hasAccept) ok &= append(headers, "Accept:");
  if (!hasExpect) ok &= append(headers, "Expect:");
  if (!hasContentType) ok &= append(headers, "Content-Type:");
  ok &= set(handle, CURLOPT_HTTPHEADER, headers.get());

  const std::string method = request.method.empty() ? std::string("GET") : request.method;
  const bool sendsBody = request.source != nullptr || !request.body.empty() || method == "POST" ||
                         method == "PATCH" || method == "PUT";
  if (sendsBody) {
    // POST mode with the length declared up front: a Content-Length header,
    // never chunks. Other methods keep the mode and change the verb.
    ok &= set(handle, CURLOPT_POST, 1L);
    if (request.source != nullptr) {
      transfer.source = request.source;
      transfer.sourceSize = request.source->size();
      transfer.sourceLeft = transfer.sourceSize;
      ok &= set(handle, CURLOPT_READFUNCTION, &sendBody);
      ok &= set(handle, CURLOPT_READDATA, static_cast<void*>(&transfer));
      ok &= set(handle, CURLOPT_SEEKFUNCTION, &rewindBody);
      ok &= set(handle, CURLOPT_SEEKDATA, static_cast<void*>(&transfer));
      ok &= set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.sourceSize));
    } else {
      ok &= set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      ok &= set(handle, CURLOPT_POSTFIELDS, request.body.c_str());
    }
    if (method != "POST") ok &= set(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    ok &= set(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!ok) return base::fail("cannot set up the request (out of memory or libcurl too old)");
  return {};
}

std::string CurlTransport::failureCause(CURLcode code) const {
  std::string cause = curl_easy_strerror(code);
  std::string_view detail(errorBuffer_);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
    detail.remove_suffix(1);
  if (!detail.empty()) {
    cause += ": ";
    cause += detail;
  }
  return cause;
}

base::Result<HttpResponse> CurlTransport::send(const HttpRequest& request) {
  CURL* handle = handle_.get();
  Transfer transfer;
  transfer.handle = handle;
  Slist headers;
  auto configured = configure(request, transfer, headers);
  base::Result<HttpResponse> result = base::fail("");
  if (!configured) {
    result = base::fail(std::move(configured.error()));
  } else {
    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    // With redirects not followed, libcurl still resolves a 3xx answer's
    // Location against the request's URL; it names nothing for other answers.
    char* redirect = nullptr;
    if (status >= 300 && status < 400 &&
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK &&
        redirect != nullptr) {
      transfer.response.redirectUrl = redirect;
    }
    if (transfer.sourceError) {
      result = base::fail(std::move(*transfer.sourceError));
    } else if (transfer.headerComplete) {
      // A body cut short still gives the answer, with what was read of it.
      result = std::move(transfer.response);
    } else if (code != CURLE_OK) {
      result = base::fail(failureCause(code));
    } else {
      // libcurl takes a connection closed inside the header that follows a
      // "100 Continue" for the end of the answer.
      result = base::fail("connection closed before the answer's header was complete");
    }
  }
  // Back to the defaults, keeping the open connections: no pointer into this
  // call's state stays behind in the handle.
  curl_easy_reset(handle);
  return result;
}

}  // namespace

base::Result<std::unique_ptr<HttpTransport>> createCurlTransport() {
  // Once per process, before any handle exists; never undone, because the
  // transport lives until the process ends.
  static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialized != CURLE_OK) {
    return base::fail(std::string("cannot start libcurl: ") + curl_easy_strerror(initialized));
  }
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return base::fail("cannot start libcurl: no easy handle");
  return std::make_unique<CurlTransport>(handle);
}

}  // namespace api

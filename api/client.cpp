/*
 * Sends requests to the job service and follows redirects itself instead of leaving them to the
 * transport. Client::send and sendStream build an Outgoing request on settings.apiURL and hand it
 * to sendRequest. sendRequest loops: it checks the URL, adds the bearer token and Content-Type,
 * and sends through httpTransport(). On a followable redirect, redirect() rewrites that same
 * Outgoing in place before the next pass. Failures become RequestError values whose Kind separates
 * an unbuildable request, no answer and a refused answer; worded() and refusal() put them into the
 * words the commands print.
 */
#include "api/client.hpp"

#include <algorithm>
#include <utility>

#include "base/go_quote.hpp"

namespace api {
namespace {

// Counts followed redirects, so at most 11 requests go out. The answer to the eleventh is an error
// if it is a redirect too.
constexpr int kMaxRedirects = 10;

// "GET" -> "Get".
std::string methodWord(std::string_view method) {
  // ASCII only, and an empty method gives an empty word. For example, "delete" and "DELETE" both
  // become "Delete".
  std::string word(method);
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (i == 0 && c >= 'a' && c <= 'z') word[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') word[i] = static_cast<char>(c - 'A' + 'a');
  }
  return word;
}

// No answer arrived, so the status is 0 and the body is empty. Any password in the URL is masked
// before it is quoted into the text.
RequestError transportError(std::string_view method, std::string_view url,
                            const base::Error& cause) {
  return RequestError{
      RequestError::Kind::Transport,
      base::wrapError(methodWord(method) + " " + base::goQuote(maskUrlPassword(url)), cause),
      0,
      {}};
}

// Any other 3xx, such as 300 or 304, is returned to the caller as an ordinary answer.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request as it goes out, changed by the redirects it follows.
struct Outgoing {
  std::string method;
  std::string url;
  std::string body;
  // Not owned: it points at the caller's BodySource, which must outlive the whole send, redirects
  // included.
  BodySource* source = nullptr;
  std::string contentType;
  // Starts true and only redirect() clears it.
  bool withToken = true;
};

// Where `request` goes next after a redirect to `target`; an error when the
// target cannot be used.
base::Result<void> redirect(Outgoing& request, const UrlParts& from, long status,
                            std::string_view target) {
  // The target is parsed before anything changes, so a target that cannot be parsed leaves
  // `request` as it was.
  auto to = parseUrl(target);
  if (!to) return base::fail(base::wrapError("cannot follow the redirect", to.error()));
  if (status == 301 || status == 302 || status == 303) {
    // A GET from here on, as browsers and common clients do.
    if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
    // Drops the body and its Content-Type, so the GET carries neither.
    request.body.clear();
    request.source = nullptr;
    request.contentType.clear();
  } else if (request.source != nullptr && !request.source->rewind()) {
    return base::fail("cannot follow the redirect: the request body cannot be sent again");
  }
  // The token is for the service's own host: never for another one, and
  // never in the clear once it went over TLS. Once dropped it stays dropped.
  if (hostName(*to) != hostName(from) || (from.scheme == "https" && to->scheme == "http")) {
    request.withToken = false;
  }
  // Stored as given; the next pass parses it again.
  request.url = std::string(target);
  return {};
}

RequestResult<HttpResponse> sendRequest(const Settings& settings, Outgoing request) {
  // Leaves only through a return.
  for (int redirects = 0;; ++redirects) {
    auto parts = parseUrl(request.url);
    if (!parts) {
      // Only the base URL can be malformed; a redirect target was checked.
      return std::unexpected(
          RequestError{RequestError::Kind::Build, std::move(parts.error()), 0, {}});
    }
    if (parts->scheme != "http" && parts->scheme != "https") {
      return std::unexpected(transportError(
          request.method, request.url,
          base::Error("unsupported protocol scheme " + base::goQuote(parts->scheme))));
    }
    if (parts->host.empty()) {
      return std::unexpected(
          transportError(request.method, request.url, base::Error("http: no Host in request URL")));
    }
    HttpRequest sent;
    sent.method = request.method;
    // The fragment never goes on the wire.
    sent.url = request.url.substr(0, request.url.find('#'));
    // Decided on every pass, so once redirect() clears withToken, no later hop carries the token.
    if (request.withToken) sent.headers.push_back({"Authorization", "Bearer " + settings.apiToken});
    if (!request.contentType.empty()) sent.headers.push_back({"Content-Type", request.contentType});
    sent.body = request.body;
    sent.source = request.source;

    auto transport = httpTransport();
    if (!transport) {
      return std::unexpected(transportError(request.method, request.url, transport.error()));
    }
    auto response = (*transport)->send(sent);
    if (!response) {
      return std::unexpected(transportError(request.method, request.url, response.error()));
    }
    // A redirect status without a usable location is returned as the answer. So is every other
    // status, 4xx and 5xx included; status checks are left to the caller.
    if (!isRedirect(response->status) || response->redirectUrl.empty()) {
      return std::move(*response);
    }
    // Reported against the redirect target, not the URL just requested.
    if (redirects == kMaxRedirects) {
      return std::unexpected(transportError(request.method, response->redirectUrl,
                                            base::Error("stopped after 10 redirects")));
    }
    // *parts is the URL that was just requested, which redirect() needs for its host and scheme
    // checks.
    if (auto followed = redirect(request, *parts, response->status, response->redirectUrl);
        !followed) {
      return std::unexpected(transportError(request.method, request.url, followed.error()));
    }
  }
}

}  // namespace

base::Error RequestError::worded(std::string_view noAnswer, std::string_view refused) const {
  switch (kind) {
    case Kind::Build:
    case Kind::Invalid:
      return error;
    case Kind::Transport:
      return noAnswer.empty() ? error : base::wrapError(noAnswer, error);
    case Kind::Refused:
      // Uses the body, not `error`. For example, refused "delete failed" and body "no such job"
      // give "delete failed: no such job", without the status.
      return refused.empty() ? error : base::Error(std::string(refused) + ": " + body);
  }
  // Reached only for a Kind outside the enumeration.
  return error;
}

// Keeps the status and the whole body so callers can inspect them beyond the wording.
RequestError refusal(const HttpResponse& response) {
  return RequestError{
      RequestError::Kind::Refused,
      base::Error("API error (" + std::to_string(response.status) + "): " + response.body),
      response.status, response.body};
}

Client::Client(Settings settings) : settings_(std::move(settings)) {}

RequestResult<HttpResponse> Client::send(std::string_view method, std::string_view path,
                                         std::string body, std::string_view contentType) {
  // The path is appended to apiURL with no separator added, so its leading "/" must come from the
  // path.
  return sendRequest(settings_, Outgoing{std::string(method), settings_.apiURL + std::string(path),
                                         std::move(body), nullptr, std::string(contentType), true});
}

RequestResult<HttpResponse> Client::sendStream(std::string_view method, std::string_view path,
                                               BodySource& source, std::string_view contentType) {
  // The request has no string body; the caller's source supplies it and must stay valid until the
  // call returns.
  return sendRequest(settings_, Outgoing{std::string(method),
                                         settings_.apiURL + std::string(path),
                                         {},
                                         &source,
                                         std::string(contentType),
                                         true});
}

// Only parses the URL; the scheme and host checks happen later, in sendRequest.
base::Result<void> checkRequestUrl(std::string_view url) {
  auto parts = parseUrl(url);
  if (!parts) return base::fail(std::move(parts.error()));
  return {};
}

}  // namespace api

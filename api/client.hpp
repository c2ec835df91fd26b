#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "api/settings.hpp"
#include "base/error.hpp"

namespace api {

// Why a request got no answer: it could not be built (a malformed base URL)
// or it failed in transport. Callers word the two differently.
struct RequestError {
  enum class Kind { Build, Transport };
  Kind kind;
  // Build: what is wrong with the URL. Transport: the method with a capital
  // first letter, the URL in double quotes and the cause:
  //   Get "https://host/api/v1/vorn-jobs/x/status": <cause>
  base::Error error;
};

template <typename T>
using RequestResult = std::expected<T, RequestError>;

// Sends the requests of one command to the job service: apiURL + path, the
// bearer token on every request, a Content-Type only where given.
class Client {
 public:
  explicit Client(Settings settings);

  const Settings& settings() const { return settings_; }

  // `path` starts with "/" and holds any query; identifiers in it must have
  // gone through escapePathSegment. An empty `contentType` sends none.
  RequestResult<HttpResponse> send(std::string_view method, std::string_view path,
                                   std::string body = {}, std::string_view contentType = {});
  // The same with a streamed body of known length.
  RequestResult<HttpResponse> sendStream(std::string_view method, std::string_view path,
                                         BodySource& source, std::string_view contentType);

 private:
  Settings settings_;
};

// An identifier as one path segment: every byte other than ASCII letters,
// digits, "-", ".", "_" and "~" becomes "%" and two upper-case hex digits.
std::string escapePathSegment(std::string_view segment);

// Checks that `url` can form a request; the error says what is wrong
// (parse "<url>": missing protocol scheme, ...).
base::Result<void> checkRequestUrl(std::string_view url);

}  // namespace api

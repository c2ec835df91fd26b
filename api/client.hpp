#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "api/settings.hpp"
#include "api/url.hpp"
#include "base/error.hpp"

namespace api {

// Why a call to the service gave nothing its caller can use.
struct RequestError {
  enum class Kind {
    Build,      // the request could not be built (a malformed base URL)
    Transport,  // no answer: name lookup, connection, TLS, closed early
    Refused,    // an answer whose status is not one of the endpoint's success codes
    Invalid,    // an answer the caller cannot use (a create-job answer without request_id)
  };
  Kind kind;
  // Build: what is wrong with the URL. Transport: the method with a capital
  // first letter, the URL in double quotes and the cause:
  //   Get "https://host/api/v1/vorn-jobs/x/status": <cause>
  // Refused: "API error (<status>): <body>". Invalid: the caller's whole text.
  base::Error error;
  long status = 0;   // Refused: the answer's status code
  std::string body;  // Refused: the answer's whole body

  // The error as a command words it: Build and Invalid unchanged; Transport
  // as "<noAnswer>: <cause>" (unchanged when `noAnswer` is empty); Refused as
  // "<refused>: <body>" ("API error (<status>): <body>" when `refused` is
  // empty).
  base::Error worded(std::string_view noAnswer = {}, std::string_view refused = {}) const;
};

template <typename T>
using RequestResult = std::expected<T, RequestError>;

// "API error (<status>): <body>", the refusal as the commands word it.
RequestError refusal(const HttpResponse& response);

// Sends the requests of one command to the job service: apiURL + path, the
// bearer token on every request, a Content-Type only where given.
//
// Redirects are followed, at most 10: 301, 302 and 303 go on as a GET
// without a body; 307 and 308 keep the method and the body (a streamed body
// is produced again from its start). The token never goes to another host,
// nor from https to http. Any answer that is not followed comes back,
// whatever its status.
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

// Checks that `url` can form a request; the error says what is wrong
// (parse "<url>": missing protocol scheme, ...).
base::Result<void> checkRequestUrl(std::string_view url);

}  // namespace api

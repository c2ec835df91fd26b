#pragma once

// The API's JSON as it goes over the wire: reading request objects and
// writing records and errors.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local/model/records.hpp"
#include "local/service/service_error.hpp"

namespace local {

// JSON bodies nest no deeper than this.
inline constexpr int kMaxJsonDepth = 64;

// Reads the members of a request object; the first member of a wrong type
// is remembered as the request's error. Absent and null members leave the
// value as it was.
class Members {
 public:
  explicit Members(const nlohmann::json& object) : object_(object) {}

  void text(const char* key, std::string& out);
  void boolean(const char* key, bool& out);
  void integer(const char* key, std::int64_t& out);
  void textList(const char* key, std::vector<std::string>& out);
  bool has(const char* key) const { return find(key) != nullptr; }
  const std::string& error() const { return error_; }

 private:
  const nlohmann::json* find(const char* key) const;
  void wrongType(const char* key, const char* wanted);
  const nlohmann::json& object_;
  std::string error_;
};

// The request body as a JSON object: Invalid when it is not valid JSON, not
// an object, or nested deeper than kMaxJsonDepth (checked before parsing, so
// a deeply nested body costs no more than reading it once).
ServiceResult<nlohmann::json> parseObject(std::string_view body);

// Whether `body` nests arrays and objects no deeper than `maxDepth`.
bool nestingWithin(std::string_view body, int maxDepth);

// The records as the client reads them; `servicePort` is the port the
// service listens on, for a job's forwarded URL.
nlohmann::json jobJson(const JobRecord& job, int servicePort);
nlohmann::json cronJson(const CronRecord& cron);
nlohmann::json logJson(const LogRecord& entry);

// "http://<subdomain>.localhost:<port>".
std::string forwardedUrl(const std::string& subdomain, int servicePort);

// One answer of the API before it goes on the wire.
struct Answer {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond Content-Type and framing
};

void sendJson(Answer& res, int status, const nlohmann::json& body);
void sendError(Answer& res, int status, std::string_view message);
// The status code of a refusal: 400, 404, 409, 413, 503 or 500.
int statusOf(ServiceError::Kind kind);
void sendServiceError(Answer& res, const ServiceError& error);

}  // namespace local

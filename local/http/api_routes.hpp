#pragma once

// The API's routes: which endpoint a request names, who may call it, and the
// handlers that decode a request, call the service and encode its answer.
// Nothing here knows how bytes reach the service.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/http/wire.hpp"
#include "local/service/cron_service.hpp"
#include "local/service/job_service.hpp"

namespace local {

struct ApiContext {
  JobService& jobs;
  CronService& crons;
  int servicePort = 0;  // for the forwarded URLs in job records
};

// What the handlers read of a request besides its body.
struct RequestHead {
  std::string method;
  std::string target;  // as sent: path and query
};

// The request's path split into percent-decoded segments, from the raw
// target so that an identifier holding an encoded '/' stays one segment;
// nullopt for a malformed escape.
std::optional<std::vector<std::string>> pathSegments(std::string_view target);

// The target's path, percent-decoded where it can be, for messages.
std::string displayPath(std::string_view target);

// The value of the first query parameter `name`, decoded.
std::optional<std::string> queryValue(std::string_view target, std::string_view name);

// What a path names.
enum class Endpoint {
  none,    // not the API: 404
  upload,  // /api/v1/vorn-files and below: a streamed multipart body
  json,    // every other API path: a small JSON body at most
};
Endpoint endpointOf(const std::vector<std::string>& segments);

// Whether an Authorization header carries `token` as its bearer credentials.
// The scheme's name is read without regard to case and may be followed by
// more than one space.
bool bearerMatches(std::string_view header, std::string_view token);

// The job whose status a request reads (GET or HEAD of a job or its status),
// nullopt for every other request.
// The answer to a job-status request for the job as read: its record, or
// the service's refusal.
void answerJobStatus(const ApiContext& c, const ServiceResult<JobRecord>& job, Answer& res);

std::optional<std::string> statusRequestJob(std::string_view method,
                                            const std::vector<std::string>& segments);

// Answers a request for a JSON endpoint whose whole body has been read.
// HEAD is answered as GET (the caller leaves out the body).
void routeJson(ApiContext& c, const RequestHead& head, const std::vector<std::string>& segments,
               const std::string& body, Answer& res);

}  // namespace local

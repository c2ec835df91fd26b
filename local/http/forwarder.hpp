#pragma once

#include <optional>
#include <string>

#include "local/run/job_runner.hpp"
#include "local/service/service_store.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace local {

// The subdomain of a request whose Host is "<subdomain>.localhost" (with or
// without a port); nullopt for every other request.
std::optional<std::string> forwardedSubdomain(const httplib::Request& req);

// Sends the request on to 127.0.0.1 at the port of the running job behind
// `subdomain` and copies the answer back. Answers 404 when no job has the
// subdomain, 503 when it does not run, 502 when its port does not answer.
void forwardToJob(ServiceStore& store, JobRunner& runner, const std::string& subdomain,
                  const httplib::Request& req, const std::string& body, httplib::Response& res);

}  // namespace local

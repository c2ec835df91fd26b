#include "local/http/forwarder.hpp"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string_view>

namespace local {
namespace {

constexpr std::string_view kLocalhostSuffix = ".localhost";

// Headers that belong to one connection, not to the request: never passed on.
constexpr std::array<std::string_view, 13> kHopByHop = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer",
    "transfer-encoding", "upgrade", "content-length",
    // httplib records the peer's and its own addresses as headers.
    "remote_addr", "remote_port", "local_addr", "local_port"};

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool passedOn(const std::string& name) {
  return std::find(kHopByHop.begin(), kHopByHop.end(), lowered(name)) == kHopByHop.end();
}

void answerError(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", message}}.dump(), "application/json");
}

}  // namespace

std::optional<std::string> forwardedSubdomain(const httplib::Request& req) {
  std::string host = lowered(req.get_header_value("Host"));
  if (const auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  if (host.size() <= kLocalhostSuffix.size() || !host.ends_with(kLocalhostSuffix)) {
    return std::nullopt;
  }
  host.resize(host.size() - kLocalhostSuffix.size());
  const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!plain) return std::nullopt;
  return host;
}

void forwardToJob(ServiceStore& store, JobRunner& runner, const std::string& subdomain,
                  const httplib::Request& req, const std::string& body, httplib::Response& res) {
  auto job = store.jobBySubdomain(subdomain);
  if (!job) return answerError(res, 500, job.error().message());
  if (!*job) return answerError(res, 404, "no job has the subdomain \"" + subdomain + "\"");
  if (!runner.running((*job)->id)) {
    return answerError(res, 503, "job " + (*job)->id + " is not running");
  }
  httplib::Client client("127.0.0.1", static_cast<int>((*job)->urlPort));
  client.set_url_encode(false);  // the target goes on exactly as it came
  client.set_connection_timeout(5);
  client.set_read_timeout(300);
  client.set_write_timeout(300);
  client.set_keep_alive(false);

  httplib::Request forwarded;
  forwarded.method = req.method;
  forwarded.path = req.target;
  for (const auto& [name, value] : req.headers) {
    if (passedOn(name)) forwarded.headers.emplace(name, value);
  }
  forwarded.headers.emplace("X-Forwarded-For", req.remote_addr);
  forwarded.headers.emplace("X-Forwarded-Proto", "http");
  forwarded.body = body;

  httplib::Response answer;
  httplib::Error error = httplib::Error::Success;
  if (!client.send(forwarded, answer, error)) {
    return answerError(res, 502,
                       "job " + (*job)->id + " does not answer on port " +
                           std::to_string((*job)->urlPort) + ": " + httplib::to_string(error));
  }
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) {
    if (passedOn(name) && lowered(name) != "content-type") res.headers.emplace(name, value);
  }
  const std::string type = answer.get_header_value("Content-Type");
  if (type.empty()) {
    res.body = std::move(answer.body);
  } else {
    res.set_content(std::move(answer.body), type);
  }
}

}  // namespace local

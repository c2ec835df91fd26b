/*
 * Maps a request's percent-decoded path segments to handler functions through a fixed table,
 * decodes JSON bodies and query values, calls the job and cron services, and writes JSON answers.
 * routeJson scans routes() in order: a route whose path matches but whose method does not turns
 * the final refusal into 405 rather than 404. Each handler gets a Call that bundles the context,
 * the request head, the answer, the path parameters and the body, and it writes its answer into
 * the Call's answer. The other exported helpers, which split paths, read queries, classify
 * endpoints and check bearer tokens, serve callers that act before routing.
 */
#include "local/http/api_routes.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>

#include "base/random.hpp"
#include "base/text.hpp"

using nlohmann::json;

namespace local {
namespace {

// One API request as a handler sees it: the path's parameters ({id}) and the
// whole body.
struct Call {
  // Every member is a reference, so a Call must not outlive the routeJson call that builds it.
  ApiContext& c;
  const RequestHead& req;
  Answer& res;
  const std::vector<std::string>& params;
  const std::string& body;
};

// Decodes the body as an object and reads its members with `read`; false
// after answering 400.
bool readMembers(Call& call, const std::function<void(Members&)>& read,
                 std::initializer_list<const char*> required = {}) {
  auto object = parseObject(call.body);
  if (!object) {
    // A body that is not a JSON object is answered with the service's error for it.
    sendServiceError(call.res, object.error());
    return false;
  }
  Members members(*object);
  // The results of the reads are checked only after `read` has made all of them.
  read(members);
  if (!members.error().empty()) {
    sendError(call.res, 400, members.error());
    return false;
  }
  // Checked after the type errors, so a value of the wrong type is reported before a missing key.
  for (const char* key : required) {
    if (!members.has(key)) {
      sendError(call.res, 400, std::string(key) + " is required");
      return false;
    }
  }
  return true;
}

// Members left out of the body keep the defaults of CreateJobRequest. The answer is 202 with the
// new id and the pending status.
void createJob(Call call) {
  CreateJobRequest request;
  if (!readMembers(call, [&](Members& m) {
        m.text("script", request.script);
        m.text("type", request.type);
        m.boolean("persistent", request.persistent);
        m.integer("timeout_seconds", request.timeoutSeconds);
        m.text("workspace_id", request.workspaceId);
        m.text("base_workspace_id", request.baseWorkspaceId);
        m.textList("file_ids", request.fileIds);
        m.text("startup_command", request.startupCommand);
      })) {
    return;
  }
  auto id = call.c.jobs.create(request);
  if (!id) return sendServiceError(call.res, id.error());
  sendJson(call.res, 202, json{{"request_id", *id}, {"status", statusText(JobStatus::Pending)}});
}

// The value of `limit` or `page_size` in a query, 0 when absent; nullopt
// after answering 400.
std::optional<std::int64_t> listLimit(Call& call) {
  std::int64_t limit = 0;
  // Both names are read in order, so when both are given the later one wins:
  // "?limit=5&page_size=10" gives 10.
  for (const char* name : {"limit", "page_size"}) {
    const auto value = queryValue(call.req.target, name);
    if (!value) continue;
    const std::string& text = *value;
    std::size_t used = 0;
    try {
      // stoll throws on text that is not a number or is out of range; setting used to 0 turns that
      // into the 400 below.
      limit = std::stoll(text, &used, 10);
    } catch (const std::exception&) {
      used = 0;
    }
    // The whole text must be consumed, so "10x" is refused; an empty value such as "limit=" is
    // refused explicitly.
    if (text.empty() || used != text.size()) {
      sendError(call.res, 400, std::string(name) + " must be an integer");
      return std::nullopt;
    }
  }
  return limit;
}

void listJobs(Call call) {
  const auto limit = listLimit(call);
  if (!limit) return;
  auto jobs = call.c.jobs.list(*limit);
  if (!jobs) return sendServiceError(call.res, jobs.error());
  json list = json::array();
  for (const auto& job : *jobs) list.push_back(jobJson(job, call.c.servicePort));
  sendJson(call.res, 200, json{{"jobs", std::move(list)}});
}

// Shares answerJobStatus with the server's held status path, so both give the same answer for the
// same record.
void jobStatus(Call call) { answerJobStatus(call.c, call.c.jobs.job(call.params[0]), call.res); }

void jobLogs(Call call) {
  auto entries = call.c.jobs.logs(call.params[0]);
  if (!entries) return sendServiceError(call.res, entries.error());
  json list = json::array();
  for (const auto& entry : *entries) list.push_back(logJson(entry));
  sendJson(call.res, 200, json{{"logs", std::move(list)}});
}

void jobAccess(Call call) {
  const std::string& id = call.params[0];
  // An unknown job is named before a malformed body.
  if (auto job = call.c.jobs.job(id); !job) return sendServiceError(call.res, job.error());
  std::int64_t port = 0;
  // `port` is required; a value of the wrong type is reported by readMembers before that check.
  if (!readMembers(call, [&](Members& m) { m.integer("port", port); }, {"port"})) return;
  auto grant = call.c.jobs.grantAccess(id, port);
  if (!grant) return sendServiceError(call.res, grant.error());
  if (grant->ssh) {
    const SshGrant& ssh = grant->sshGrant;
    // An unavailable SSH grant is still answered 200, with success false and the reason in the
    // message.
    if (!ssh.unavailable.empty()) {
      return sendJson(call.res, 200,
                      json{{"success", false},
                           {"message", "SSH access is not available: " + ssh.unavailable},
                           {"port", 22},
                           {"access_type", "ssh"}});
    }
    return sendJson(call.res, 200,
                    json{{"success", true},
                         {"message", "SSH access enabled"},
                         {"port", 22},
                         {"ssh_host", ssh.host},
                         {"ssh_port", ssh.port},
                         {"ssh_private_key", ssh.privateKey},
                         {"access_type", "ssh"}});
  }
  // An HTTP grant is reached through a URL built from the grant's subdomain and the service's own
  // port.
  const std::string url = forwardedUrl(grant->subdomain, call.c.servicePort);
  sendJson(call.res, 200,
           json{{"success", true},
                {"message", url + " forwards to port " + std::to_string(port)},
                {"port", port},
                {"url", url},
                {"subdomain", grant->subdomain},
                {"access_type", "http"}});
}

void updateJob(Call call) {
  const std::string& id = call.params[0];
  // As in jobAccess, an unknown job is reported before the body is read.
  if (auto job = call.c.jobs.job(id); !job) return sendServiceError(call.res, job.error());
  std::string command;
  if (!readMembers(call, [&](Members& m) { m.text("startup_command", command); },
                   {"startup_command"})) {
    return;
  }
  if (auto saved = call.c.jobs.setStartupCommand(id, command); !saved) {
    return sendServiceError(call.res, saved.error());
  }
  sendJson(call.res, 200, json{{"success", true}, {"request_id", id}});
}

void createCron(Call call) {
  CreateCronRequest request;
  if (!readMembers(call, [&](Members& m) {
        m.text("name", request.name);
        m.text("cron_expression", request.expression);
        m.text("script", request.script);
        m.text("workspace_id", request.workspaceId);
        m.boolean("persistent", request.persistent);
      })) {
    return;
  }
  auto cron = call.c.crons.create(request);
  if (!cron) return sendServiceError(call.res, cron.error());
  // A new cron is answered 201 with its record, whereas a new job is answered 202.
  sendJson(call.res, 201, cronJson(*cron));
}

void listCrons(Call call) {
  auto crons = call.c.crons.list();
  if (!crons) return sendServiceError(call.res, crons.error());
  json list = json::array();
  for (const auto& cron : *crons) list.push_back(cronJson(cron));
  sendJson(call.res, 200, json{{"cron_jobs", std::move(list)}});
}

void deleteCron(Call call) {
  const std::string& id = call.params[0];
  if (auto removed = call.c.crons.remove(id); !removed) {
    return sendServiceError(call.res, removed.error());
  }
  sendJson(call.res, 200, json{{"success", true}, {"id", id}});
}

void updateCron(Call call) {
  const std::string& id = call.params[0];
  bool enabled = false;
  // `enabled` is required, so an empty object is refused rather than disabling the cron.
  if (!readMembers(call, [&](Members& m) { m.boolean("enabled", enabled); }, {"enabled"})) return;
  if (auto saved = call.c.crons.setEnabled(id, enabled); !saved) {
    return sendServiceError(call.res, saved.error());
  }
  sendJson(call.res, 200, json{{"success", true}, {"id", id}, {"enabled", enabled}});
}

// Percent-decodes `text`; nullopt for a malformed escape. With `plusIsSpace`
// (query values) '+' stands for a space.
std::optional<std::string> percentDecoded(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && plusIsSpace) {
      out.push_back(' ');
      continue;
    }
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // At least two characters must follow '%': "a%4" fails because i is 1, i+2 is 3 and the size
    // is 3.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = base::hexDigitValue(text[i + 1]);
    const int low = base::hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // The decoded byte may be any value, '/' included; pathSegments splits before it decodes, so
    // an encoded '/' stays inside one segment.
    out.push_back(static_cast<char>(high * 16 + low));
    // Steps over the two hex digits; the loop's ++i moves past the '%'.
    i += 2;
  }
  return out;
}

// The API's routes: a method and a path whose "{}" segments are parameters.
// HEAD is served as GET.
struct Route {
  std::string_view method;
  std::vector<std::string_view> path;
  void (*handle)(Call);
};

const std::vector<Route>& routes() {
  // Built once. Routes sharing a path differ by method, so at most one route can match both path
  // and method.
  static const std::vector<Route> table = {
      {"POST", {"api", "v1", "vorn-jobs"}, createJob},
      {"GET", {"api", "v1", "vorn-jobs"}, listJobs},
      {"GET", {"api", "v1", "vorn-jobs", "{}"}, jobStatus},
      {"PATCH", {"api", "v1", "vorn-jobs", "{}"}, updateJob},
      {"GET", {"api", "v1", "vorn-jobs", "{}", "status"}, jobStatus},
      {"GET", {"api", "v1", "vorn-jobs", "{}", "logs"}, jobLogs},
      {"POST", {"api", "v1", "vorn-jobs", "{}", "access"}, jobAccess},
      {"POST", {"api", "v1", "vorn-cron"}, createCron},
      {"GET", {"api", "v1", "vorn-cron"}, listCrons},
      {"DELETE", {"api", "v1", "vorn-cron", "{}"}, deleteCron},
      {"PATCH", {"api", "v1", "vorn-cron", "{}"}, updateCron},
  };
  return table;
}

// The route's parameters when `segments` match its path.
std::optional<std::vector<std::string>> match(const Route& route,
                                              const std::vector<std::string>& segments) {
  if (segments.size() != route.path.size()) return std::nullopt;
  std::vector<std::string> params;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // A "{}" segment captures the already decoded text as it stands, including an empty segment.
    if (route.path[i] == "{}") {
      params.push_back(segments[i]);
    } else if (route.path[i] != segments[i]) {
      return std::nullopt;
    }
  }
  return params;
}

}  // namespace

std::optional<std::vector<std::string>> pathSegments(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::vector<std::string> segments;
  std::size_t start = 0;
  // Only one leading '/' is dropped. Because the loop runs while start <= size, a trailing slash
  // gives a last empty segment: "/api/v1/vorn-jobs/" becomes api, v1, vorn-jobs and "", which no
  // route matches. Both "/" and "" give one empty segment.
  if (!path.empty() && path.front() == '/') start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto segment = percentDecoded(path.substr(start, end - start), false);
    if (!segment) return std::nullopt;
    segments.push_back(std::move(*segment));
    start = end + 1;
  }
  return segments;
}

std::string displayPath(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  // Falls back to the raw path when an escape is malformed, so messages can always show something.
  return percentDecoded(path, false).value_or(std::string(path));
}

std::optional<std::string> queryValue(std::string_view target, std::string_view name) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    // Pairs are split on '&' and keys are decoded with '+' as a space; a key that cannot be
    // decoded is skipped, and the first matching key wins.
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto equals = pair.find('=');
    const auto key = percentDecoded(pair.substr(0, equals), true);
    if (!key || *key != name) continue;
    // "?limit" without '=' gives an empty value, which listLimit refuses as not an integer.
    if (equals == std::string_view::npos) return std::string();
    // A malformed escape in the value gives an empty string, not nullopt.
    return percentDecoded(pair.substr(equals + 1), true).value_or(std::string());
  }
  return std::nullopt;
}

Endpoint endpointOf(const std::vector<std::string>& s) {
  // Only the first three segments are examined, so a path at any depth below vorn-jobs or
  // vorn-cron counts as json and routeJson answers 404 when no route matches it.
  if (s.size() < 3 || s[0] != "api" || s[1] != "v1") return Endpoint::none;
  if (s[2] == "vorn-files") return Endpoint::upload;
  if (s[2] == "vorn-jobs" || s[2] == "vorn-cron") return Endpoint::json;
  return Endpoint::none;
}

bool bearerMatches(std::string_view header, std::string_view token) {
  constexpr std::string_view kScheme = "bearer";
  // The scheme must be followed directly by a space and then more text, so "Bearer" alone fails.
  if (header.size() <= kScheme.size() || header[kScheme.size()] != ' ') return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return false;
  }
  std::string_view credentials = header.substr(kScheme.size());
  // Every leading space is removed; when only spaces follow, find gives npos, min clamps it to the
  // size, and the credentials are empty. Trailing spaces are kept, so "Bearer abc " does not carry
  // "abc".
  credentials.remove_prefix(std::min(credentials.find_first_not_of(' '), credentials.size()));
  return base::constantTimeEqual(credentials, token);
}

void answerJobStatus(const ApiContext& c, const ServiceResult<JobRecord>& job, Answer& res) {
  if (!job) return sendServiceError(res, job.error());
  sendJson(res, 200, jobJson(*job, c.servicePort));
}

std::optional<std::string> statusRequestJob(std::string_view method,
                                            const std::vector<std::string>& s) {
  if (method != "GET" && method != "HEAD") return std::nullopt;
  // Matches the same two paths as the jobStatus routes in the table, so the server can hold these
  // requests instead of routing them.
  const bool job = s.size() == 4 || (s.size() == 5 && s[4] == "status");
  if (!job || s[0] != "api" || s[1] != "v1" || s[2] != "vorn-jobs") return std::nullopt;
  // The fourth segment is the job id, as the "{}" of those routes.
  return s[3];
}

void routeJson(ApiContext& c, const RequestHead& head, const std::vector<std::string>& segments,
               const std::string& body, Answer& res) {
  const std::string& m = head.method;
  // HEAD is matched as GET, while messages keep the method that was sent, m.
  const std::string method = m == "HEAD" ? "GET" : m;
  bool pathKnown = false;
  for (const Route& candidate : routes()) {
    auto params = match(candidate, segments);
    if (!params) continue;
    // Set before the method check, so a match on path alone is enough to answer 405 instead of
    // 404.
    pathKnown = true;
    if (candidate.method != method) continue;
    return candidate.handle(Call{c, head, res, *params, body});
  }
  const std::string path = displayPath(head.target);
  if (pathKnown) return sendError(res, 405, "method " + m + " is not allowed on " + path);
  sendError(res, 404, "no such endpoint: " + m + " " + path);
}

}  // namespace local

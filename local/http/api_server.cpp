#include "local/http/api_server.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "base/file_descriptor.hpp"
#include "base/os_error.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "local/http/forwarder.hpp"
#include "local/http/wire.hpp"

using nlohmann::json;

namespace local {

struct ApiServer::Context {
  JobService& jobs;
  CronService& crons;
  ServiceStore& store;
  JobRunner& runner;
  const StateFolder& folder;
  const ServiceClock& clock;
  ServerOptions options;
  int boundPort = 0;
};

namespace {

using Context = ApiServer::Context;

// Room for the multipart framing around an upload's bytes.
constexpr std::size_t kMultipartOverhead = 1 << 20;

// The message of an error answer that httplib made itself.
std::string statusText(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "not found";
    case 413:
      return "request body too large";
    case 414:
      return "request target too long";
    case 431:
      return "request header fields too large";
    default:
      return "request failed with status " + std::to_string(status);
  }
}

// One API request as a handler sees it: the path's parameters ({id}) and the
// whole body.
struct Call {
  Context& c;
  const httplib::Request& req;
  httplib::Response& res;
  const std::vector<std::string>& params;
  const std::string& body;
};

// Decodes the body as an object and reads its members with `read`; false
// after answering 400.
bool readMembers(Call& call, const std::function<void(Members&)>& read,
                 std::initializer_list<const char*> required = {}) {
  auto object = parseObject(call.body);
  if (!object) {
    sendServiceError(call.res, object.error());
    return false;
  }
  Members members(*object);
  read(members);
  if (!members.error().empty()) {
    sendError(call.res, 400, members.error());
    return false;
  }
  for (const char* key : required) {
    if (!members.has(key)) {
      sendError(call.res, 400, std::string(key) + " is required");
      return false;
    }
  }
  return true;
}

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
  for (const char* name : {"limit", "page_size"}) {
    if (!call.req.has_param(name)) continue;
    const std::string text = call.req.get_param_value(name);
    std::size_t used = 0;
    try {
      limit = std::stoll(text, &used, 10);
    } catch (const std::exception&) {
      used = 0;
    }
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
  for (const auto& job : *jobs) list.push_back(jobJson(job, call.c.boundPort));
  sendJson(call.res, 200, json{{"jobs", std::move(list)}});
}

void jobStatus(Call call) {
  auto job = call.c.jobs.job(call.params[0]);
  if (!job) return sendServiceError(call.res, job.error());
  sendJson(call.res, 200, jobJson(*job, call.c.boundPort));
}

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
  if (!readMembers(call, [&](Members& m) { m.integer("port", port); }, {"port"})) return;
  auto grant = call.c.jobs.grantAccess(id, port);
  if (!grant) return sendServiceError(call.res, grant.error());
  if (grant->ssh) {
    const SshGrant& ssh = grant->sshGrant;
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
  const std::string url = forwardedUrl(grant->subdomain, call.c.boundPort);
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
  if (!readMembers(call, [&](Members& m) { m.boolean("enabled", enabled); }, {"enabled"})) return;
  if (auto saved = call.c.crons.setEnabled(id, enabled); !saved) {
    return sendServiceError(call.res, saved.error());
  }
  sendJson(call.res, 200, json{{"success", true}, {"id", id}, {"enabled", enabled}});
}

// Streams the part named "file" of a multipart upload into the uploads
// folder.
void uploadFile(Context& c, const httplib::Request& req, const httplib::ContentReader& reader,
                httplib::Response& res) {
  if (!req.is_multipart_form_data()) {
    reader([](const char*, std::size_t) { return true; });
    return sendError(res, 400, "upload must be multipart/form-data with a part named \"file\"");
  }
  auto newId = base::newUuid();
  if (!newId) {
    reader([](const httplib::MultipartFormData&) { return true; },
           [](const char*, std::size_t) { return true; });
    return sendError(res, 500, newId.error().message());
  }
  const std::string fileId = std::move(*newId);
  const std::filesystem::path partial = c.folder.uploadedFile(fileId + ".part");
  const auto limit = static_cast<std::uint64_t>(c.options.maxUploadBytes);
  base::FileDescriptor file;
  bool seenFile = false;
  bool tooLarge = false;
  std::string name;
  std::string failure;
  std::uint64_t size = 0;
  const auto closeFile = [&] { file.reset(); };
  const bool read = reader(
      [&](const httplib::MultipartFormData& part) {
        closeFile();
        if (part.name != "file" || seenFile) return true;
        seenFile = true;
        name = part.filename;
        if (auto checked = c.jobs.checkUploadName(name); !checked) {
          failure = checked.error().message;
          return true;
        }
        file = base::FileDescriptor(
            ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (file.get() < 0) failure = base::pathError("create", partial.string(), errno).message();
        return true;
      },
      [&](const char* data, std::size_t length) {
        if (file.get() < 0) return true;
        size += length;
        if (size > limit) {
          tooLarge = true;
          closeFile();
          ::unlink(partial.c_str());
          return true;
        }
        if (const int error = base::writeAll(file.get(), std::string_view(data, length))) {
          failure = base::pathError("write", partial.string(), error).message();
          closeFile();
          ::unlink(partial.c_str());
        }
        return true;
      });
  closeFile();
  const auto discard = [&] { ::unlink(partial.c_str()); };
  if (!read) {
    discard();
    // httplib stops reading a body longer than the payload limit.
    if (res.status != 413) return sendError(res, 400, "malformed multipart body");
    tooLarge = true;
  }
  if (tooLarge) {
    return sendError(res, 413,
                     "file is larger than the upload limit of " + std::to_string(limit) + " bytes");
  }
  if (!seenFile) return sendError(res, 400, "the form has no part named \"file\"");
  if (!failure.empty()) {
    discard();
    return sendError(res, failure.starts_with("invalid") ? 400 : 500, failure);
  }
  const std::filesystem::path stored = c.folder.uploadedFile(fileId);
  if (::rename(partial.c_str(), stored.c_str()) != 0) {
    discard();
    return sendError(res, 500, base::pathError("rename", partial.string(), errno).message());
  }
  FileRecord record{fileId, name, static_cast<std::int64_t>(size), c.clock.nowUs()};
  if (auto saved = c.jobs.recordUpload(record); !saved) {
    ::unlink(stored.c_str());
    return sendServiceError(res, saved.error());
  }
  sendJson(res, 201, json{{"file_id", fileId}, {"name", name}, {"size", size}});
}

// Percent-decodes one path segment; nullopt for a malformed escape.
std::optional<std::string> decodeSegment(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    const int high = base::hexDigitValue(segment[i + 1]);
    const int low = base::hexDigitValue(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// The request's path split into decoded segments, from the raw target so
// that an identifier holding an encoded '/' stays one segment.
std::optional<std::vector<std::string>> pathSegments(const httplib::Request& req) {
  std::string_view path = req.target;
  path = path.substr(0, path.find('?'));
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!path.empty() && path.front() == '/') start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto segment = decodeSegment(path.substr(start, end - start));
    if (!segment) return std::nullopt;
    segments.push_back(std::move(*segment));
    start = end + 1;
  }
  return segments;
}

bool authorized(const Context& c, const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  // The scheme's name is read without regard to case and may be followed by
  // more than one space.
  constexpr std::string_view kScheme = "bearer";
  if (header.size() <= kScheme.size() || header[kScheme.size()] != ' ') return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return false;
  }
  std::string_view credentials = std::string_view(header).substr(kScheme.size());
  credentials.remove_prefix(std::min(credentials.find_first_not_of(' '), credentials.size()));
  return base::constantTimeEqual(credentials, c.options.token);
}

// The API's routes: a method and a path whose "{}" segments are parameters.
// HEAD is served as GET.
struct Route {
  std::string_view method;
  std::vector<std::string_view> path;
  void (*handle)(Call);
};

const std::vector<Route>& routes() {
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
    if (route.path[i] == "{}") {
      params.push_back(segments[i]);
    } else if (route.path[i] != segments[i]) {
      return std::nullopt;
    }
  }
  return params;
}

void route(Context& c, const httplib::Request& req, httplib::Response& res,
           const httplib::ContentReader* reader) {
  std::string body = req.body;
  const auto readBody = [&] {
    if (reader == nullptr) return;
    if (req.is_multipart_form_data()) {
      (*reader)([](const httplib::MultipartFormData&) { return true; },
                [](const char*, std::size_t) { return true; });
    } else {
      (*reader)([&](const char* data, std::size_t length) {
        body.append(data, length);
        return true;
      });
    }
  };

  if (auto subdomain = forwardedSubdomain(req)) {
    readBody();
    return forwardToJob(c.store, c.runner, *subdomain, req, body, res);
  }
  const auto segments = pathSegments(req);
  if (!segments) return sendError(res, 400, "malformed escape in the request path");
  const auto& s = *segments;
  const bool api = s.size() >= 3 && s[0] == "api" && s[1] == "v1" &&
                   (s[2] == "vorn-jobs" || s[2] == "vorn-files" || s[2] == "vorn-cron");
  if (!api) {
    readBody();
    return sendError(res, 404, "no such endpoint: " + req.method + " " + req.path);
  }
  if (!authorized(c, req)) {
    readBody();
    res.set_header("WWW-Authenticate", "Bearer");
    return sendError(res, 401, "unauthorized: a valid bearer token is required");
  }
  const std::string& m = req.method;
  if (s[2] == "vorn-files") {
    if (s.size() != 3) {
      readBody();
      return sendError(res, 404, "no such endpoint: " + m + " " + req.path);
    }
    if (m != "POST" || reader == nullptr) {
      readBody();
      return sendError(res, 405, "method " + m + " is not allowed on " + req.path);
    }
    return uploadFile(c, req, *reader, res);
  }
  readBody();
  const std::string method = m == "HEAD" ? "GET" : m;
  bool pathKnown = false;
  for (const Route& candidate : routes()) {
    auto params = match(candidate, s);
    if (!params) continue;
    pathKnown = true;
    if (candidate.method != method) continue;
    return candidate.handle(Call{c, req, res, *params, body});
  }
  if (pathKnown) return sendError(res, 405, "method " + m + " is not allowed on " + req.path);
  sendError(res, 404, "no such endpoint: " + m + " " + req.path);
}

}  // namespace

ApiServer::ApiServer(JobService& jobs, CronService& crons, ServiceStore& store, JobRunner& runner,
                     const StateFolder& folder, const ServiceClock& clock, ServerOptions options)
    : server_(std::make_unique<httplib::Server>()),
      context_(std::make_unique<Context>(
          Context{jobs, crons, store, runner, folder, clock, std::move(options), 0})) {
  Context& c = *context_;
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_tcp_nodelay(true);
  // The client polls a job's status on one kept-open connection.
  server_->set_keep_alive_max_count(1000000);
  server_->set_keep_alive_timeout(30);
  server_->set_payload_max_length(static_cast<std::size_t>(c.options.maxUploadBytes) +
                                  kMultipartOverhead);
  server_->set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) sendError(res, res.status, statusText(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  const auto plain = [&c](const httplib::Request& req, httplib::Response& res) {
    route(c, req, res, nullptr);
  };
  server_->Get(".*", plain);
  server_->Patch(".*", plain);
  server_->Delete(".*", plain);
  server_->Put(".*", plain);
  server_->Options(".*", plain);
  server_->Post(".*", [&c](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) { route(c, req, res, &reader); });
}

ApiServer::~ApiServer() = default;

base::Result<int> ApiServer::bind() {
  const int port = context_->options.port;
  if (port == 0) {
    const int bound = server_->bind_to_any_port("127.0.0.1");
    if (bound <= 0) return base::fail("cannot listen on 127.0.0.1: " + base::errnoText(errno));
    context_->boundPort = bound;
  } else {
    if (!server_->bind_to_port("127.0.0.1", port)) {
      return base::fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                        base::errnoText(errno));
    }
    context_->boundPort = port;
  }
  return context_->boundPort;
}

base::Result<void> ApiServer::serve() {
  if (!server_->listen_after_bind()) return base::fail("the HTTP server stopped with an error");
  return {};
}

void ApiServer::stop() { server_->stop(); }

}  // namespace local

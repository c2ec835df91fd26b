#include "local/http/api_server.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "base/file_descriptor.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "local/cron/schedule.hpp"
#include "local/http/forwarder.hpp"
#include "local/model/ids.hpp"
#include "local/model/time_text.hpp"

using nlohmann::json;

namespace local {

struct ApiServer::Context {
  Store& store;
  JobEngine& engine;
  Scheduler& scheduler;
  const StateFolder& folder;
  const ServiceClock& clock;
  ServerOptions options;
  int boundPort = 0;
};

namespace {

using Context = ApiServer::Context;

constexpr std::int64_t kDefaultTimeoutSeconds = 300;
constexpr std::int64_t kDefaultListLimit = 20;
constexpr std::int64_t kLargestListLimit = 1000;
// Room for the multipart framing around an upload's bytes.
constexpr std::size_t kMultipartOverhead = 1 << 20;

void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Job output may hold any bytes: invalid UTF-8 goes out as U+FFFD.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void sendError(httplib::Response& res, int status, std::string_view message) {
  sendJson(res, status, json{{"error", message}});
}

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

// Reads the members of a request object; the first member of a wrong type
// is remembered as the request's error. Absent and null members leave the
// value as it was.
class Members {
 public:
  explicit Members(const json& object) : object_(object) {}

  void text(const char* key, std::string& out) {
    if (const json* value = find(key)) {
      if (value->is_string())
        out = value->get<std::string>();
      else
        wrongType(key, "a string");
    }
  }
  void boolean(const char* key, bool& out) {
    if (const json* value = find(key)) {
      if (value->is_boolean())
        out = value->get<bool>();
      else
        wrongType(key, "true or false");
    }
  }
  void integer(const char* key, std::int64_t& out) {
    if (const json* value = find(key)) {
      if (value->is_number_integer() &&
          (value->is_number_unsigned() ? value->get<std::uint64_t>() <= INT64_MAX : true)) {
        out = value->get<std::int64_t>();
      } else {
        wrongType(key, "an integer");
      }
    }
  }
  void textList(const char* key, std::vector<std::string>& out) {
    if (const json* value = find(key)) {
      if (!value->is_array()) return wrongType(key, "a list of strings");
      for (const auto& item : *value) {
        if (!item.is_string()) return wrongType(key, "a list of strings");
        out.push_back(item.get<std::string>());
      }
    }
  }
  bool has(const char* key) const { return find(key) != nullptr; }
  const std::string& error() const { return error_; }

 private:
  const json* find(const char* key) const {
    const auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) return nullptr;
    return &*found;
  }
  void wrongType(const char* key, const char* wanted) {
    if (error_.empty()) error_ = std::string(key) + " must be " + wanted;
  }
  const json& object_;
  std::string error_;
};

// The request body as a JSON object, or an answer of 400 already sent.
std::optional<json> readObject(const std::string& body, httplib::Response& res) {
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) {
    sendError(res, 400, "request body is not valid JSON");
    return std::nullopt;
  }
  if (!value.is_object()) {
    sendError(res, 400, "request body must be a JSON object");
    return std::nullopt;
  }
  return value;
}

std::string publicUrl(const Context& c, const std::string& subdomain) {
  return "http://" + subdomain + ".localhost:" + std::to_string(c.boundPort);
}

json jobJson(const Context& c, const JobRecord& job) {
  json out = {
      {"request_id", job.id},
      {"status", statusText(job.status)},
      {"workspace_id", job.workspaceId},
      {"exit_code", job.exitCode},
      {"stdout", job.stdoutText},
      {"stderr", job.stderrText},
      {"created_at", formatTimeUs(job.createdUs, false)},
      {"started_at", job.startedUs != 0 ? formatTimeUs(job.startedUs, true) : ""},
      {"finished_at", job.finishedUs != 0 ? formatTimeUs(job.finishedUs, true) : ""},
      {"subdomain", job.subdomain},
      {"url", job.subdomain.empty() ? "" : publicUrl(c, job.subdomain)},
      {"persistent", job.persistent},
      {"sleeping", false},
      {"timeout_seconds", job.timeoutSeconds},
      {"startup_command", job.startupCommand},
      {"base_workspace_id", job.baseWorkspaceId},
  };
  if (!job.cronId.empty()) out["cron_id"] = job.cronId;
  // How long the service itself took, from accepting the job to recording
  // its end.
  if (job.finishedUs != 0) {
    out["service_ms"] = static_cast<double>(job.finishedUs - job.createdUs) / 1000.0;
  }
  return out;
}

json cronJson(const CronRecord& cron) {
  return json{
      {"id", cron.id},
      {"name", cron.name},
      {"cron_expression", cron.expression},
      {"enabled", cron.enabled},
      {"workspace_id", cron.workspaceId},
      {"script", cron.script},
      {"persistent", cron.persistent},
      {"run_count", cron.runCount},
      {"last_run_at", cron.lastRunUs != 0 ? formatTimeUs(cron.lastRunUs, false) : ""},
      {"next_run_at", cron.nextRunUs ? formatTimeUs(*cron.nextRunUs, false) : ""},
      {"last_status", cron.lastStatus},
      {"created_at", formatTimeUs(cron.createdUs, false)},
  };
}

// A store failure is the service's own fault.
void sendStoreError(httplib::Response& res, const base::Error& error) {
  sendError(res, 500, error.message());
}

bool checkWorkspaceId(const std::string& id, const char* member, httplib::Response& res) {
  if (id.empty() || validWorkspaceId(id)) return true;
  sendError(res, 400,
            std::string("invalid ") + member + " \"" + id +
                "\": use 1 to 128 letters, digits, '.', '_' or '-', starting with a letter or "
                "digit");
  return false;
}

void createJob(Context& c, const std::string& body, httplib::Response& res) {
  auto object = readObject(body, res);
  if (!object) return;
  Members members(*object);
  JobRequest request;
  std::string type = "inline";
  request.timeoutSeconds = kDefaultTimeoutSeconds;
  members.text("script", request.script);
  members.text("type", type);
  members.boolean("persistent", request.persistent);
  members.integer("timeout_seconds", request.timeoutSeconds);
  members.text("workspace_id", request.workspaceId);
  members.text("base_workspace_id", request.baseWorkspaceId);
  members.textList("file_ids", request.fileIds);
  members.text("startup_command", request.startupCommand);
  if (!members.error().empty()) return sendError(res, 400, members.error());
  if (request.script.empty()) return sendError(res, 400, "script is required");
  if (type != "inline") {
    return sendError(res, 400,
                     "unsupported job type \"" + type + "\": only \"inline\" jobs run here");
  }
  if (request.timeoutSeconds < 1) return sendError(res, 400, "timeout_seconds must be at least 1");
  if (!checkWorkspaceId(request.workspaceId, "workspace_id", res) ||
      !checkWorkspaceId(request.baseWorkspaceId, "base_workspace_id", res)) {
    return;
  }
  if (!request.baseWorkspaceId.empty() &&
      !std::filesystem::is_directory(c.folder.workspace(request.baseWorkspaceId))) {
    return sendError(res, 404, "base workspace \"" + request.baseWorkspaceId + "\" does not exist");
  }
  for (const auto& fileId : request.fileIds) {
    auto file = c.store.file(fileId);
    if (!file) return sendStoreError(res, file.error());
    if (!*file) return sendError(res, 400, "unknown file_id \"" + fileId + "\"");
  }
  auto id = c.engine.submit(request);
  if (!id) return sendError(res, 503, id.error().message());
  sendJson(res, 202, json{{"request_id", *id}, {"status", statusText(JobStatus::Pending)}});
}

// The value of `limit` or `page_size` in a query; nullopt after answering 400.
std::optional<std::int64_t> listLimit(const httplib::Request& req, httplib::Response& res) {
  std::int64_t limit = kDefaultListLimit;
  for (const char* name : {"limit", "page_size"}) {
    if (!req.has_param(name)) continue;
    const std::string text = req.get_param_value(name);
    std::size_t used = 0;
    std::int64_t value = 0;
    try {
      value = std::stoll(text, &used, 10);
    } catch (const std::exception&) {
      used = 0;
    }
    if (text.empty() || used != text.size()) {
      sendError(res, 400, std::string(name) + " must be an integer");
      return std::nullopt;
    }
    // 0 and negative limits mean the default.
    if (value > 0) limit = std::min(value, kLargestListLimit);
  }
  return limit;
}

void listJobs(Context& c, const httplib::Request& req, httplib::Response& res) {
  const auto limit = listLimit(req, res);
  if (!limit) return;
  auto jobs = c.store.listJobs(*limit);
  if (!jobs) return sendStoreError(res, jobs.error());
  json list = json::array();
  for (const auto& job : *jobs) list.push_back(jobJson(c, job));
  sendJson(res, 200, json{{"jobs", std::move(list)}});
}

// The job, or nullopt after answering 404 or 500.
std::optional<JobRecord> findJob(Context& c, const std::string& id, httplib::Response& res) {
  auto job = c.store.job(id);
  if (!job) {
    sendStoreError(res, job.error());
    return std::nullopt;
  }
  if (!*job) {
    sendError(res, 404, "job \"" + id + "\" not found");
    return std::nullopt;
  }
  return std::move(**job);
}

void jobStatus(Context& c, const std::string& id, httplib::Response& res) {
  if (auto job = findJob(c, id, res)) sendJson(res, 200, jobJson(c, *job));
}

void jobLogs(Context& c, const std::string& id, httplib::Response& res) {
  if (!findJob(c, id, res)) return;
  auto entries = c.store.logs(id);
  if (!entries) return sendStoreError(res, entries.error());
  json list = json::array();
  for (const auto& entry : *entries) {
    list.push_back(json{{"timestamp", formatTimeUs(entry.timestampUs, true)},
                        {"level", entry.level},
                        {"message", entry.message},
                        {"source", entry.source}});
  }
  sendJson(res, 200, json{{"logs", std::move(list)}});
}

void jobAccess(Context& c, const std::string& id, const std::string& body, httplib::Response& res) {
  auto job = findJob(c, id, res);
  if (!job) return;
  auto object = readObject(body, res);
  if (!object) return;
  Members members(*object);
  std::int64_t port = 0;
  members.integer("port", port);
  if (!members.error().empty()) return sendError(res, 400, members.error());
  if (!members.has("port")) return sendError(res, 400, "port is required");
  if (port < 1 || port > 65535) return sendError(res, 400, "port must be between 1 and 65535");
  if (!c.engine.running(id)) {
    return sendError(res, 409,
                     "job \"" + id + "\" is not running (status \"" +
                         std::string(statusText(job->status)) + "\")");
  }
  if (port == 22) {
    auto grant = c.engine.grantSsh(id);
    if (!grant) return sendError(res, 409, grant.error().message());
    if (!grant->unavailable.empty()) {
      return sendJson(res, 200,
                      json{{"success", false},
                           {"message", "SSH access is not available: " + grant->unavailable},
                           {"port", 22},
                           {"access_type", "ssh"}});
    }
    return sendJson(res, 200,
                    json{{"success", true},
                         {"message", "SSH access enabled"},
                         {"port", 22},
                         {"ssh_host", grant->host},
                         {"ssh_port", grant->port},
                         {"ssh_private_key", grant->privateKey},
                         {"access_type", "ssh"}});
  }
  std::string subdomain = job->subdomain.empty() ? randomHex(6) : job->subdomain;
  if (auto saved = c.store.setUrlAccess(id, subdomain, port); !saved) {
    return sendStoreError(res, saved.error());
  }
  const std::string url = publicUrl(c, subdomain);
  sendJson(res, 200,
           json{{"success", true},
                {"message", url + " forwards to port " + std::to_string(port)},
                {"port", port},
                {"url", url},
                {"subdomain", subdomain},
                {"access_type", "http"}});
}

void updateJob(Context& c, const std::string& id, const std::string& body, httplib::Response& res) {
  if (!findJob(c, id, res)) return;
  auto object = readObject(body, res);
  if (!object) return;
  Members members(*object);
  std::string command;
  members.text("startup_command", command);
  if (!members.error().empty()) return sendError(res, 400, members.error());
  if (!members.has("startup_command")) return sendError(res, 400, "startup_command is required");
  if (auto saved = c.store.setStartupCommand(id, command); !saved) {
    return sendStoreError(res, saved.error());
  }
  sendJson(res, 200, json{{"success", true}, {"request_id", id}});
}

void createCron(Context& c, const std::string& body, httplib::Response& res) {
  auto object = readObject(body, res);
  if (!object) return;
  Members members(*object);
  CronRecord cron;
  members.text("name", cron.name);
  members.text("cron_expression", cron.expression);
  members.text("script", cron.script);
  members.text("workspace_id", cron.workspaceId);
  members.boolean("persistent", cron.persistent);
  if (!members.error().empty()) return sendError(res, 400, members.error());
  if (cron.name.empty()) return sendError(res, 400, "name is required");
  if (cron.script.empty()) return sendError(res, 400, "script is required");
  if (!checkWorkspaceId(cron.workspaceId, "workspace_id", res)) return;
  auto schedule = parseCronExpression(cron.expression);
  if (!schedule) return sendError(res, 400, schedule.error().message());
  cron.id = newUuid();
  cron.enabled = true;
  cron.createdUs = c.clock.nowUs();
  cron.nextRunUs = nextRunOf(cron.expression, cron.createdUs);
  if (auto saved = c.store.insertCron(cron); !saved) return sendStoreError(res, saved.error());
  c.scheduler.wake();
  sendJson(res, 201, cronJson(cron));
}

void listCrons(Context& c, httplib::Response& res) {
  auto crons = c.store.listCrons();
  if (!crons) return sendStoreError(res, crons.error());
  json list = json::array();
  for (const auto& cron : *crons) list.push_back(cronJson(cron));
  sendJson(res, 200, json{{"cron_jobs", std::move(list)}});
}

void deleteCron(Context& c, const std::string& id, httplib::Response& res) {
  auto removed = c.store.deleteCron(id);
  if (!removed) return sendStoreError(res, removed.error());
  if (!*removed) return sendError(res, 404, "cron job \"" + id + "\" not found");
  c.scheduler.wake();
  sendJson(res, 200, json{{"success", true}, {"id", id}});
}

void updateCron(Context& c, const std::string& id, const std::string& body,
                httplib::Response& res) {
  auto object = readObject(body, res);
  if (!object) return;
  Members members(*object);
  bool enabled = false;
  members.boolean("enabled", enabled);
  if (!members.error().empty()) return sendError(res, 400, members.error());
  if (!members.has("enabled")) return sendError(res, 400, "enabled is required");
  auto cron = c.store.cron(id);
  if (!cron) return sendStoreError(res, cron.error());
  if (!*cron) return sendError(res, 404, "cron job \"" + id + "\" not found");
  // An enabled cron job's next run counts from now, not from before it was
  // disabled.
  const std::optional<std::int64_t> next =
      enabled ? nextRunOf((*cron)->expression, c.clock.nowUs()) : std::nullopt;
  if (auto saved = c.store.setCronEnabled(id, enabled, next); !saved) {
    return sendStoreError(res, saved.error());
  }
  c.scheduler.wake();
  sendJson(res, 200, json{{"success", true}, {"id", id}, {"enabled", enabled}});
}

// Streams the part named "file" of a multipart upload into the uploads
// folder.
void uploadFile(Context& c, const httplib::Request& req, const httplib::ContentReader& reader,
                httplib::Response& res) {
  const std::string fileId = newUuid();
  const std::filesystem::path partial = c.folder.uploadedFile(fileId + ".part");
  const auto limit = static_cast<std::uint64_t>(c.options.maxUploadBytes);
  base::FileDescriptor file;
  bool seenFile = false;
  bool tooLarge = false;
  std::string name;
  std::string failure;
  std::uint64_t size = 0;
  const auto closeFile = [&] { file.reset(); };
  if (!req.is_multipart_form_data()) {
    reader([](const char*, std::size_t) { return true; });
    return sendError(res, 400, "upload must be multipart/form-data with a part named \"file\"");
  }
  const bool read = reader(
      [&](const httplib::MultipartFormData& part) {
        closeFile();
        if (part.name != "file" || seenFile) return true;
        seenFile = true;
        name = part.filename;
        if (!validFileName(name)) {
          failure = "invalid file name \"" + name + "\": it must be one path component";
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
  if (auto saved = c.store.insertFile(record); !saved) {
    ::unlink(stored.c_str());
    return sendStoreError(res, saved.error());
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
  return constantTimeEqual(credentials, c.options.token);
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
    return forwardToJob(c.store, c.engine, *subdomain, req, body, res);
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
  const std::size_t n = s.size();
  const auto notAllowed = [&] {
    readBody();
    sendError(res, 405, "method " + m + " is not allowed on " + req.path);
  };
  if (s[2] == "vorn-files") {
    if (n != 3) return readBody(), sendError(res, 404, "no such endpoint: " + m + " " + req.path);
    if (m != "POST" || reader == nullptr) return notAllowed();
    return uploadFile(c, req, *reader, res);
  }
  readBody();
  if (s[2] == "vorn-jobs") {
    if (n == 3) {
      if (m == "POST") return createJob(c, body, res);
      if (m == "GET" || m == "HEAD") return listJobs(c, req, res);
      return notAllowed();
    }
    const std::string& id = s[3];
    if (n == 4) {
      if (m == "GET" || m == "HEAD") return jobStatus(c, id, res);
      if (m == "PATCH") return updateJob(c, id, body, res);
      return notAllowed();
    }
    if (n == 5 && s[4] == "status")
      return m == "GET" || m == "HEAD" ? jobStatus(c, id, res) : notAllowed();
    if (n == 5 && s[4] == "logs")
      return m == "GET" || m == "HEAD" ? jobLogs(c, id, res) : notAllowed();
    if (n == 5 && s[4] == "access") return m == "POST" ? jobAccess(c, id, body, res) : notAllowed();
  } else if (s[2] == "vorn-cron") {
    if (n == 3) {
      if (m == "POST") return createCron(c, body, res);
      if (m == "GET" || m == "HEAD") return listCrons(c, res);
      return notAllowed();
    }
    if (n == 4) {
      if (m == "DELETE") return deleteCron(c, s[3], res);
      if (m == "PATCH") return updateCron(c, s[3], body, res);
      return notAllowed();
    }
  }
  sendError(res, 404, "no such endpoint: " + m + " " + req.path);
}

}  // namespace

ApiServer::ApiServer(Store& store, JobEngine& engine, Scheduler& scheduler,
                     const StateFolder& folder, const ServiceClock& clock, ServerOptions options)
    : server_(std::make_unique<httplib::Server>()),
      context_(std::make_unique<Context>(
          Context{store, engine, scheduler, folder, clock, std::move(options), 0})) {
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

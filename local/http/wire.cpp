/*
 * Moves the API's JSON between the wire and the service. Members reads typed fields from a parsed
 * request object, and parseObject turns a body into that object once nestingWithin has bounded its
 * depth. The record functions render jobs, schedules and log entries. sendJson, sendError and
 * sendServiceError fill an Answer, with statusOf turning an error kind into its HTTP status.
 */
#include "local/http/wire.hpp"

#include "local/model/time_text.hpp"

using nlohmann::json;

namespace local {

void Members::text(const char* key, std::string& out) {
  if (const json* value = find(key)) {
    if (value->is_string())
      out = value->get<std::string>();
    else
      wrongType(key, "a string");
  }
}

void Members::boolean(const char* key, bool& out) {
  if (const json* value = find(key)) {
    if (value->is_boolean())
      out = value->get<bool>();
    else
      wrongType(key, "true or false");
  }
}

void Members::integer(const char* key, std::int64_t& out) {
  if (const json* value = find(key)) {
    // The parser stores non-negative integers as unsigned, so a value above INT64_MAX, such as
    // 9223372036854775808, is refused rather than wrapped; a float such as 1.5 is refused too.
    if (value->is_number_integer() &&
        (value->is_number_unsigned() ? value->get<std::uint64_t>() <= INT64_MAX : true)) {
      out = value->get<std::int64_t>();
    } else {
      wrongType(key, "an integer");
    }
  }
}

void Members::textList(const char* key, std::vector<std::string>& out) {
  if (const json* value = find(key)) {
    if (!value->is_array()) return wrongType(key, "a list of strings");
    for (const auto& item : *value) {
      // Items are appended to what `out` already holds; on a non-string item, the items before it
      // stay appended.
      if (!item.is_string()) return wrongType(key, "a list of strings");
      out.push_back(item.get<std::string>());
    }
  }
}

const json* Members::find(const char* key) const {
  const auto found = object_.find(key);
  if (found == object_.end() || found->is_null()) return nullptr;
  return &*found;
}

void Members::wrongType(const char* key, const char* wanted) {
  if (error_.empty()) error_ = std::string(key) + " must be " + wanted;
}

// Counts brackets in one pass without parsing. Brackets inside strings are skipped, and a
// backslash skips the next character so that an escaped quote does not end the string. With
// maxDepth 2, [[[1]]] fails at the third '[', while ["[[["] passes.
bool nestingWithin(std::string_view body, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

ServiceResult<json> parseObject(std::string_view body) {
  using Kind = ServiceError::Kind;
  if (!nestingWithin(body, kMaxJsonDepth)) {
    return refuse(Kind::Invalid, "request body is nested deeper than " +
                                     std::to_string(kMaxJsonDepth) + " levels");
  }
  // Parsing without exceptions yields a discarded value on bad input instead of throwing.
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return refuse(Kind::Invalid, "request body is not valid JSON");
  if (!value.is_object()) return refuse(Kind::Invalid, "request body must be a JSON object");
  return value;
}

std::string forwardedUrl(const std::string& subdomain, int servicePort) {
  return "http://" + subdomain + ".localhost:" + std::to_string(servicePort);
}

json jobJson(const JobRecord& job, int servicePort) {
  // Start and finish times are empty until set and carry microseconds, while created_at is given
  // to the second; sleeping is always false here.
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
      {"url", job.subdomain.empty() ? "" : forwardedUrl(job.subdomain, servicePort)},
      {"persistent", job.persistent},
      {"sleeping", false},
      {"timeout_seconds", job.timeoutSeconds},
      {"startup_command", job.startupCommand},
      {"base_workspace_id", job.baseWorkspaceId},
  };
  // cron_id appears only for jobs that a schedule started.
  if (!job.cronId.empty()) out["cron_id"] = job.cronId;
  // How long the service itself took, from accepting the job to recording
  // its end.
  if (job.finishedUs != 0) {
    // Microseconds to milliseconds: 1,500,250 µs becomes 1500.25.
    out["service_ms"] = static_cast<double>(job.finishedUs - job.createdUs) / 1000.0;
  }
  return out;
}

json cronJson(const CronRecord& cron) {
  // A schedule that never ran (lastRunUs 0), or one with no next run, gives empty texts.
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

json logJson(const LogRecord& entry) {
  return json{{"timestamp", formatTimeUs(entry.timestampUs, true)},
              {"level", entry.level},
              {"message", entry.message},
              {"source", entry.source}};
}

void sendJson(Answer& res, int status, const json& body) {
  // The body is dumped compactly (indent -1) and without escaping non-ASCII, so valid UTF-8 text
  // goes out as it is.
  res.status = status;
  res.contentType = "application/json";
  // Job output may hold any bytes: invalid UTF-8 goes out as U+FFFD.
  res.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void sendError(Answer& res, int status, std::string_view message) {
  sendJson(res, status, json{{"error", message}});
}

int statusOf(ServiceError::Kind kind) {
  switch (kind) {
    case ServiceError::Kind::Invalid:
      return 400;
    case ServiceError::Kind::NotFound:
      return 404;
    case ServiceError::Kind::Conflict:
      return 409;
    case ServiceError::Kind::TooLarge:
      return 413;
    case ServiceError::Kind::Unavailable:
      return 503;
    case ServiceError::Kind::Internal:
      return 500;
  }
  // Reached only for a value outside the listed kinds.
  return 500;
}

void sendServiceError(Answer& res, const ServiceError& error) {
  sendError(res, statusOf(error.kind), error.message);
}

}  // namespace local

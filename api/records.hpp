#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace api {

// The service's records, field by field, with their JSON keys. Fields keep
// the service's names so that a reader can match them to the wire.

struct Job {
  std::string RequestID;      // request_id
  std::string Status;         // status
  std::string WorkspaceID;    // workspace_id
  std::int64_t ExitCode = 0;  // exit_code
  std::string Stdout;         // stdout
  std::string Stderr;         // stderr
  std::string CreatedAt;      // created_at
  std::string SSHHost;        // ssh_host
  std::int64_t SSHPort = 0;   // ssh_port
  std::string Subdomain;      // subdomain
  std::string URL;            // url
  bool Persistent = false;    // persistent
  bool Sleeping = false;      // sleeping

  bool operator==(const Job&) const = default;
};

struct AccessResponse {
  bool Success = false;       // success
  std::string Message;        // message
  std::string IPv6;           // ipv6_address
  std::int64_t Port = 0;      // port
  std::string SSHHost;        // ssh_host
  std::int64_t SSHPort = 0;   // ssh_port
  std::string SSHPrivateKey;  // ssh_private_key
  std::string AccessType;     // access_type

  bool operator==(const AccessResponse&) const = default;
};

struct JobListResponse {
  std::vector<Job> Jobs;  // jobs

  bool operator==(const JobListResponse&) const = default;
};

// The view of a list-jobs element that the running-job lookup reads.
struct JobSummary {
  std::string RequestID;    // request_id
  std::string Status;       // status
  std::string WorkspaceID;  // workspace_id

  bool operator==(const JobSummary&) const = default;
};

struct LogEntry {
  std::string Timestamp;  // timestamp
  std::string Level;      // level
  std::string Message;    // message
  std::string Source;     // source

  bool operator==(const LogEntry&) const = default;
};

struct LogsResponse {
  std::vector<LogEntry> Logs;  // logs

  bool operator==(const LogsResponse&) const = default;
};

struct CronJob {
  std::string ID;              // id
  std::string Name;            // name
  std::string CronExpression;  // cron_expression
  bool Enabled = false;        // enabled
  std::string WorkspaceID;     // workspace_id
  std::int64_t RunCount = 0;   // run_count
  std::string LastRunAt;       // last_run_at
  std::string NextRunAt;       // next_run_at
  std::string LastStatus;      // last_status

  bool operator==(const CronJob&) const = default;
};

struct CronListResponse {
  std::vector<CronJob> CronJobs;  // cron_jobs

  bool operator==(const CronListResponse&) const = default;
};

struct FileUploadResponse {
  std::string FileID;  // file_id

  bool operator==(const FileUploadResponse&) const = default;
};

// Lenient decoding, as the service's answers are read: a member's key
// matches a field's key exactly or, failing that, ignoring letter case (the
// last matching member wins); unknown members are ignored; null, absent and
// wrongly typed members leave their field at its zero value while the others
// still fill; a body that is not valid JSON gives a record of zero values.
// Strings holding invalid UTF-8 decode with each bad byte as U+FFFD.
// As in the service's Go decoder, a null or wrongly typed member leaves its
// field as an earlier member of the same key set it, and a repeated list
// member is decoded into the elements already read.
//
// `reading` picks the JSON reader: the quick reader with the general one
// behind it for what it defers (always, but in tests), or the general reader
// alone, which must give the same records for every body.
enum class JsonReading { fastFirst, generalOnly };
Job decodeJob(std::string_view body, JsonReading reading = JsonReading::fastFirst);
AccessResponse decodeAccessResponse(std::string_view body,
                                    JsonReading reading = JsonReading::fastFirst);
JobListResponse decodeJobList(std::string_view body, JsonReading reading = JsonReading::fastFirst);
std::vector<JobSummary> decodeJobSummaries(std::string_view body,
                                           JsonReading reading = JsonReading::fastFirst);
LogsResponse decodeLogs(std::string_view body, JsonReading reading = JsonReading::fastFirst);
CronListResponse decodeCronList(std::string_view body,
                                JsonReading reading = JsonReading::fastFirst);

// Strict: fails when the body is not valid JSON or a member has the wrong
// type for the record.
base::Result<FileUploadResponse> decodeFileUpload(std::string_view body,
                                                  JsonReading reading = JsonReading::fastFirst);

// One member of an answer read as a plain JSON object.
struct JsonMember {
  enum class Type { Null, String, Number, Bool, Object, Array };
  Type type = Type::Null;
  // String: the decoded text. Otherwise: the member's JSON text (a number as
  // it was written; a number beyond the float64 range reads as null).
  std::string text;

  bool operator==(const JsonMember&) const = default;
};

// An answer read as a plain JSON object (create-job, create-cron): members by
// exact key; nullopt when the body is not a JSON object.
std::optional<std::map<std::string, JsonMember>> decodeObject(
    std::string_view body, JsonReading reading = JsonReading::fastFirst);

}  // namespace api

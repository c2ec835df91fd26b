#include "api/records.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "api/json_fast_reader.hpp"
#include "api/json_reader.hpp"
#include "api/json_writer.hpp"
#include "base/large_pages.hpp"

namespace api {
namespace {

// A record field and the JSON key it is read from.
template <typename R>
struct Field {
  std::string_view key;
  std::variant<std::string R::*, std::int64_t R::*, bool R::*> member;
};

// A record read from an answer, with at most one list of records in it.
template <typename R, typename E>
struct Schema {
  std::string_view name;  // the record type as error messages name it
  std::span<const Field<R>> fields;
  std::string_view listKey = {};  // empty: no list
  std::vector<E> R::*list = nullptr;
  std::string_view elementName = {};
  std::span<const Field<E>> elementFields = {};
};

struct NoElement {};

constexpr Field<Job> kJobFields[] = {
    {"request_id", &Job::RequestID},
    {"status", &Job::Status},
    {"workspace_id", &Job::WorkspaceID},
    {"exit_code", &Job::ExitCode},
    {"stdout", &Job::Stdout},
    {"stderr", &Job::Stderr},
    {"created_at", &Job::CreatedAt},
    {"ssh_host", &Job::SSHHost},
    {"ssh_port", &Job::SSHPort},
    {"subdomain", &Job::Subdomain},
    {"url", &Job::URL},
    {"persistent", &Job::Persistent},
    {"sleeping", &Job::Sleeping},
};

constexpr Field<AccessResponse> kAccessFields[] = {
    {"success", &AccessResponse::Success},
    {"message", &AccessResponse::Message},
    {"ipv6_address", &AccessResponse::IPv6},
    {"port", &AccessResponse::Port},
    {"ssh_host", &AccessResponse::SSHHost},
    {"ssh_port", &AccessResponse::SSHPort},
    {"ssh_private_key", &AccessResponse::SSHPrivateKey},
    {"access_type", &AccessResponse::AccessType},
};

constexpr Field<JobSummary> kSummaryFields[] = {
    {"request_id", &JobSummary::RequestID},
    {"status", &JobSummary::Status},
    {"workspace_id", &JobSummary::WorkspaceID},
};

constexpr Field<LogEntry> kLogEntryFields[] = {
    {"timestamp", &LogEntry::Timestamp},
    {"level", &LogEntry::Level},
    {"message", &LogEntry::Message},
    {"source", &LogEntry::Source},
};

constexpr Field<CronJob> kCronJobFields[] = {
    {"id", &CronJob::ID},
    {"name", &CronJob::Name},
    {"cron_expression", &CronJob::CronExpression},
    {"enabled", &CronJob::Enabled},
    {"workspace_id", &CronJob::WorkspaceID},
    {"run_count", &CronJob::RunCount},
    {"last_run_at", &CronJob::LastRunAt},
    {"next_run_at", &CronJob::NextRunAt},
    {"last_status", &CronJob::LastStatus},
};

constexpr Field<FileUploadResponse> kFileUploadFields[] = {
    {"file_id", &FileUploadResponse::FileID},
};

// The list-jobs answer as the running-job lookup reads it.
struct JobSummaryList {
  std::vector<JobSummary> Jobs;
};

constexpr Schema<Job, NoElement> kJobSchema{"Job", kJobFields};
constexpr Schema<AccessResponse, NoElement> kAccessSchema{"AccessResponse", kAccessFields};
constexpr Schema<FileUploadResponse, NoElement> kFileUploadSchema{"FileUploadResponse",
                                                                  kFileUploadFields};
constexpr Schema<JobListResponse, Job> kJobListSchema{"JobListResponse",      {},    "jobs",
                                                      &JobListResponse::Jobs, "Job", kJobFields};
constexpr Schema<JobSummaryList, JobSummary> kJobSummarySchema{
    "JobListResponse", {}, "jobs", &JobSummaryList::Jobs, "JobSummary", kSummaryFields};
constexpr Schema<LogsResponse, LogEntry> kLogsSchema{
    "LogsResponse", {}, "logs", &LogsResponse::Logs, "LogEntry", kLogEntryFields};
constexpr Schema<CronListResponse, CronJob> kCronListSchema{
    "CronListResponse", {}, "cron_jobs", &CronListResponse::CronJobs, "CronJob", kCronJobFields};

// Strings at least this long are moved out of the reader instead of copied:
// a copy is sized exactly, a moved buffer may be up to twice its length.
constexpr size_t kMoveThreshold = 16 * 1024;

void assignText(std::string& field, std::string& value) {
  // A buffer with little spare room is moved at any length: the fast reader
  // sizes its strings to their text.
  if (value.size() >= kMoveThreshold || value.capacity() - value.size() <= value.size() / 8) {
    field = std::move(value);
  } else {
    field.assign(value);
  }
}

// A field's position in its table: exact key first, then without case.
template <typename R>
std::optional<size_t> findField(std::span<const Field<R>> fields, std::string_view key) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return i;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (equalFoldKey(key, fields[i].key)) return i;
  }
  return std::nullopt;
}

template <typename R>
std::string_view goTypeOf(const Field<R>& field) {
  switch (field.member.index()) {
    case 0:
      return "string";
    case 1:
      return "int64";
    default:
      return "bool";
  }
}

// Builds a record from a body's events the way the service's Go decoder
// fills a struct: each member is applied in turn to the field its key
// matches; null and wrongly typed values leave the field as it is; a list
// is decoded into the elements it already has (as a Go slice is), so a
// repeated list member refills them.
template <typename R, typename E>
class RecordReader final : public JsonEvents {
 public:
  RecordReader(const Schema<R, E>& schema, bool strict) : schema_(schema), strict_(strict) {}

  // The record; the list holds the elements of the last list member.
  R take() {
    if (schema_.list != nullptr) {
      backing_.resize(length_);
      record_.*schema_.list = std::move(backing_);
    }
    return std::move(record_);
  }

  // The first type mismatch, worded as the service's decoder words it
  // (strict readers only).
  const std::string& error() const { return error_; }

  void sizeHint(size_t objects, size_t bytes) override {
    // Elements of a list are objects. Objects in ignored members count too,
    // so the guess is capped: the reserved room never exceeds the body's size.
    listHint_ = std::min(objects, bytes / sizeof(E));
  }

  void key(std::string& key) override {
    if (skip_ > 0) return;
    target_ = Target{};
    if (at_ == At::Top) {
      if (const auto index = findField(schema_.fields, key)) {
        target_ = Target{Target::Kind::Field, *index};
      } else if (!schema_.listKey.empty() &&
                 (key == schema_.listKey || equalFoldKey(key, schema_.listKey))) {
        target_ = Target{Target::Kind::List, 0};
      }
    } else if (at_ == At::Element) {
      if (const auto index = findField(schema_.elementFields, key)) {
        target_ = Target{Target::Kind::Field, *index};
      }
    }
  }

  void null() override {
    if (skip_ > 0) return;
    if (at_ == At::Top && target_.kind == Target::Kind::List) {
      // null empties a list; it leaves other fields as they are.
      backing_.clear();
      length_ = 0;
    }
    afterScalar();
  }

  void boolean(bool value) override {
    const Outcome outcome = scalar([&](auto& field) {
      if constexpr (std::is_same_v<std::remove_reference_t<decltype(field)>, bool>) {
        field = value;
        return true;
      }
      return false;
    });
    if (outcome == Outcome::Mismatch) mismatch("bool");
    afterScalar();
  }

  void number(const JsonNumber& value) override {
    const Outcome outcome = scalar([&](auto& field) {
      if constexpr (std::is_same_v<std::remove_reference_t<decltype(field)>, std::int64_t>) {
        if (value.integer) {
          field = *value.integer;
          return true;
        }
      }
      return false;
    });
    if (outcome == Outcome::Mismatch) {
      // An integer field names the number it refused; other fields do not.
      mismatch(targetType() == "int64" ? "number " + std::string(value.text) : "number");
    }
    afterScalar();
  }

  void string(std::string& value) override {
    const Outcome outcome = scalar([&](auto& field) {
      if constexpr (std::is_same_v<std::remove_reference_t<decltype(field)>, std::string>) {
        assignText(field, value);
        return true;
      }
      return false;
    });
    if (outcome == Outcome::Mismatch) mismatch("string");
    afterScalar();
  }

  void beginObject() override {
    if (skip_ > 0) {
      ++skip_;
    } else if (at_ == At::Start) {
      at_ = At::Top;
    } else if (at_ == At::List) {
      slot();
      at_ = At::Element;
      target_ = Target{};
    } else {
      skipValue("object");
    }
  }

  void endObject() override {
    if (skip_ > 0) {
      endSkip();
    } else if (at_ == At::Element) {
      at_ = At::List;
      ++index_;
    } else if (at_ == At::Top) {
      at_ = At::Done;
    }
  }

  void beginArray() override {
    if (skip_ > 0) {
      ++skip_;
    } else if (at_ == At::Top && target_.kind == Target::Kind::List) {
      at_ = At::List;
      index_ = 0;
      if (backing_.capacity() == 0) {
        backing_.reserve(listHint_);
        base::adviseLargePages(backing_.data(), backing_.capacity() * sizeof(E));
      }
    } else {
      if (at_ == At::List) slot();
      skipValue("array");
    }
  }

  void endArray() override {
    if (skip_ > 0) {
      endSkip();
      return;
    }
    if (at_ != At::List) return;
    // The slice keeps its length up to the last element read; elements past
    // it stay in the backing store for a later list member to reuse.
    if (index_ < length_) length_ = index_;
    if (index_ == 0) backing_.clear();
    at_ = At::Top;
  }

 private:
  enum class At { Start, Top, List, Element, Done };
  enum class Outcome { Applied, Mismatch, Ignored };
  struct Target {
    enum class Kind { None, Field, List };
    Kind kind = Kind::None;
    size_t index = 0;
  };

  // Makes room for the list element at index_, as a Go slice grows.
  void slot() {
    if (index_ >= backing_.size()) backing_.emplace_back();
    length_ = std::max(length_, index_ + 1);
  }

  // Offers a scalar to where the current value goes; `apply` gets the field
  // and says whether its type took the value.
  template <typename Apply>
  Outcome scalar(Apply apply) {
    if (skip_ > 0) return Outcome::Ignored;
    switch (at_) {
      case At::Top:
        if (target_.kind == Target::Kind::Field) {
          return applyTo(record_, schema_.fields[target_.index], apply);
        }
        return target_.kind == Target::Kind::List ? Outcome::Mismatch : Outcome::Ignored;
      case At::Element:
        if (target_.kind == Target::Kind::Field) {
          return applyTo(backing_[index_], schema_.elementFields[target_.index], apply);
        }
        return Outcome::Ignored;
      case At::List:
      case At::Start:
        return Outcome::Mismatch;
      case At::Done:
        return Outcome::Ignored;
    }
    return Outcome::Ignored;
  }

  template <typename T, typename Apply>
  static Outcome applyTo(T& record, const Field<T>& field, Apply& apply) {
    const bool applied =
        std::visit([&](auto member) { return apply(record.*member); }, field.member);
    return applied ? Outcome::Applied : Outcome::Mismatch;
  }

  // A scalar taken: a list element is done, a top-level scalar ends the record.
  void afterScalar() {
    if (skip_ > 0) return;
    if (at_ == At::List) {
      slot();
      ++index_;
    } else if (at_ == At::Start) {
      at_ = At::Done;
    }
  }

  // Skips an object or array the current place cannot take.
  void skipValue(std::string_view jsonType) {
    const bool known = at_ == At::Start || at_ == At::List || target_.kind != Target::Kind::None;
    if (known) mismatch(std::string(jsonType));
    if (at_ == At::Start) at_ = At::Done;
    skip_ = 1;
  }

  void endSkip() {
    if (--skip_ == 0 && at_ == At::List) ++index_;
  }

  void mismatch(const std::string& jsonValue) {
    if (!strict_ || !error_.empty()) return;
    error_ =
        "json: cannot unmarshal " + jsonValue + " into Go " + place() + " of type " + targetType();
  }

  // Where the current value goes, as the decoder's messages name it.
  std::string place() const {
    const std::string name(schema_.name);
    const std::string listKey(schema_.listKey);
    switch (at_) {
      case At::Top:
        return "struct field " + name + "." +
               std::string(target_.kind == Target::Kind::List ? schema_.listKey
                                                              : schema_.fields[target_.index].key);
      case At::List:
        return "struct field " + name + "." + listKey;
      case At::Element:
        return "struct field " + std::string(schema_.elementName) + "." + listKey + "." +
               std::string(schema_.elementFields[target_.index].key);
      default:
        return "value";
    }
  }

  // The Go type of where the current value goes.
  std::string targetType() const {
    switch (at_) {
      case At::Top:
        if (target_.kind == Target::Kind::List) {
          return "[]api." + std::string(schema_.elementName);
        }
        return std::string(goTypeOf(schema_.fields[target_.index]));
      case At::List:
        return "api." + std::string(schema_.elementName);
      case At::Element:
        return std::string(goTypeOf(schema_.elementFields[target_.index]));
      default:
        return "api." + std::string(schema_.name);
    }
  }

  const Schema<R, E>& schema_;
  const bool strict_;
  R record_{};
  At at_ = At::Start;
  Target target_;
  int skip_ = 0;  // nesting inside a value that is skipped

  // The list as a Go slice: its backing store and length.
  std::vector<E> backing_;
  size_t length_ = 0;
  size_t index_ = 0;  // the element being read
  size_t listHint_ = 0;

  std::string error_;
};

// Reads `body` into a reader made from `args`: with the fast reader first
// and, should it defer, with readJson into a fresh reader, so that nothing of
// the abandoned attempt remains. Null when the body is not valid JSON.
template <typename Reader, typename... Args>
std::unique_ptr<Reader> readBody(std::string_view body, JsonReading reading, const Args&... args) {
  std::unique_ptr<Reader> reader;
  if (reading == JsonReading::fastFirst) {
    reader = std::make_unique<Reader>(args...);
    if (readJsonFast(body, *reader) == FastRead::Read) return reader;
    reader.reset();  // before the second attempt allocates
  }
  reader = std::make_unique<Reader>(args...);
  if (!readJson(body, *reader)) return nullptr;
  return reader;
}

template <typename R, typename E>
R decodeRecord(std::string_view body, JsonReading reading, const Schema<R, E>& schema) {
  const auto reader = readBody<RecordReader<R, E>>(body, reading, schema, false);
  if (!reader) return R{};
  return reader->take();
}

// An answer read as a plain object: members by exact key, the last of equal
// keys winning; values other than strings kept as compact JSON text.
class ObjectReader final : public JsonEvents {
 public:
  std::optional<std::map<std::string, JsonMember>> take() {
    if (at_ != At::Done) return std::nullopt;
    return std::move(members_);
  }

  void key(std::string& key) override {
    if (at_ != At::Top) return;
    if (depth_ == 0) {
      key_ = std::move(key);
      return;
    }
    separate();
    appendJsonString(text_, key);
    text_ += ':';
    afterKey_ = true;
  }

  void null() override { scalar(JsonMember::Type::Null, "null"); }
  void boolean(bool value) override { scalar(JsonMember::Type::Bool, value ? "true" : "false"); }
  void number(const JsonNumber& value) override {
    // A number beyond float64 reads as null.
    if (value.finite) {
      scalar(JsonMember::Type::Number, value.text);
    } else {
      scalar(JsonMember::Type::Null, "null");
    }
  }

  void string(std::string& value) override {
    if (at_ == At::Start) at_ = At::NotObject;
    if (at_ != At::Top) return;
    if (depth_ == 0) {
      members_[key_] = JsonMember{JsonMember::Type::String, std::move(value)};
      return;
    }
    separate();
    appendJsonString(text_, value);
  }

  void beginObject() override { begin(JsonMember::Type::Object, '{'); }
  void endObject() override {
    if (at_ == At::Top && depth_ == 0) {
      at_ = At::Done;
      return;
    }
    end('}');
  }
  void beginArray() override { begin(JsonMember::Type::Array, '['); }
  void endArray() override { end(']'); }

 private:
  enum class At { Start, Top, Done, NotObject };

  void scalar(JsonMember::Type type, std::string_view text) {
    if (at_ == At::Start) at_ = At::NotObject;
    if (at_ != At::Top) return;
    if (depth_ == 0) {
      members_[key_] = JsonMember{type, std::string(text)};
      return;
    }
    separate();
    text_ += text;
  }

  void begin(JsonMember::Type type, char open) {
    if (at_ == At::Start) {
      at_ = open == '{' ? At::Top : At::NotObject;
      return;
    }
    if (at_ != At::Top) return;
    if (depth_ == 0) {
      text_.clear();
      type_ = type;
    } else {
      separate();
    }
    text_ += open;
    first_.push_back(1);
    ++depth_;
  }

  void end(char close) {
    if (at_ != At::Top || depth_ == 0) return;
    text_ += close;
    first_.pop_back();
    if (--depth_ == 0) members_[key_] = JsonMember{type_, std::move(text_)};
  }

  // The comma before a value or key inside a captured container.
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!first_.back()) text_ += ',';
    first_.back() = 0;
  }

  At at_ = At::Start;
  std::map<std::string, JsonMember> members_;
  std::string key_;
  // The member value being captured as text, and its nesting.
  size_t depth_ = 0;
  JsonMember::Type type_ = JsonMember::Type::Null;
  std::string text_;
  std::vector<char> first_;  // per open value: no member or element yet
  bool afterKey_ = false;
};

}  // namespace

Job decodeJob(std::string_view body, JsonReading reading) {
  return decodeRecord(body, reading, kJobSchema);
}

AccessResponse decodeAccessResponse(std::string_view body, JsonReading reading) {
  return decodeRecord(body, reading, kAccessSchema);
}

JobListResponse decodeJobList(std::string_view body, JsonReading reading) {
  return decodeRecord(body, reading, kJobListSchema);
}

std::vector<JobSummary> decodeJobSummaries(std::string_view body, JsonReading reading) {
  return decodeRecord(body, reading, kJobSummarySchema).Jobs;
}

LogsResponse decodeLogs(std::string_view body, JsonReading reading) {
  return decodeRecord(body, reading, kLogsSchema);
}

CronListResponse decodeCronList(std::string_view body, JsonReading reading) {
  return decodeRecord(body, reading, kCronListSchema);
}

base::Result<FileUploadResponse> decodeFileUpload(std::string_view body, JsonReading reading) {
  const auto reader = readBody<RecordReader<FileUploadResponse, NoElement>>(
      body, reading, kFileUploadSchema, true);
  if (!reader) {
    std::string message = jsonSyntaxError(body);
    return base::fail(message.empty() ? "invalid JSON" : message);
  }
  if (!reader->error().empty()) return base::fail(reader->error());
  return reader->take();
}

std::optional<std::map<std::string, JsonMember>> decodeObject(std::string_view body,
                                                              JsonReading reading) {
  const auto reader = readBody<ObjectReader>(body, reading);
  if (!reader) return std::nullopt;
  return reader->take();
}

}  // namespace api

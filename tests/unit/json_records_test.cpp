/*
 * Tests the typed decoders built on the JSON readers: job, job list, job summaries, logs, cron
 * list, access response, file upload and plain object. Most are lenient. A body that is not one
 * valid JSON object gives the zero record, and a null or wrong-typed member leaves its field as it
 * was while other members still decode. decodeFileUpload instead returns an error carrying the
 * service's message, and decodeObject returns no value for non-objects. The job and logs tables
 * also decode each body with JsonReading::generalOnly and require the same result.
 */
#include "api/records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

namespace api {

// Readable failure output for the records compared below.
void PrintTo(const Job& job, std::ostream* out) {
  *out << "Job{request_id=" << job.RequestID << " status=" << job.Status
       << " workspace_id=" << job.WorkspaceID << " exit_code=" << job.ExitCode
       << " stdout=" << job.Stdout << " stderr=" << job.Stderr << " created_at=" << job.CreatedAt
       << " ssh_host=" << job.SSHHost << " ssh_port=" << job.SSHPort
       << " subdomain=" << job.Subdomain << " url=" << job.URL << " persistent=" << job.Persistent
       << " sleeping=" << job.Sleeping << "}";
}

// gtest finds these PrintTo overloads by argument-dependent lookup, which is why they sit in
// namespace api next to the records.
void PrintTo(const LogEntry& entry, std::ostream* out) {
  *out << "LogEntry{timestamp=" << entry.Timestamp << " level=" << entry.Level
       << " message=" << entry.Message << " source=" << entry.Source << "}";
}

}  // namespace api

namespace {

using api::Job;
using api::LogEntry;

// --- Job: the job-status answer. ---

Job fullJob() {
  // Gives every Job field a non-zero value matching kFullJobBody, so EveryField fails if any
  // single field is not read.
  Job job;
  job.RequestID = "req-1";
  job.Status = "completed";
  job.WorkspaceID = "ws-1";
  job.ExitCode = 3;
  job.Stdout = "out\n";
  job.Stderr = "err\n";
  job.CreatedAt = "2024-05-01T10:00:00Z";
  job.SSHHost = "ssh.example.com";
  job.SSHPort = 2222;
  job.Subdomain = "abc";
  job.URL = "https://abc.example.com";
  job.Persistent = true;
  job.Sleeping = true;
  return job;
}

// Must stay in step with fullJob. The keys are exact lower-case spellings, so this body tests
// plain matching rather than folding.
const char* const kFullJobBody =
    R"({"request_id":"req-1","status":"completed","workspace_id":"ws-1","exit_code":3,)"
    R"("stdout":"out\n","stderr":"err\n","created_at":"2024-05-01T10:00:00Z",)"
    R"("ssh_host":"ssh.example.com","ssh_port":2222,"subdomain":"abc",)"
    R"("url":"https://abc.example.com","persistent":true,"sleeping":true})";

// Starts from a zero Job and applies one change, so each row names only the fields it expects set
// and every other field must stay zero.
Job jobWith(void (*change)(Job&)) {
  Job job;
  change(job);
  return job;
}

struct JobCase {
  const char* name;
  std::string body;
  Job expected;
};

void PrintTo(const JobCase& row, std::ostream* out) { *out << row.name; }

class JsonJobDecodeTest : public ::testing::TestWithParam<JobCase> {};

// Uses decodeJob's default reading path.
TEST_P(JsonJobDecodeTest, DecodesLikeTheService) {
  EXPECT_EQ(api::decodeJob(GetParam().body), GetParam().expected);
}

// The general reader alone, which the quick one defers to, decodes the same.
TEST_P(JsonJobDecodeTest, GeneralReaderAloneDecodesTheSame) {
  EXPECT_EQ(api::decodeJob(GetParam().body, api::JsonReading::generalOnly), GetParam().expected);
}

// Whitespace-only, byte-order-mark, trailing-NUL and over-deep bodies all give Job{};
// NulAfterObject builds its string with a length so the NUL is kept. Exact spelling has no
// priority: in ExactThenFolded and FoldedThenExact, whichever matching key comes last wins. A
// later null or wrong type leaves an earlier value in place. Integer fields take only plain digit
// text within signed 64 bits, so 3.0, 1e2 and 9223372036854775808 leave zero. The escaped key in
// LongSAndKelvinSign shows escapes are decoded before keys are folded.
INSTANTIATE_TEST_SUITE_P(
    JsonBodies, JsonJobDecodeTest,
    ::testing::Values(
        JobCase{"EveryField", kFullJobBody, fullJob()},
        JobCase{"ExitCodeAsText", R"({"status":"running","exit_code":"3"})",
                jobWith([](Job& j) { j.Status = "running"; })},
        JobCase{"HtmlErrorPage", "<html><body><h1>404 Not Found</h1></body></html>", Job{}},
        JobCase{"EmptyBody", "", Job{}},
        JobCase{"TrailingGarbage", R"({"status":"running"} x)", Job{}},
        JobCase{"SecondValue", R"({"status":"running"}{"status":"error"})", Job{}},
        JobCase{"TruncatedBody", R"({"status":"running","exit_code":)", Job{}},
        JobCase{"TopLevelArray", R"([{"status":"running"}])", Job{}},
        JobCase{"TopLevelString", R"("running")", Job{}},
        JobCase{"TopLevelNull", "null", Job{}},
        JobCase{"ByteOrderMark", "\xEF\xBB\xBF{\"status\":\"running\"}", Job{}},
        JobCase{"NulAfterObject", std::string("{\"status\":\"running\"}\0", 21), Job{}},
        JobCase{"TooDeepUnknownMember",
                R"({"status":"running","x":)" + std::string(10001, '[') + std::string(10001, ']') + "}",
                Job{}},
        JobCase{"WhitespaceAround", " \r\n\t{ \"status\" : \"running\" ,\n\"exit_code\" : 1 }\n",
                jobWith([](Job& j) { j.Status = "running"; j.ExitCode = 1; })},
        JobCase{"KeysWithoutCase", R"({"STATUS":"running","Exit_Code":7,"PERSISTENT":true})",
                jobWith([](Job& j) { j.Status = "running"; j.ExitCode = 7; j.Persistent = true; })},
        JobCase{"ExactThenFolded", R"({"status":"a","STATUS":"b"})",
                jobWith([](Job& j) { j.Status = "b"; })},
        JobCase{"FoldedThenExact", R"({"STATUS":"b","status":"a"})",
                jobWith([](Job& j) { j.Status = "a"; })},
        JobCase{"RepeatedKeyLastWins", R"({"exit_code":1,"exit_code":2})",
                jobWith([](Job& j) { j.ExitCode = 2; })},
        JobCase{"LongSAndKelvinSign", "{\"\xC5\xBFtatus\":\"running\",\"wor\\u212aspace_id\":\"ws\"}",
                jobWith([](Job& j) { j.Status = "running"; j.WorkspaceID = "ws"; })},
        JobCase{"EscapedKey", R"({"st\u0061tus":"running"})",
                jobWith([](Job& j) { j.Status = "running"; })},
        JobCase{"UnknownMembersIgnored",
                R"({"extra":{"status":"x","exit_code":9},"list":[{"status":"y"},1,null],)"
                R"("status":"running","more":null})",
                jobWith([](Job& j) { j.Status = "running"; })},
        JobCase{"NullsLeaveZero", R"({"status":null,"exit_code":null,"persistent":null,"url":"u"})",
                jobWith([](Job& j) { j.URL = "u"; })},
        JobCase{"NullAfterValueLeavesIt", R"({"status":"running","status":null})",
                jobWith([](Job& j) { j.Status = "running"; })},
        JobCase{"WrongTypeAfterValueLeavesIt", R"({"exit_code":3,"exit_code":"4"})",
                jobWith([](Job& j) { j.ExitCode = 3; })},
        JobCase{"WrongTypesLeaveOnlyTheirField",
                R"({"status":5,"exit_code":"3","persistent":"true","sleeping":1,"stdout":true,)"
                R"("url":{"a":1},"subdomain":["x"],"ssh_port":3.0,"stderr":false,"request_id":"id-1"})",
                jobWith([](Job& j) { j.RequestID = "id-1"; })},
        JobCase{"IntegerWithFraction", R"({"exit_code":3.0,"status":"s"})",
                jobWith([](Job& j) { j.Status = "s"; })},
        JobCase{"IntegerWithExponent", R"({"exit_code":1e2,"status":"s"})",
                jobWith([](Job& j) { j.Status = "s"; })},
        JobCase{"IntegerMax", R"({"exit_code":9223372036854775807})",
                jobWith([](Job& j) { j.ExitCode = std::numeric_limits<std::int64_t>::max(); })},
        JobCase{"IntegerAboveMax", R"({"exit_code":9223372036854775808,"status":"s"})",
                jobWith([](Job& j) { j.Status = "s"; })},
        JobCase{"IntegerMin", R"({"ssh_port":-9223372036854775808})",
                jobWith([](Job& j) { j.SSHPort = std::numeric_limits<std::int64_t>::min(); })},
        JobCase{"IntegerBelowMin", R"({"ssh_port":-9223372036854775809,"status":"s"})",
                jobWith([](Job& j) { j.Status = "s"; })},
        JobCase{"NegativeInteger", R"({"exit_code":-1})", jobWith([](Job& j) { j.ExitCode = -1; })},
        JobCase{"NumberBeyondFloat64", R"({"exit_code":1e400,"ignored":-1e999,"status":"s"})",
                jobWith([](Job& j) { j.Status = "s"; })},
        JobCase{"BooleanFalse", R"({"persistent":false,"sleeping":true})",
                jobWith([](Job& j) { j.Sleeping = true; })},
        JobCase{"InvalidUtf8InOutput",
                "{\"stdout\":\"line 1\\nbad \xFF\xFE here\\nline 3\",\"status\":\"completed\"}",
                jobWith([](Job& j) {
                  // The two invalid bytes become two replacement characters, and the escaped
                  // newlines around them decode as usual.
                  j.Stdout = "line 1\nbad \xEF\xBF\xBD\xEF\xBF\xBD here\nline 3";
                  j.Status = "completed";
                })},
        JobCase{"LoneSurrogateInOutput", R"({"stderr":"a\ud800b","exit_code":2})",
                jobWith([](Job& j) { j.Stderr = "a\xEF\xBF\xBD" "b"; j.ExitCode = 2; })},
        JobCase{"SurrogatePairInOutput", R"({"stdout":"\ud83d\ude00"})",
                jobWith([](Job& j) { j.Stdout = "\xF0\x9F\x98\x80"; })}),
    [](const auto& row) { return std::string(row.param.name); });

// --- Logs: the job-logs answer. ---

TEST(JsonLogsDecodeTest, EntriesInOrder) {
  // The LogEntry aggregate order is timestamp, level, message, source, as PrintTo lists them. The
  // body's key order differs and does not matter.
  const auto logs = api::decodeLogs(
      R"({"logs":[{"timestamp":"t1","level":"info","message":"hello","source":"stdout"},)"
      R"({"timestamp":"t2","level":"error","message":"oops","source":"stderr"}]})");
  ASSERT_EQ(logs.Logs.size(), 2u);
  EXPECT_EQ(logs.Logs[0], (LogEntry{"t1", "info", "hello", "stdout"}));
  EXPECT_EQ(logs.Logs[1], (LogEntry{"t2", "error", "oops", "stderr"}));
}

TEST(JsonLogsDecodeTest, ManyEntries) {
  // 20000 entries check that the whole list is read. The sampled indices cover both ends and the
  // middle, and alternating sources would expose an entry shifted by one.
  constexpr int kCount = 20000;
  std::string body = R"({"logs":[)";
  for (int i = 0; i < kCount; ++i) {
    if (i > 0) body += ',';
    body += R"({"timestamp":"2024-01-01T00:00:00Z","level":"info","message":"line )" +
            std::to_string(i) + R"(","source":")" + (i % 2 == 0 ? "stdout" : "stderr") + "\"}";
  }
  body += "]}";
  const auto logs = api::decodeLogs(body);
  ASSERT_EQ(logs.Logs.size(), static_cast<size_t>(kCount));
  for (int i : {0, 1, 9999, kCount - 1}) {
    EXPECT_EQ(logs.Logs[static_cast<size_t>(i)].Message, "line " + std::to_string(i));
    EXPECT_EQ(logs.Logs[static_cast<size_t>(i)].Source, i % 2 == 0 ? "stdout" : "stderr");
  }
}

// One invalid lead byte replaces only itself. Neighbouring text, the entries before and after it,
// and the last source are unchanged.
TEST(JsonLogsDecodeTest, InvalidUtf8KeepsTheRestOfTheLog) {
  const auto logs = api::decodeLogs(
      "{\"logs\":[{\"message\":\"before\",\"source\":\"stdout\"},"
      "{\"message\":\"bad \xC3 byte\",\"source\":\"stdout\"},"
      "{\"message\":\"after\",\"source\":\"stderr\"}]}");
  ASSERT_EQ(logs.Logs.size(), 3u);
  EXPECT_EQ(logs.Logs[0].Message, "before");
  EXPECT_EQ(logs.Logs[1].Message, "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(logs.Logs[2].Message, "after");
  EXPECT_EQ(logs.Logs[2].Source, "stderr");
}

// Every array element takes a slot. Elements that are not objects, including a nested array
// holding an object, stay zero, so indices match the body's array.
TEST(JsonLogsDecodeTest, ElementsOfTheWrongTypeStayZero) {
  const auto logs = api::decodeLogs(
      R"({"logs":[{"message":"a"},"x",null,5,true,[{"message":"nested"}],{"message":"b"}]})");
  ASSERT_EQ(logs.Logs.size(), 7u);
  EXPECT_EQ(logs.Logs[0].Message, "a");
  for (size_t i = 1; i <= 5; ++i) EXPECT_EQ(logs.Logs[i], LogEntry{}) << i;
  EXPECT_EQ(logs.Logs[6].Message, "b");
}

struct LogsCase {
  const char* name;
  std::string body;
  std::vector<LogEntry> expected;
};

void PrintTo(const LogsCase& row, std::ostream* out) { *out << row.name; }

class JsonLogsListTest : public ::testing::TestWithParam<LogsCase> {};

// Both reading paths must produce the same list.
TEST_P(JsonLogsListTest, ListFollowsTheServiceDecoder) {
  EXPECT_EQ(api::decodeLogs(GetParam().body).Logs, GetParam().expected);
  EXPECT_EQ(api::decodeLogs(GetParam().body, api::JsonReading::generalOnly).Logs,
            GetParam().expected);
}

// A logs member that is not an array, or a body that is not valid JSON, gives an empty list.
// ShortenedListKeepsItsStore traces reuse: the second list shrinks to one element {level x,
// message a}, and the third list's two empty objects bring back element 1 with message b. null or
// [] discards the store, so later elements start at zero.
INSTANTIATE_TEST_SUITE_P(
    JsonBodies, JsonLogsListTest,
    ::testing::Values(
        LogsCase{"Null", R"({"logs":null})", {}},
        LogsCase{"Empty", R"({"logs":[]})", {}},
        LogsCase{"Object", R"({"logs":{"message":"a"}})", {}},
        LogsCase{"Text", R"({"logs":"a"})", {}},
        LogsCase{"KeyWithoutCase", R"({"Logs":[{"MESSAGE":"a","Source":"stdout"}]})",
                 {LogEntry{"", "", "a", "stdout"}}},
        LogsCase{"NotJson", R"({"logs":[{"message":"a"}])", {}},
        // A repeated list is decoded into the elements already read, as a Go
        // slice is: members it lacks keep their earlier values.
        LogsCase{"RepeatedListRefillsElements",
                 R"({"logs":[{"message":"a","source":"stdout"},{"message":"b"}],)"
                 R"("logs":[{"level":"info"}]})",
                 {LogEntry{"", "info", "a", "stdout"}}},
        LogsCase{"ShortenedListKeepsItsStore",
                 R"({"logs":[{"message":"a"},{"message":"b"}],"logs":[{"level":"x"}],"logs":[{},{}]})",
                 {LogEntry{"", "x", "a", ""}, LogEntry{"", "", "b", ""}}},
        LogsCase{"NullDropsTheStore", R"({"logs":[{"message":"a"}],"logs":null,"logs":[{}]})",
                 {LogEntry{}}},
        LogsCase{"EmptyListDropsTheStore", R"({"logs":[{"message":"a"}],"logs":[],"logs":[{}]})",
                 {LogEntry{}}},
        LogsCase{"WrongTypeKeepsTheList", R"({"logs":[{"message":"a"}],"logs":5})",
                 {LogEntry{"", "", "a", ""}}}),
    [](const auto& row) { return std::string(row.param.name); });

// --- Job lists, cron lists, access and file upload answers. ---

TEST(JsonJobListDecodeTest, ReadsEveryJob) {
  // The second job's exit_code is text, so only its status is set; list elements follow
  // decodeJob's rules, and total is not checked.
  const auto list = api::decodeJobList(std::string(R"({"jobs":[)") + kFullJobBody +
                                       R"(,{"status":"running","exit_code":"x"}],"total":2})");
  ASSERT_EQ(list.Jobs.size(), 2u);
  EXPECT_EQ(list.Jobs[0], fullJob());
  EXPECT_EQ(list.Jobs[1], jobWith([](Job& j) { j.Status = "running"; }));
}

// Summaries take only request_id, status and workspace_id. A string element still gives an empty
// summary in its slot, a folded key matches, and a numeric workspace_id stays empty. A non-JSON
// body or a null list gives none.
TEST(JsonJobListDecodeTest, SummariesReadThreeFields) {
  const auto jobs = api::decodeJobSummaries(
      std::string(R"({"jobs":[)") + kFullJobBody +
      R"(,"not a job",{"REQUEST_ID":"req-2","status":"running","workspace_id":7}]})");
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0], (api::JobSummary{"req-1", "completed", "ws-1"}));
  EXPECT_EQ(jobs[1], api::JobSummary{});
  EXPECT_EQ(jobs[2], (api::JobSummary{"req-2", "running", ""}));
  EXPECT_TRUE(api::decodeJobSummaries("<html>").empty());
  EXPECT_TRUE(api::decodeJobSummaries(R"({"jobs":null})").empty());
}

// The CronJob aggregate order is id, name, cron_expression, enabled, workspace_id, run_count,
// last_run_at, next_run_at, last_status.
TEST(JsonCronListDecodeTest, ReadsEveryField) {
  const auto list = api::decodeCronList(
      R"({"cron_jobs":[{"id":"c1","name":"nightly","cron_expression":"0 2 * * *","enabled":true,)"
      R"("workspace_id":"ws","run_count":12,"last_run_at":"t1","next_run_at":"t2","last_status":"ok"},)"
      R"({"id":"c2","enabled":"yes","run_count":1.5}]})");
  ASSERT_EQ(list.CronJobs.size(), 2u);
  EXPECT_EQ(list.CronJobs[0],
            (api::CronJob{"c1", "nightly", "0 2 * * *", true, "ws", 12, "t1", "t2", "ok"}));
  // In the second entry, enabled as text and run_count as 1.5 are wrong types, so only ID is set.
  api::CronJob second;
  second.ID = "c2";
  EXPECT_EQ(list.CronJobs[1], second);
}

TEST(JsonAccessDecodeTest, ReadsEveryField) {
  const auto access = api::decodeAccessResponse(
      R"({"success":true,"message":"ok","ipv6_address":"2001:db8::1","port":8080,)"
      R"("ssh_host":"proxy.example.com","ssh_port":2222,"ssh_private_key":"-----BEGIN KEY-----\nabc\n",)"
      R"("access_type":"url"})");
  // The expected fields are listed in the same order as the body's members, so the two can be read
  // side by side.
  EXPECT_EQ(access, (api::AccessResponse{true, "ok", "2001:db8::1", 8080, "proxy.example.com", 2222,
                                         "-----BEGIN KEY-----\nabc\n", "url"}));
}

// port and success given as text keep their zero values, while ssh_host, a string, is still set.
TEST(JsonAccessDecodeTest, PortAsTextStaysZero) {
  const auto access = api::decodeAccessResponse(R"({"port":"8080","ssh_host":"h","success":"true"})");
  EXPECT_EQ(access.Port, 0);
  EXPECT_EQ(access.SSHHost, "h");
  EXPECT_FALSE(access.Success);
}

struct UploadCase {
  const char* name;
  std::string body;
  std::string fileID;  // when it succeeds
  std::string error;   // empty: succeeds
};

void PrintTo(const UploadCase& row, std::ostream* out) { *out << row.name; }

class JsonFileUploadTest : public ::testing::TestWithParam<UploadCase> {};

TEST_P(JsonFileUploadTest, StrictDecoding) {
  // The result holds either the record or an error, and the row's error text decides which is
  // required.
  const auto result = api::decodeFileUpload(GetParam().body);
  if (GetParam().error.empty()) {
    // Streams the error message into the failure output, so an unexpected error shows why.
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->FileID, GetParam().fileID);
  } else {
    // Streams the decoded file id into the failure output when the body unexpectedly succeeds.
    ASSERT_FALSE(result.has_value()) << result->FileID;
    EXPECT_EQ(result.error().message(), GetParam().error);
  }
}

// Only file_id is strict. A wrong-typed unknown member, a null file_id and a top-level null all
// succeed, the last with an empty id. Any non-string file_id fails, even when a valid string
// follows (WrongTypeThenRight), and so does a top-level array or string. The message names the
// lower-case field even when the body wrote File_Id.
INSTANTIATE_TEST_SUITE_P(
    JsonBodies, JsonFileUploadTest,
    ::testing::Values(
        UploadCase{"FileId", R"({"file_id":"f-1","size":10})", "f-1", ""},
        UploadCase{"EmptyObject", "{}", "", ""},
        UploadCase{"NullFileId", R"({"file_id":null})", "", ""},
        UploadCase{"TopLevelNull", "null", "", ""},
        UploadCase{"KeyWithoutCase", R"({"FILE_ID":"f-2"})", "f-2", ""},
        UploadCase{"WrongTypeInUnknownMember", R"({"size":"big","file_id":"f-3"})", "f-3", ""},
        UploadCase{"InvalidUtf8", "{\"file_id\":\"f\xFF\"}", "f\xEF\xBF\xBD", ""},
        UploadCase{"NumberFileId", R"({"file_id":5})", "",
                   "json: cannot unmarshal number into Go struct field FileUploadResponse.file_id of type string"},
        UploadCase{"BoolFileId", R"({"file_id":true})", "",
                   "json: cannot unmarshal bool into Go struct field FileUploadResponse.file_id of type string"},
        UploadCase{"ObjectFileId", R"({"file_id":{"id":"f"}})", "",
                   "json: cannot unmarshal object into Go struct field FileUploadResponse.file_id of type string"},
        UploadCase{"ArrayFileId", R"({"File_Id":["f"]})", "",
                   "json: cannot unmarshal array into Go struct field FileUploadResponse.file_id of type string"},
        UploadCase{"WrongTypeThenRight", R"({"file_id":1e400,"file_id":"f"})", "",
                   "json: cannot unmarshal number into Go struct field FileUploadResponse.file_id of type string"},
        UploadCase{"TopLevelArray", R"(["f"])", "",
                   "json: cannot unmarshal array into Go value of type api.FileUploadResponse"},
        UploadCase{"TopLevelString", R"("f")", "",
                   "json: cannot unmarshal string into Go value of type api.FileUploadResponse"},
        UploadCase{"EmptyBody", "", "", "unexpected end of JSON input"},
        UploadCase{"Html", "<html>413 Request Entity Too Large</html>", "",
                   "invalid character '<' looking for beginning of value"},
        UploadCase{"TrailingGarbage", R"({"file_id":"f"}x)", "",
                   "invalid character 'x' after top-level value"}),
    [](const auto& row) { return std::string(row.param.name); });

// --- Plain objects: the create-job and create-cron answers. ---

using Member = api::JsonMember;
using Type = api::JsonMember::Type;

TEST(JsonObjectDecodeTest, MembersByExactKey) {
  // Keys are kept exactly as written, so request_id and REQUEST_ID are separate members, three in
  // all.
  const auto object = api::decodeObject(R"({"request_id":"r-1","REQUEST_ID":"r-2","status":"queued"})");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->at("request_id"), (Member{Type::String, "r-1"}));
  EXPECT_EQ(object->at("REQUEST_ID"), (Member{Type::String, "r-2"}));
  EXPECT_EQ(object->size(), 3u);
}

TEST(JsonObjectDecodeTest, ValuesOtherThanTextKeepTheirJsonText) {
  const auto object = api::decodeObject(
      R"({"price":1.50,"big":1e3,"count":42,"neg":-0,"huge":1e400,"yes":true,"no":false,)"
      R"("none":null,"nested":{ "b" : [1, "x<", {}, 2e999] , "a":null },"empty":[],)"
      R"("next_run_at":"2024-06-01T02:00:00Z"})");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->at("price"), (Member{Type::Number, "1.50"}));
  EXPECT_EQ(object->at("big"), (Member{Type::Number, "1e3"}));
  EXPECT_EQ(object->at("count"), (Member{Type::Number, "42"}));
  EXPECT_EQ(object->at("neg"), (Member{Type::Number, "-0"}));
  EXPECT_EQ(object->at("huge"), (Member{Type::Null, "null"}));
  EXPECT_EQ(object->at("yes"), (Member{Type::Bool, "true"}));
  EXPECT_EQ(object->at("no"), (Member{Type::Bool, "false"}));
  EXPECT_EQ(object->at("none"), (Member{Type::Null, "null"}));
  EXPECT_EQ(object->at("nested"), (Member{Type::Object, R"({"b":[1,"x\u003c",{},null],"a":null})"}));
  EXPECT_EQ(object->at("empty"), (Member{Type::Array, "[]"}));
  EXPECT_EQ(object->at("next_run_at"), (Member{Type::String, "2024-06-01T02:00:00Z"}));
}

TEST(JsonObjectDecodeTest, LastOfRepeatedKeysWins) {
  // The last repeat wins even when it is null.
  const auto object = api::decodeObject(R"({"id":"a","id":"b","x":"s","x":null})");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->at("id"), (Member{Type::String, "b"}));
  EXPECT_EQ(object->at("x"), (Member{Type::Null, "null"}));
}

TEST(JsonObjectDecodeTest, TextIsDecoded) {
  const auto object = api::decodeObject("{\"id\":\"a\\u0026b\xFF\\ud800\"}");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->at("id").text, "a&b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(JsonObjectDecodeTest, RepairLateInTheBodyLeavesNoTraceOfAFirstAttempt) {
  // The quick reader gives up only at the bad byte, after the members before it.
  const auto object = api::decodeObject("{\"n\":{\"a\":[1,\"x\"]},\"id\":\"r\",\"s\":\"\xFF\"}");
  ASSERT_TRUE(object.has_value());
  // Exactly three members, with the nested value as written, shows that nothing from a partial
  // first pass is duplicated or left behind.
  EXPECT_EQ(object->size(), 3u);
  EXPECT_EQ(object->at("n"), (Member{Type::Object, R"({"a":[1,"x"]})"}));
  EXPECT_EQ(object->at("id"), (Member{Type::String, "r"}));
  EXPECT_EQ(object->at("s"), (Member{Type::String, "\xEF\xBF\xBD"}));
}

TEST(JsonObjectDecodeTest, EmptyObjectHasNoMembers) {
  // Whitespace around an empty object is allowed and gives an empty map, not a missing value.
  const auto object = api::decodeObject(" {} ");
  ASSERT_TRUE(object.has_value());
  EXPECT_TRUE(object->empty());
}

class JsonObjectRejectTest : public ::testing::TestWithParam<std::string> {};

// Any body that is not one valid JSON object gives no value: empty, HTML, arrays, scalars, null,
// trailing text and an unclosed object.
TEST_P(JsonObjectRejectTest, NotAnObject) { EXPECT_FALSE(api::decodeObject(GetParam()).has_value()); }

INSTANTIATE_TEST_SUITE_P(JsonBodies, JsonObjectRejectTest,
                         ::testing::Values("", "<html></html>", "[]", R"(["request_id"])", R"("r-1")",
                                           "1", "null", "true", R"({"request_id":"r"} x)",
                                           R"({"request_id":"r")"));

}  // namespace

// The service's answers to bad requests: every one is a 4xx with a JSON
// error body, and nothing is written outside the state folder.

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "local/cron/scheduler.hpp"
#include "local/http/api_server.hpp"
#include "local/run/job_engine.hpp"
#include "local/store/state_folder.hpp"
#include "local/store/store.hpp"

namespace fs = std::filesystem;

namespace local {
namespace {

constexpr char kToken[] = "test-token-0123456789";
constexpr std::int64_t kUploadLimit = 1024;

// Passes everything on to the engine, but holds each submit until opened.
class GatedRunner final : public JobRunner {
 public:
  explicit GatedRunner(JobRunner& engine) : engine_(engine) {}

  base::Result<std::string> submit(const JobRequest& request) override {
    {
      std::unique_lock lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --waiting_;
    }
    return engine_.submit(request);
  }
  bool running(const std::string& jobId) override { return engine_.running(jobId); }
  bool listensOn(const std::string& jobId, int port) override {
    return engine_.listensOn(jobId, port);
  }
  base::Result<SshGrant> grantSsh(const std::string& jobId) override {
    return engine_.grantSsh(jobId);
  }
  void note(const std::string& jobId, const std::string& message) override {
    engine_.note(jobId, message);
  }
  std::string unfinishedJobOfCron(const std::string& cronId) override {
    return engine_.unfinishedJobOfCron(cronId);
  }

  // True once a submit waits at the gate, false after `timeout`.
  bool awaitSubmit(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  JobRunner& engine_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// One service in this process on a free port, over a temporary parent folder
// that holds nothing but the state folder.
class ApiInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-local-api-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    parent_ = pattern;
    auto folder = StateFolder::prepare(parent_ / "state");
    ASSERT_TRUE(folder) << folder.error().message();
    folder_ = std::make_unique<StateFolder>(*folder);
    auto store = Store::open(folder_->database());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    engine_ = std::make_unique<JobEngine>(*store_, *folder_, clock_, nullptr, "not in tests",
                                          EngineOptions{});
    ASSERT_TRUE(engine_->start());
    gate_ = std::make_unique<GatedRunner>(*engine_);
    if (!gated()) gate_->open();
    scheduler_ = std::make_unique<Scheduler>(*store_, *engine_, clock_);
    state_ = std::make_unique<StoreState>(*store_, *folder_);
    jobs_ = std::make_unique<JobService>(*state_, *gate_, clock_);
    crons_ = std::make_unique<CronService>(*state_, clock_, [this] { scheduler_->wake(); });
    ServerOptions options;
    options.token = kToken;
    options.maxUploadBytes = kUploadLimit;
    options.threads = serverThreads();
    server_ =
        std::make_unique<ApiServer>(*jobs_, *crons_, *state_, *gate_, *folder_, clock_, options);
    auto port = server_->bind();
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    thread_ = std::thread([this] { (void)server_->serve(); });
  }

  virtual bool gated() const { return false; }
  virtual unsigned serverThreads() const { return 0; }

  void TearDown() override {
    if (gate_) gate_->open();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    crons_.reset();
    jobs_.reset();
    state_.reset();
    scheduler_.reset();
    gate_.reset();
    engine_.reset();
    store_.reset();
    std::error_code ignored;
    fs::remove_all(parent_, ignored);
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_url_encode(false);
    return c;
  }

  httplib::Headers auth() const { return {{"Authorization", std::string("Bearer ") + kToken}}; }

  // The id of a job that has ended.
  std::string finishedJob() {
    auto c = client();
    auto created = c.Post("/api/v1/vorn-jobs", auth(), R"({"script":"true"})", "application/json");
    EXPECT_TRUE(created && created->status == 202);
    const std::string body = created ? created->body : "";
    const std::string id = body.substr(body.find("\"request_id\":\"") + 14, 36);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto status = c.Get(("/api/v1/vorn-jobs/" + id + "/status").c_str(), auth());
      if (status && status->body.find("\"status\":\"completed\"") != std::string::npos) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "job " << id << " did not complete: "
                      << (status ? status->body : httplib::to_string(status.error()));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return id;
  }

  fs::path parent_;
  ServiceClock clock_;
  std::unique_ptr<StateFolder> folder_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<JobEngine> engine_;
  std::unique_ptr<GatedRunner> gate_;
  std::unique_ptr<Scheduler> scheduler_;
  std::unique_ptr<StoreState> state_;
  std::unique_ptr<JobService> jobs_;
  std::unique_ptr<CronService> crons_;
  std::unique_ptr<ApiServer> server_;
  std::thread thread_;
  int port_ = 0;
};

struct BadRequest {
  const char* method;
  std::string path;
  std::string body;
  int status;
  std::string error;
};

httplib::Result send(httplib::Client& c, const BadRequest& row, const httplib::Headers& headers) {
  const std::string method = row.method;
  if (method == "GET") return c.Get(row.path.c_str(), headers);
  if (method == "DELETE") return c.Delete(row.path.c_str(), headers);
  if (method == "PATCH") return c.Patch(row.path.c_str(), headers, row.body, "application/json");
  if (method == "PUT") return c.Put(row.path.c_str(), headers, row.body, "application/json");
  return c.Post(row.path.c_str(), headers, row.body, "application/json");
}

TEST_F(ApiInputTest, BadRequestsGetAJsonErrorAndChangeNothing) {
  const std::string done = finishedJob();
  const std::string jobs = "/api/v1/vorn-jobs";
  const std::string crons = "/api/v1/vorn-cron";
  const BadRequest rows[] = {
      {"POST", jobs, "{\"script\":", 400, "request body is not valid JSON"},
      {"POST", jobs, "", 400, "request body is not valid JSON"},
      {"POST", jobs, "[1]", 400, "request body must be a JSON object"},
      {"POST", jobs, "{}", 400, "script is required"},
      {"POST", jobs, R"({"script":1})", 400, "script must be a string"},
      {"POST", jobs, R"({"script":"x","timeout_seconds":"10"})", 400,
       "timeout_seconds must be an integer"},
      {"POST", jobs, R"({"script":"x","timeout_seconds":1.5})", 400,
       "timeout_seconds must be an integer"},
      {"POST", jobs, R"({"script":"x","timeout_seconds":0})", 400,
       "timeout_seconds must be at least 1"},
      {"POST", jobs, R"({"script":"x","timeout_seconds":18446744073709551615})", 400,
       "timeout_seconds must be an integer"},
      {"POST", jobs, R"({"script":"x","timeout_seconds":2592001})", 400,
       "timeout_seconds must be at most 2592000 (30 days)"},
      {"POST", jobs, R"({"script":"x","timeout_seconds":9300000000})", 400,
       "timeout_seconds must be at most 2592000 (30 days)"},
      {"POST", jobs, R"({"script":"echo a\u0000b"})", 400, "script must not contain NUL bytes"},
      {"POST", jobs, R"({"script":")" + std::string(1048577, 'x') + "\"}", 413,
       "script is larger than 1048576 bytes (1048577)"},
      {"POST", jobs, std::string(65, '[') + std::string(65, ']'), 400,
       "request body is nested deeper than 64 levels"},
      {"POST", jobs, R"({"script":"x","a":)" + std::string(64, '[') + std::string(64, ']') + "}",
       400, "request body is nested deeper than 64 levels"},
      {"POST", crons, R"({"name":"n","cron_expression":"* * * * *","script":"\u0000"})", 400,
       "script must not contain NUL bytes"},
      {"POST", jobs, R"({"script":"x","persistent":"yes"})", 400,
       "persistent must be true or false"},
      {"POST", jobs, R"({"script":"x","file_ids":["a",1]})", 400,
       "file_ids must be a list of strings"},
      {"POST", jobs, R"({"script":"x","file_ids":["no-such-file"]})", 400,
       "unknown file_id \"no-such-file\""},
      {"POST", jobs, R"({"script":"x","type":"docker"})", 400,
       "unsupported job type \"docker\": only \"inline\" jobs run here"},
      {"POST", jobs, R"({"script":"x","workspace_id":"../escape"})", 400,
       "invalid workspace_id \"../escape\": use 1 to 128 letters, digits, '.', '_' or '-', "
       "starting with a letter or digit"},
      {"POST", jobs, R"({"script":"x","workspace_id":"a/b"})", 400,
       "invalid workspace_id \"a/b\": use 1 to 128 letters, digits, '.', '_' or '-', starting "
       "with a letter or digit"},
      {"POST", jobs, R"({"script":"x","base_workspace_id":".."})", 400,
       "invalid base_workspace_id \"..\": use 1 to 128 letters, digits, '.', '_' or '-', "
       "starting with a letter or digit"},
      {"POST", jobs, R"({"script":"x","base_workspace_id":"never-made"})", 404,
       "base workspace \"never-made\" does not exist"},
      {"GET", jobs + "?limit=ten", "", 400, "limit must be an integer"},
      {"GET", jobs + "/no-such-job/status", "", 404, "job \"no-such-job\" not found"},
      {"GET", jobs + "/a%2F..%2F..%3Fx/status", "", 404, "job \"a/../..?x\" not found"},
      {"GET", jobs + "/a%zz/status", "", 400, "malformed escape in the request path"},
      {"GET", jobs + "/no-such-job/logs", "", 404, "job \"no-such-job\" not found"},
      {"POST", jobs + "/no-such-job/access", R"({"port":22})", 404,
       "job \"no-such-job\" not found"},
      {"POST", jobs + "/" + done + "/access", R"({"port":8080})", 409,
       "job \"" + done + "\" is not running (status \"completed\")"},
      {"POST", jobs + "/" + done + "/access", R"({"port":0})", 400,
       "port must be between 1 and 65535"},
      {"POST", jobs + "/" + done + "/access", R"({"port":"80"})", 400, "port must be an integer"},
      {"POST", jobs + "/" + done + "/access", "{}", 400, "port is required"},
      {"PATCH", jobs + "/" + done, R"({"startup_command":5})", 400,
       "startup_command must be a string"},
      {"PATCH", jobs + "/no-such-job", R"({"startup_command":"x"})", 404,
       "job \"no-such-job\" not found"},
      {"DELETE", jobs + "/" + done, "", 405,
       "method DELETE is not allowed on " + jobs + "/" + done},
      {"POST", crons, R"({"name":"n","cron_expression":"* * *","script":"x"})", 400,
       "invalid cron expression \"* * *\": expected 5 fields, got 3"},
      {"POST", crons, R"({"cron_expression":"* * * * *","script":"x"})", 400, "name is required"},
      {"POST", crons,
       R"({"name":"n","cron_expression":"* * * * *","script":"x","workspace_id":"/etc"})", 400,
       "invalid workspace_id \"/etc\": use 1 to 128 letters, digits, '.', '_' or '-', starting "
       "with a letter or digit"},
      {"DELETE", crons + "/no-such-cron", "", 404, "cron job \"no-such-cron\" not found"},
      {"PATCH", crons + "/no-such-cron", R"({"enabled":true})", 404,
       "cron job \"no-such-cron\" not found"},
      {"PATCH", crons + "/no-such-cron", R"({"enabled":"yes"})", 400,
       "enabled must be true or false"},
      {"GET", "/api/v1/vorn-nothing", "", 404, "no such endpoint: GET /api/v1/vorn-nothing"},
      {"PUT", jobs, "{}", 405, "method PUT is not allowed on " + jobs},
  };
  auto c = client();
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path + " " + row.body);
    auto answer = send(c, row, auth());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, row.status);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(answer->body, nlohmann::json({{"error", row.error}}).dump());
  }
  auto list = c.Get("/api/v1/vorn-jobs", auth());
  ASSERT_TRUE(list);
  EXPECT_EQ(nlohmann::json::parse(list->body)["jobs"].size(), 1U) << "only the finished job";
  auto cronList = c.Get("/api/v1/vorn-cron", auth());
  ASSERT_TRUE(cronList);
  EXPECT_EQ(cronList->body, R"({"cron_jobs":[]})");
}

TEST_F(ApiInputTest, EveryApiRequestNeedsTheToken) {
  const httplib::Headers wrong[] = {
      {},
      {{"Authorization", "Bearer"}},
      {{"Authorization", "Bearer "}},
      {{"Authorization", std::string("Bearer\t") + kToken}},
      {{"Authorization", std::string("Bearer") + kToken}},
      {{"Authorization", std::string("Bearer ") + kToken + "x"}},
      {{"Authorization", "Bearer test-token-0123456788"}},
      {{"Authorization", std::string("Basic ") + kToken}},
  };
  auto c = client();
  for (const auto& headers : wrong) {
    SCOPED_TRACE(headers.empty() ? "no header" : headers.begin()->second);
    for (const BadRequest& row :
         {BadRequest{"GET", "/api/v1/vorn-jobs", "", 0, ""},
          BadRequest{"POST", "/api/v1/vorn-jobs", R"({"script":"touch x"})", 0, ""},
          BadRequest{"GET", "/api/v1/vorn-cron", "", 0, ""}}) {
      auto answer = send(c, row, headers);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 401);
      EXPECT_EQ(answer->body, R"({"error":"unauthorized: a valid bearer token is required"})");
    }
  }
  auto list = c.Get("/api/v1/vorn-jobs", auth());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body, R"({"jobs":[]})") << "no refused request made a job";
}

struct BadUpload {
  std::string description;
  httplib::MultipartFormDataItems items;
  int status;
  std::string error;
};

TEST_F(ApiInputTest, BadUploadsAreRefusedAndLeaveNoFile) {
  const BadUpload rows[] = {
      {"a name that climbs out",
       {{"file", "data", "../../escaped", "text/plain"}},
       400,
       "invalid file name \"../../escaped\": it must be one path component"},
      {"an absolute name",
       {{"file", "data", "/tmp/escaped", "text/plain"}},
       400,
       "invalid file name \"/tmp/escaped\": it must be one path component"},
      {"the name ..",
       {{"file", "data", "..", "text/plain"}},
       400,
       "invalid file name \"..\": it must be one path component"},
      {"no part named file",
       {{"upload", "data", "a.txt", "text/plain"}},
       400,
       "the form has no part named \"file\""},
      {"one byte over the limit",
       {{"file", std::string(kUploadLimit + 1, 'x'), "big.bin", "application/octet-stream"}},
       413,
       "file is larger than the upload limit of 1024 bytes"},
      {"far over the limit",
       {{"file", std::string(4 << 20, 'x'), "huge.bin", "application/octet-stream"}},
       413,
       "file is larger than the upload limit of 1024 bytes"},
  };
  auto c = client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.description);
    auto answer = c.Post("/api/v1/vorn-files", auth(), row.items);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, row.status);
    EXPECT_EQ(answer->body, nlohmann::json({{"error", row.error}}).dump());
  }
  auto plain = c.Post("/api/v1/vorn-files", auth(), "data", "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
  EXPECT_EQ(plain->body,
            R"({"error":"upload must be multipart/form-data with a part named \"file\""})");

  EXPECT_TRUE(fs::is_empty(folder_->uploadsFolder()));
  std::vector<std::string> inParent;
  for (const auto& entry : fs::directory_iterator(parent_)) {
    inParent.push_back(entry.path().filename());
  }
  EXPECT_EQ(inParent, std::vector<std::string>{"state"});

  // At the limit exactly the file is taken.
  auto fits = c.Post("/api/v1/vorn-files", auth(),
                     {{"file", std::string(kUploadLimit, 'y'), "fits.bin", "text/plain"}});
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 201);
  const auto id = nlohmann::json::parse(fits->body)["file_id"].get<std::string>();
  EXPECT_EQ(fs::file_size(folder_->uploadedFile(id)), static_cast<std::uintmax_t>(kUploadLimit));
}

// One serving thread, and a job creation that cannot go on: requests that
// only read are answered all the same.
class WaitingWriteTest : public ApiInputTest {
 protected:
  bool gated() const override { return true; }
  unsigned serverThreads() const override { return 1; }
};

TEST_F(WaitingWriteTest, HoldsNoServingThread) {
  std::thread creating([this] {
    auto c = client();
    c.set_read_timeout(std::chrono::seconds(60));
    auto created = c.Post("/api/v1/vorn-jobs", auth(), R"({"script":"true"})", "application/json");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 202);
  });
  ASSERT_TRUE(gate_->awaitSubmit(std::chrono::seconds(30)));

  auto c = client();
  c.set_read_timeout(std::chrono::seconds(20));
  auto listed = c.Get("/api/v1/vorn-jobs", auth());
  ASSERT_TRUE(listed) << httplib::to_string(listed.error());
  EXPECT_EQ(listed->status, 200);
  auto missing = c.Get("/api/v1/vorn-jobs/00000000-0000-0000-0000-000000000000", auth());
  ASSERT_TRUE(missing) << httplib::to_string(missing.error());
  EXPECT_EQ(missing->status, 404);
  // Answered while the creation still waited.
  EXPECT_EQ(gate_->waiting(), 1);

  gate_->open();
  creating.join();
}

}  // namespace
}  // namespace local

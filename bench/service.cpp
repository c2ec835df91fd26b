// A job service stand-in for the benchmarks: fixed answers, HTTP or HTTPS,
// on 127.0.0.1 and a port chosen at start (printed on the first line).
//
//   vorn_bench_service [--cert FILE --key FILE] [--logs-mb N] [--polls N]
//
// Besides status and logs of any job it takes uploads (read and dropped),
// creates the job "job-poll", whose status is "pending" for the first N
// fetches and "completed" after, and reports at GET /stats how many status
// fetches and distinct client connections it has seen.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace {

std::string jobBody() {
  return R"({"request_id":"job-1","status":"completed","workspace_id":"bench","exit_code":0,)"
         R"("stdout":"hello\n","created_at":"2026-12-17T00:00:00Z"})";
}

// A logs answer of about `megabytes` MB: many entries of ordinary text.
std::string logsBody(size_t megabytes) {
  const size_t target = megabytes * 1024 * 1024;
  const std::string line(200, 'x');
  std::string body = "{\"logs\":[";
  body.reserve(target + 1024);
  size_t index = 0;
  while (body.size() < target) {
    if (index > 0) body += ',';
    body +=
        R"({"timestamp":"2026-12-17T00:00:00Z","level":"info","source":"stdout","message":"line )";
    body += std::to_string(index++);
    body += ' ';
    body += line;
    body += "\"}";
  }
  body += "]}";
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert;
  std::string key;
  size_t logsMegabytes = 1;
  size_t pendingPolls = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--cert") cert = argv[i + 1];
    if (option == "--key") key = argv[i + 1];
    if (option == "--logs-mb") logsMegabytes = std::strtoul(argv[i + 1], nullptr, 10);
    if (option == "--polls") pendingPolls = std::strtoul(argv[i + 1], nullptr, 10);
  }
  std::unique_ptr<httplib::Server> server;
  if (!cert.empty()) {
    server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // Headers and body go out in separate writes; without this the body waits
  // for the client's delayed acknowledgement (40 ms) on every request.
  server->set_tcp_nodelay(true);
  // A real service keeps a connection open for as many requests as come.
  server->set_keep_alive_max_count(1000000);
  server->set_keep_alive_timeout(60);
  std::atomic<size_t> polls{0};
  std::mutex mutex;
  std::set<int> clientPorts;
  server->set_logger([&](const httplib::Request& req, const httplib::Response&) {
    const std::lock_guard lock(mutex);
    clientPorts.insert(req.remote_port);
  });
  server->Get("/api/v1/vorn-jobs/job-poll/status", [&](const httplib::Request&,
                                                       httplib::Response& res) {
    const bool done = polls.fetch_add(1) >= pendingPolls;
    res.set_content(done ? R"({"status":"completed","exit_code":0})" : R"({"status":"pending"})",
                    "application/json");
  });
  server->Post("/api/v1/vorn-jobs", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"request_id":"job-poll"})", "application/json");
  });
  // Uploads are read and dropped as they arrive.
  server->Post("/api/v1/vorn-files", [](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
    const auto drop = [](const char*, size_t) { return true; };
    if (req.is_multipart_form_data()) {
      reader([](const httplib::MultipartFormData&) { return true; }, drop);
    } else {
      reader(drop);
    }
    res.set_content(R"({"file_id":"file-1"})", "application/json");
  });
  server->Get("/stats", [&](const httplib::Request&, httplib::Response& res) {
    const std::lock_guard lock(mutex);
    res.set_content("{\"polls\":" + std::to_string(polls.load()) +
                        ",\"connections\":" + std::to_string(clientPorts.size()) + "}",
                    "application/json");
  });
  const std::string job = jobBody();
  const std::string logs = logsBody(logsMegabytes);
  server->Get(R"(/api/v1/vorn-jobs/[^/]+/status)",
              [&](const httplib::Request&, httplib::Response& res) {
                res.set_content(job, "application/json");
              });
  server->Get(R"(/api/v1/vorn-jobs/[^/]+/logs)",
              [&](const httplib::Request&, httplib::Response& res) {
                // Served from the one copy, not copied for every request.
                res.set_content_provider(
                    logs.size(), "application/json",
                    [&logs](size_t offset, size_t length, httplib::DataSink& sink) {
                      sink.write(logs.data() + offset, std::min(length, logs.size() - offset));
                      return true;
                    });
              });
  const int port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  server->listen_after_bind();
  return 0;
}

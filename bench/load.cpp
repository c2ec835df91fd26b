// Many clients of the job API at once, on one thread: each keeps one
// connection, creates a job, fetches its status every --poll-ms on that same
// connection until it has ended, then reads its logs.
//
//   vorn_bench_load --port P --token T [--clients 1000] [--script "sleep 2"]
//                   [--poll-ms 500] [--ramp-ms 1000] [--timeout-ms 30000]
//                   [--deadline-s 600] [--per-address 1000]
//
// Client i starts at i * ramp / clients and connects from 127.0.0.(2 + i /
// per-address). A client stops at its first failure: an answer other than
// 2xx, a connection that fails or is cut without the service saying so, no
// answer within --timeout-ms, or a job that ended in "error". A connection
// the service closes after saying "Connection: close" is opened again (a
// reconnect, counted, not a failure). Prints the figures and exits 0 when no
// client failed, 1 otherwise.
// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench/loopback.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

struct Settings {
  unsigned short port = 0;
  std::string token;
  size_t clients = 1000;
  std::string script = "sleep 2";
  std::chrono::milliseconds poll{500};
  std::chrono::milliseconds ramp{1000};
  std::chrono::milliseconds timeout{30000};
  std::chrono::seconds deadline{600};
  size_t perAddress = 1000;
};

enum class Failure { None, Answer, Connection, Timeout, JobError, Unfinished };

struct Tally {
  std::vector<double> statusMs;
  std::vector<double> createMs;
  size_t finished = 0;
  size_t answerFailures = 0;      // an answer other than 2xx, or one that cannot be read
  size_t connectionFailures = 0;  // refused, reset or cut without notice
  size_t timeouts = 0;
  size_t jobErrors = 0;
  size_t reconnects = 0;
  size_t statusRequests = 0;
  size_t printedErrors = 0;  // the first few errors are printed, the rest only counted
};

constexpr size_t kPrintedErrors = 10;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One client's kept-alive connection; reopened when the service announced
// that it closes it.
class Connection {
 public:
  Connection(asio::io_context& io, const Settings& settings, size_t index, Tally& tally)
      : stream_(io), settings_(settings), index_(index), tally_(tally) {}

  // Sends one request and reads its answer; nullopt with `failure` set when
  // that fails or the answer is not 2xx.
  awaitable<std::optional<std::string>> send(http::verb verb, const std::string& target,
                                             std::string body, Failure& failure) {
    try {
      if (!open_) {
        if (everOpened_) ++tally_.reconnects;
        stream_.expires_after(settings_.timeout);
        boost::system::error_code error;
        auto& socket = stream_.socket();
        if (socket.is_open()) socket.close(error);
        if (!bench::bindSource(socket, bench::sourceAddress(index_, settings_.perAddress),
                               error)) {
          failure = Failure::Connection;
          co_return std::nullopt;
        }
        co_await stream_.async_connect(
            asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), settings_.port),
            use_awaitable);
        stream_.socket().set_option(asio::ip::tcp::no_delay(true));
        open_ = true;
        everOpened_ = true;
      }
      http::request<http::string_body> request{verb, target, 11};
      request.set(http::field::host, "127.0.0.1:" + std::to_string(settings_.port));
      request.set(http::field::authorization, "Bearer " + settings_.token);
      request.keep_alive(true);
      if (verb == http::verb::post) {
        request.set(http::field::content_type, "application/json");
        request.body() = std::move(body);
      }
      request.prepare_payload();
      stream_.expires_after(settings_.timeout);
      co_await http::async_write(stream_, request, use_awaitable);
      http::response<http::string_body> response;
      co_await http::async_read(stream_, buffer_, response, use_awaitable);
      stream_.expires_never();
      if (!response.keep_alive()) close();
      if (response.result_int() < 200 || response.result_int() > 299) {
        if (tally_.printedErrors++ < kPrintedErrors) {
          std::fprintf(stderr, "client %zu: %s %s answered %u: %.200s\n", index_,
                       std::string(http::to_string(verb)).c_str(), target.c_str(),
                       response.result_int(), response.body().c_str());
        }
        failure = Failure::Answer;
        co_return std::nullopt;
      }
      co_return std::move(response.body());
    } catch (const boost::system::system_error& error) {
      failure = error.code() == beast::error::timeout ? Failure::Timeout : Failure::Connection;
      if (tally_.printedErrors++ < kPrintedErrors) {
        std::fprintf(stderr, "client %zu: %s %s: %s\n", index_,
                     std::string(http::to_string(verb)).c_str(), target.c_str(),
                     error.code().message().c_str());
      }
      close();
      co_return std::nullopt;
    }
  }

  void close() {
    boost::system::error_code ignored;
    stream_.socket().close(ignored);
    buffer_.clear();
    open_ = false;
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const Settings& settings_;
  size_t index_;
  Tally& tally_;
  bool open_ = false;
  bool everOpened_ = false;
};

// A member of a JSON object answer, "" when the body is no such object.
std::string member(const std::string& body, const char* name) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json.contains(name) || !json[name].is_string()) return "";
  return json[name].get<std::string>();
}

awaitable<Failure> runClient(asio::io_context& io, const Settings& settings, size_t index,
                             Tally& tally) {
  asio::steady_timer pause(io);
  pause.expires_after(settings.ramp * static_cast<long>(index) /
                      static_cast<long>(std::max<size_t>(settings.clients, 1)));
  co_await pause.async_wait(use_awaitable);

  Connection connection(io, settings, index, tally);
  Failure failure = Failure::None;
  const auto createStart = Clock::now();
  // g++ 12 cannot keep a string literal alive across co_await: the targets
  // are named strings.
  const std::string createTarget = "/api/v1/vorn-jobs";
  std::string createBody = nlohmann::json{{"script", settings.script}}.dump();
  const auto created =
      co_await connection.send(http::verb::post, createTarget, std::move(createBody), failure);
  if (!created) co_return failure;
  tally.createMs.push_back(millisecondsSince(createStart));
  const std::string jobID = member(*created, "request_id");
  if (jobID.empty()) co_return Failure::Answer;

  const std::string statusTarget = "/api/v1/vorn-jobs/" + jobID + "/status";
  for (;;) {
    pause.expires_after(settings.poll);
    co_await pause.async_wait(use_awaitable);
    const auto start = Clock::now();
    const auto status =
        co_await connection.send(http::verb::get, statusTarget, std::string(), failure);
    ++tally.statusRequests;
    if (!status) co_return failure;
    tally.statusMs.push_back(millisecondsSince(start));
    const std::string state = member(*status, "status");
    if (state == "error") co_return Failure::JobError;
    if (state == "completed") break;
    if (state != "pending" && state != "running") co_return Failure::Answer;
  }
  const std::string logsTarget = "/api/v1/vorn-jobs/" + jobID + "/logs";
  const auto logs =
      co_await connection.send(http::verb::get, logsTarget, std::string(), failure);
  if (!logs) co_return failure;
  connection.close();
  co_return Failure::None;
}

void count(Tally& tally, Failure failure) {
  switch (failure) {
    case Failure::None: break;
    case Failure::Answer: ++tally.answerFailures; break;
    case Failure::Connection: ++tally.connectionFailures; break;
    case Failure::Timeout: ++tally.timeouts; break;
    case Failure::JobError: ++tally.jobErrors; break;
    case Failure::Unfinished: break;
  }
  ++tally.finished;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options options(argc, argv);
  Settings settings;
  settings.port = static_cast<unsigned short>(options.count("--port", 0));
  settings.token = options.text("--token", "");
  settings.clients = options.count("--clients", settings.clients);
  settings.script = options.text("--script", settings.script);
  settings.poll = std::chrono::milliseconds(options.count("--poll-ms", 500));
  settings.ramp = std::chrono::milliseconds(options.count("--ramp-ms", 1000));
  settings.timeout = std::chrono::milliseconds(options.count("--timeout-ms", 30000));
  settings.deadline = std::chrono::seconds(options.count("--deadline-s", 600));
  settings.perAddress = options.count("--per-address", settings.perAddress);
  if (settings.port == 0 || settings.token.empty()) {
    std::fprintf(stderr, "usage: vorn_bench_load --port P --token T [--clients N] ...\n");
    return 2;
  }
  const rlim_t files = bench::raiseOpenFileLimit();
  if (files < settings.clients + 64) {
    std::fprintf(stderr, "open file limit %llu is too low for %zu clients\n",
                 static_cast<unsigned long long>(files), settings.clients);
    return 2;
  }

  asio::io_context io(1);
  Tally tally;
  // Ends the run at the deadline; cancelled once every client is done, so
  // run() returns then.
  asio::steady_timer deadline(io);
  deadline.expires_after(settings.deadline);
  deadline.async_wait([&](boost::system::error_code error) {
    if (!error) io.stop();
  });
  const auto start = Clock::now();
  for (size_t i = 0; i < settings.clients; ++i) {
    asio::co_spawn(io, runClient(io, settings, i, tally),
                   [&](std::exception_ptr thrown, Failure failure) {
                     count(tally, thrown ? Failure::Connection : failure);
                     if (tally.finished == settings.clients) deadline.cancel();
                   });
  }
  io.run();
  const double wallSeconds = millisecondsSince(start) / 1000;

  const size_t unfinished = settings.clients - tally.finished;
  const size_t failures = tally.answerFailures + tally.connectionFailures + tally.timeouts +
                          tally.jobErrors + unfinished;
  std::sort(tally.statusMs.begin(), tally.statusMs.end());
  std::sort(tally.createMs.begin(), tally.createMs.end());
  const double p99 = bench::quantile(tally.statusMs, 0.99);
  std::printf("clients: %zu (script \"%s\", status every %lld ms, started over %lld ms)\n",
              settings.clients, settings.script.c_str(),
              static_cast<long long>(settings.poll.count()),
              static_cast<long long>(settings.ramp.count()));
  std::printf("failures: %zu (non-2xx or unreadable answers %zu, connection errors %zu, "
              "timeouts %zu, jobs ended in error %zu, unfinished at the deadline %zu)\n",
              failures, tally.answerFailures, tally.connectionFailures, tally.timeouts,
              tally.jobErrors, unfinished);
  std::printf("status requests: %zu, reconnects after the service closed: %zu\n",
              tally.statusRequests, tally.reconnects);
  std::printf("status latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              bench::quantile(tally.statusMs, 0.5), p99,
              tally.statusMs.empty() ? 0.0 : tally.statusMs.back());
  std::printf("create latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              bench::quantile(tally.createMs, 0.5), bench::quantile(tally.createMs, 0.99),
              tally.createMs.empty() ? 0.0 : tally.createMs.back());
  std::printf("total wall time: %.2f s\n", wallSeconds);
  std::printf("target (1000 clients, 0 failures, status p99 <= 20 ms): %s\n",
              settings.clients >= 1000 && failures == 0 && p99 <= 20 ? "met" : "NOT met");
  return failures == 0 ? 0 : 1;
}

#include "local/http/api_server.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/os_error.hpp"
#include "base/random.hpp"
#include "local/http/api_routes.hpp"
#include "local/http/asio.hpp"
#include "local/http/forwarder.hpp"
#include "local/http/job_watch.hpp"
#include "local/http/request_head.hpp"
#include "local/http/upload_receiver.hpp"

namespace local {
namespace {

// Room for the multipart framing around an upload's bytes.
constexpr std::uint64_t kMultipartOverhead = 1 << 20;
// An upload is read in pieces of this size.
constexpr std::size_t kBodyPiece = 64 * 1024;
// Descriptors kept free of connections, for jobs, the database and files.
constexpr std::size_t kReservedDescriptors = 512;
// After an answer that leaves a body unread, what the client still sends is
// read and dropped for this long (and no more than kLingerBytes), so that
// the answer is not lost to a reset of the connection.
constexpr std::chrono::milliseconds kLinger{1000};
constexpr std::size_t kLingerBytes = 4 << 20;
// A stop ends connections at once; serve() returns no later than this after.
constexpr std::chrono::milliseconds kStopGrace{1500};
// Threads for requests that change state: a write may wait for the store or
// the job engine, and must not hold a serving thread meanwhile.
constexpr std::size_t kWriteThreads = 4;

std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::size_t>::max()
                                         : static_cast<std::size_t>(limit.rlim_cur);
}

bool isParseError(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_buffer;
}

}  // namespace

struct Connection;

struct ApiServer::Impl {
  Impl(JobService& jobs, CronService& crons, ServiceStore& store, JobRunner& runner,
       const StateFolder& stateFolder, const ServiceClock& serviceClock, ServerOptions serverOptions)
      : jobService(jobs),
        folder(stateFolder),
        clock(serviceClock),
        options(std::move(serverOptions)),
        api{jobs, crons, 0},
        forward{store, runner, options.limits, 0, ""} {}

  bool admit(const std::string& address);
  void release(const std::string& address);
  void closeAll();

  JobService& jobService;
  const StateFolder& folder;
  const ServiceClock& clock;
  ServerOptions options;
  ApiContext api;
  ForwardContext forward;
  std::size_t maxConnections = 0;
  int boundPort = 0;
  std::atomic<bool> stopping{false};
  std::mutex stopMutex;
  std::condition_variable stopChanged;
  bool served = false;  // serve() has finished serving

  // Declared before the io_context, so that they outlive the connections
  // and waits it may still hold when it is destroyed.
  std::mutex mutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  std::unordered_map<std::string, std::size_t> perClient;
  JobWatch watch;

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // After the io_context: it goes first, and what it ran still posts to ioc.
  asio::thread_pool writes{kWriteThreads};
};

// One accepted connection. Everything on it runs on its own strand.
struct Connection {
  Connection(ApiServer::Impl& owner, tcp::socket socket, std::string clientAddress)
      : server(owner), stream(std::move(socket)), address(std::move(clientAddress)) {}
  ~Connection() {
    std::lock_guard lock(server.mutex);
    server.connections.erase(this);
    server.release(address);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Ends every operation on the connection and on its forwarding.
  void close() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    if (upstream != nullptr) upstream->socket().close(ignored);
  }

  ApiServer::Impl& server;
  beast::tcp_stream stream;
  std::string address;
  beast::tcp_stream* upstream = nullptr;  // a job's port while a request is forwarded
};

bool ApiServer::Impl::admit(const std::string& address) {
  std::lock_guard lock(mutex);
  if (connections.size() >= maxConnections) return false;
  std::size_t& count = perClient[address];
  if (count >= options.limits.maxConnectionsPerClient) return false;
  ++count;
  return true;
}

// Called with the mutex held.
void ApiServer::Impl::release(const std::string& address) {
  const auto found = perClient.find(address);
  if (found == perClient.end()) return;
  if (--found->second == 0) perClient.erase(found);
}

void ApiServer::Impl::closeAll() {
  beast::error_code ignored;
  acceptor.close(ignored);
  watch.wakeAll();
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex);
    for (const auto& [raw, weak] : connections) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  for (auto& connection : open) {
    asio::post(connection->stream.get_executor(), [connection] { connection->close(); });
  }
}

namespace {

using Impl = ApiServer::Impl;

// Ends a connection after its last answer. When the client may still be
// sending a body that was not read, that is read and dropped for a moment.
asio::awaitable<void> closeAfterAnswer(Connection& conn, bool bodyUnread) {
  beast::error_code ec;
  conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (bodyUnread && !ec) {
    std::array<char, 16 * 1024> scratch{};
    std::size_t dropped = 0;
    conn.stream.expires_after(kLinger);
    while (dropped < kLingerBytes) {
      const std::size_t read = co_await conn.stream.async_read_some(
          asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      dropped += read;
    }
  }
  conn.stream.close();
}

// Writes `res`; true when the connection may carry the next request.
asio::awaitable<bool> writeAnswer(Connection& conn, Answer res, bool keepAlive, bool headOnly) {
  http::response<http::string_body> message;
  message.version(11);
  message.result(static_cast<unsigned>(res.status));
  if (!res.contentType.empty()) message.set(http::field::content_type, res.contentType);
  for (auto& [name, value] : res.headers) message.insert(name, value);
  message.keep_alive(keepAlive);
  if (headOnly) {
    message.content_length(res.body.size());
  } else {
    message.body() = std::move(res.body);
    message.prepare_payload();
  }
  beast::error_code ec;
  conn.stream.expires_after(conn.server.options.limits.bodyTimeout);
  co_await http::async_write(conn.stream, message, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && keepAlive;
}

// Answers with `status` and `message` and ends the connection.
asio::awaitable<bool> refuse(Connection& conn, int status, std::string message, bool bodyUnread,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
  Answer res;
  sendError(res, status, message);
  res.headers = std::move(headers);
  co_await writeAnswer(conn, std::move(res), false, false);
  co_await closeAfterAnswer(conn, bodyUnread);
  co_return false;
}

// Tells a client that waits for it before sending a body to go on.
asio::awaitable<bool> continueIfAsked(Connection& conn, std::string_view expect) {
  if (!beast::iequals(expect, "100-continue")) co_return true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  beast::error_code ec;
  conn.stream.expires_after(conn.server.options.limits.bodyTimeout);
  co_await asio::async_write(conn.stream, asio::buffer(kContinue.data(), kContinue.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Runs `work` on the write threads, then goes on on the caller's strand.
// The caller's frame, and `work` in it, stays until then.
template <typename Work>
asio::awaitable<void> onWriteThread(Impl& s, Work& work) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&s, &work](auto handler) {
        asio::post(s.writes, [&work, handler = std::move(handler)]() mutable {
          work();
          const auto strand = asio::get_associated_executor(handler);
          asio::post(strand, std::move(handler));
        });
      },
      asio::use_awaitable);
}

// Reads the job of a status request. While the job is younger than the
// hold time and has not ended (a persistent one: not started), the request
// waits until it does or the hold time has passed. Returns the last read.
asio::awaitable<ServiceResult<JobRecord>> readHeldStatus(Impl& s, const std::string& jobId) {
  using std::chrono::microseconds;
  const auto holdUs =
      std::chrono::duration_cast<microseconds>(s.options.limits.statusHold).count();
  const auto ageUs = [&](const JobRecord& job) {
    return std::max<std::int64_t>(s.clock.nowUs() - job.createdUs, 0);
  };
  const auto held = [&](const ServiceResult<JobRecord>& job) {
    if (!job || s.stopping) return false;
    const bool unsettled = job->status == JobStatus::Pending ||
                           (!job->persistent && job->status == JobStatus::Running);
    return unsettled && ageUs(*job) < holdUs;
  };
  ServiceResult<JobRecord> job = s.jobService.job(jobId);
  if (!held(job)) co_return job;
  auto waiter = s.watch.add(jobId, co_await asio::this_coro::executor);
  struct Unwatch {
    JobWatch& watch;
    const std::string& jobId;
    const std::shared_ptr<JobWatch::Waiter>& waiter;
    ~Unwatch() { watch.remove(jobId, waiter); }
  } unwatch{s.watch, jobId, waiter};
  for (;;) {
    // Read again once watched: a change before the watch began is not missed.
    waiter->changed = false;
    job = s.jobService.job(jobId);
    if (!held(job)) co_return job;
    if (waiter->changed) continue;
    waiter->timer.expires_after(microseconds(holdUs - ageUs(*job)));
    beast::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Reads an upload's body piece by piece into an UploadReceiver.
asio::awaitable<bool> receiveUpload(Connection& conn, beast::flat_buffer& buffer,
                                    http::request_parser<http::empty_body>& header,
                                    bool keepAlive) {
  Impl& s = conn.server;
  const auto limit = static_cast<std::uint64_t>(s.options.maxUploadBytes);
  const std::string tooLarge =
      "file is larger than the upload limit of " + std::to_string(limit) + " bytes";
  const bool bodyFollows =
      header.chunked() || (header.content_length() && *header.content_length() > 0);
  const auto boundary = multipartBoundary(header.get()[http::field::content_type]);
  if (!boundary) {
    co_return co_await refuse(conn, 400,
                              "upload must be multipart/form-data with a part named \"file\"",
                              bodyFollows);
  }
  if (header.content_length() && *header.content_length() > limit + kMultipartOverhead) {
    co_return co_await refuse(conn, 413, tooLarge, true);
  }
  if (!co_await continueIfAsked(conn, header.get()[http::field::expect])) co_return false;

  UploadReceiver receiver(s.jobService, s.folder, s.clock, limit, *boundary);
  http::request_parser<http::buffer_body> parser(std::move(header));
  std::vector<char> piece(kBodyPiece);
  // Beast reads no more than the buffer has room for: without room, a body
  // would come in pieces of 512 bytes.
  buffer.reserve(kBodyPiece);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    beast::error_code ec;
    conn.stream.expires_after(s.options.limits.bodyTimeout);
    co_await http::async_read_some(conn.stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (isParseError(ec)) co_return co_await refuse(conn, 400, "bad request", true);
      co_return false;
    }
    const std::size_t got = piece.size() - parser.get().body().size;
    if (!receiver.feed(std::string_view(piece.data(), got))) {
      Answer refusal = receiver.refusal();
      co_await writeAnswer(conn, std::move(refusal), false, false);
      co_await closeAfterAnswer(conn, !parser.is_done());
      co_return false;
    }
  }
  Answer answer;
  auto finish = [&] { answer = receiver.finish(); };
  co_await onWriteThread(s, finish);
  co_return co_await writeAnswer(conn, std::move(answer), keepAlive, false);
}

// Serves one request whose header has been read; true when the connection
// may carry the next one.
asio::awaitable<bool> serveRequest(Connection& conn, beast::flat_buffer& buffer,
                                   http::request_parser<http::empty_body>& header) {
  Impl& s = conn.server;
  const ServerLimits& limits = s.options.limits;
  auto& head = header.get();
  const RequestHead request{std::string(head.method_string()), std::string(head.target())};
  const bool keepAlive = head.keep_alive();
  const bool headOnly = head.method() == http::verb::head;
  const bool bodyFollows = expectsBody(header);

  if (auto refusal = headRefusal(header, limits.maxHeaderCount)) {
    co_return co_await refuse(conn, refusal->status, std::move(refusal->message),
                              refusal->bodyUnread);
  }
  if (auto subdomain = forwardedSubdomain(head[http::field::host])) {
    co_await forwardToJob(s.forward, conn.stream, buffer, header, std::move(*subdomain),
                          conn.address, conn.upstream);
    co_return false;
  }

  const auto segments = pathSegments(request.target);
  if (!segments) {
    co_return co_await refuse(conn, 400, "malformed escape in the request path", bodyFollows);
  }
  const Endpoint endpoint = endpointOf(*segments);
  const std::string notFound =
      "no such endpoint: " + request.method + " " + displayPath(request.target);
  if (endpoint == Endpoint::none) co_return co_await refuse(conn, 404, notFound, bodyFollows);
  if (!bearerMatches(head[http::field::authorization], s.options.token)) {
    std::vector<std::pair<std::string, std::string>> challenge;
    challenge.emplace_back("WWW-Authenticate", "Bearer");
    co_return co_await refuse(conn, 401, "unauthorized: a valid bearer token is required",
                              bodyFollows, std::move(challenge));
  }
  if (endpoint == Endpoint::upload) {
    if (segments->size() != 3) co_return co_await refuse(conn, 404, notFound, bodyFollows);
    if (request.method != "POST") {
      co_return co_await refuse(conn, 405,
                                "method " + request.method + " is not allowed on " +
                                    displayPath(request.target),
                                bodyFollows);
    }
    co_return co_await receiveUpload(conn, buffer, header, keepAlive);
  }

  std::string body;
  if (bodyFollows) {
    const std::uint64_t limit = limits.maxJsonBytes;
    const std::string tooLarge =
        "request body is larger than the limit of " + std::to_string(limit) + " bytes";
    if (header.content_length() && *header.content_length() > limit) {
      co_return co_await refuse(conn, 413, tooLarge, true);
    }
    if (!co_await continueIfAsked(conn, head[http::field::expect])) co_return false;
    http::request_parser<http::string_body> parser(std::move(header));
    parser.body_limit(limit);
    beast::error_code ec;
    conn.stream.expires_after(limits.bodyTimeout);
    co_await http::async_read(conn.stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) co_return co_await refuse(conn, 413, tooLarge, true);
    if (ec && isParseError(ec)) co_return co_await refuse(conn, 400, "bad request", true);
    if (ec) co_return false;
    body = std::move(parser.get().body());
  }
  Answer res;
  auto route = [&] { routeJson(s.api, request, *segments, body, res); };
  if (auto jobId = statusRequestJob(request.method, *segments)) {
    const ServiceResult<JobRecord> job = co_await readHeldStatus(s, *jobId);
    answerJobStatus(s.api, job, res);
  } else if (request.method == "GET" || request.method == "HEAD") {
    route();
  } else {
    co_await onWriteThread(s, route);
  }
  co_return co_await writeAnswer(conn, std::move(res), keepAlive, headOnly);
}

asio::awaitable<void> serveConnection(std::shared_ptr<Connection> connection) {
  Connection& conn = *connection;
  const ServerLimits& limits = conn.server.options.limits;
  beast::flat_buffer buffer(limits.maxHeaderBytes + kBodyPiece);
  // A new connection has the header deadline from its first moment.
  conn.stream.expires_after(limits.headerTimeout);
  for (bool first = true;; first = false) {
    beast::error_code ec;
    if (!first) {
      if (buffer.size() == 0) {
        // Kept open between requests: idle until the next one begins.
        conn.stream.expires_after(limits.idleTimeout);
        const std::size_t read = co_await conn.stream.async_read_some(
            buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        buffer.commit(read);
      }
      conn.stream.expires_after(limits.headerTimeout);
    }
    http::request_parser<http::empty_body> header;
    header.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
    header.body_limit(std::numeric_limits<std::uint64_t>::max());
    co_await http::async_read_header(conn.stream, buffer, header,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      co_await refuse(conn, 431, "request header fields too large", true);
      co_return;
    }
    if (ec && isParseError(ec)) {
      co_await refuse(conn, 400, "bad request", true);
      co_return;
    }
    if (ec) co_return;
    if (!co_await serveRequest(conn, buffer, header)) {
      beast::error_code ignored;
      conn.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      conn.stream.close();
      co_return;
    }
  }
}

asio::awaitable<void> acceptConnections(Impl& s) {
  for (;;) {
    tcp::socket socket(asio::make_strand(s.ioc));
    beast::error_code ec;
    co_await s.acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (s.stopping || ec == asio::error::operation_aborted || !s.acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory: wait a moment for connections to end.
      asio::steady_timer pause(s.ioc, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) continue;
    std::string address = remote.address().to_string();
    if (!s.admit(address)) {
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(s, std::move(socket), std::move(address));
    {
      std::lock_guard lock(s.mutex);
      s.connections.emplace(connection.get(), connection);
    }
    auto executor = connection->stream.get_executor();
    asio::co_spawn(executor, serveConnection(std::move(connection)), asio::detached);
  }
}

}  // namespace

ApiServer::ApiServer(JobService& jobs, CronService& crons, ServiceStore& store, JobRunner& runner,
                     const StateFolder& folder, const ServiceClock& clock, ServerOptions options)
    : impl_(std::make_unique<Impl>(jobs, crons, store, runner, folder, clock,
                                   std::move(options))) {}

ApiServer::~ApiServer() = default;

base::Result<int> ApiServer::bind() {
  Impl& s = *impl_;
  const std::size_t descriptors = raiseDescriptorLimit();
  s.maxConnections = std::min(
      s.options.limits.maxConnections,
      descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors
                                             : descriptors / 2);
  auto mark = base::randomHex(16);
  if (!mark) return std::unexpected(mark.error());
  s.forward.loopMark = *mark;

  const int port = s.options.port;
  const std::string where = "127.0.0.1" + (port != 0 ? ":" + std::to_string(port) : "");
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                               static_cast<unsigned short>(port));
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail("cannot listen on " + where + ": " + ec.message());
  s.boundPort = s.acceptor.local_endpoint(ec).port();
  s.api.servicePort = s.boundPort;
  s.forward.servicePort = s.boundPort;
  return s.boundPort;
}

base::Result<void> ApiServer::serve() {
  Impl& s = *impl_;
  if (!s.acceptor.is_open()) return base::fail("the server does not listen: bind() first");
  asio::co_spawn(s.ioc, acceptConnections(s), asio::detached);
  unsigned count = s.options.threads;
  if (count == 0) count = std::max(2U, std::thread::hardware_concurrency());
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < count; ++i) {
    helpers.emplace_back([&s] {
      ::pthread_setname_np(::pthread_self(), "vorn-serve");
      s.ioc.run();
    });
  }
  // Ends a stop when connections linger past the grace time.
  std::thread deadline([&s] {
    std::unique_lock lock(s.stopMutex);
    s.stopChanged.wait(lock, [&] { return s.stopping || s.served; });
    if (!s.stopChanged.wait_for(lock, kStopGrace, [&] { return s.served; })) s.ioc.stop();
  });
  // This thread serves too.
  s.ioc.run();
  for (auto& helper : helpers) helper.join();
  {
    std::lock_guard lock(s.stopMutex);
    s.served = true;
  }
  s.stopChanged.notify_all();
  deadline.join();
  s.writes.join();
  return {};
}

void ApiServer::stop() {
  if (impl_->stopping.exchange(true)) return;
  Impl* s = impl_.get();
  {
    // Taken so that the deadline's wait cannot miss the flag.
    std::lock_guard lock(s->stopMutex);
  }
  s->stopChanged.notify_all();
  asio::post(s->ioc, [s] { s->closeAll(); });
}

void ApiServer::jobChanged(const std::string& jobId) { impl_->watch.changed(jobId); }

}  // namespace local

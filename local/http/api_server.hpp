#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "local/model/clock.hpp"
#include "local/run/job_runner.hpp"
#include "local/service/cron_service.hpp"
#include "local/service/job_service.hpp"
#include "local/service/service_store.hpp"
#include "local/store/state_folder.hpp"

namespace local {

// What one connection and one request may cost the service.
struct ServerLimits {
  // A request's header must be complete this long after its first byte (on
  // a new connection: after the connection was accepted).
  std::chrono::milliseconds headerTimeout{10'000};
  // The longest pause while a request body or an answer is on its way.
  std::chrono::milliseconds bodyTimeout{30'000};
  // A kept-open connection with no request in flight is closed after this.
  std::chrono::milliseconds idleTimeout{5'000};
  std::size_t maxHeaderBytes = 16 * 1024;  // request line and headers: more is 431
  std::size_t maxHeaderCount = 100;        // header fields: more is 431
  std::uint64_t maxJsonBytes = 2 * 1024 * 1024;  // the body of every route but uploads
  std::size_t maxConnections = 16384;            // open at once, in all
  std::size_t maxConnectionsPerClient = 4096;    // open at once from one address
  // Forwarding to a job: connecting to its port, and the longest pause of
  // either side once connected.
  std::chrono::milliseconds forwardConnectTimeout{5'000};
  std::chrono::milliseconds forwardIdleTimeout{300'000};
  // A status request for a job younger than this that has not ended waits
  // for its end (a persistent job: for its start) until the job is this old.
  std::chrono::milliseconds statusHold{250};
};

struct ServerOptions {
  std::string token;                        // the bearer token every API request must carry
  std::int64_t maxUploadBytes = 1LL << 30;  // larger uploads are refused with 413
  int port = 0;                             // 0: any free port
  ServerLimits limits;
  unsigned threads = 0;  // threads serving connections; 0: one per core, at least 2
};

// The job service's HTTP API on 127.0.0.1, and the forwarding of requests for
// "<subdomain>.localhost" to the port of the job behind that subdomain.
// Connections are served by a few threads, each waiting for many at once; a
// connection that waits for its client costs no thread.
class ApiServer {
 public:
  ApiServer(JobService& jobs, CronService& crons, ServiceStore& store, JobRunner& runner,
            const StateFolder& folder, const ServiceClock& clock, ServerOptions options);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds 127.0.0.1 on the configured port; returns the bound port.
  base::Result<int> bind();
  // Serves until stop(); call after bind().
  base::Result<void> serve();
  // Closes the listening socket and every connection; serve() returns soon
  // after. Thread-safe, and may come before serve().
  void stop();
  // A job started or ended: status requests held for it are answered.
  // Thread-safe.
  void jobChanged(const std::string& jobId);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace local

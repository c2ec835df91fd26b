#pragma once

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

namespace httplib {
class Server;
}

namespace local {

struct ServerOptions {
  std::string token;                        // the bearer token every API request must carry
  std::int64_t maxUploadBytes = 1LL << 30;  // larger uploads are refused with 413
  int port = 0;                             // 0: any free port
};

// The job service's HTTP API on 127.0.0.1, and the forwarding of requests for
// "<subdomain>.localhost" to the port of the job behind that subdomain. The
// handlers only decode a request, call the service and encode its answer.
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
  // Thread-safe.
  void stop();

  struct Context;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<Context> context_;
};

}  // namespace local

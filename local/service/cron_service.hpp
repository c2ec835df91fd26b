#pragma once

#include <functional>
#include <string>
#include <vector>

#include "local/model/clock.hpp"
#include "local/model/records.hpp"
#include "local/service/service_error.hpp"
#include "local/service/service_store.hpp"

namespace local {

// A create-cron request as the client sends it.
struct CreateCronRequest {
  std::string name;
  std::string expression;
  std::string script;
  std::string workspaceId;
  bool persistent = false;
};

// The cron operations of the API, with their checks; `changed` is called
// after every change that moves a next run (the scheduler wakes up).
class CronService {
 public:
  CronService(ServiceStore& store, const ServiceClock& clock, std::function<void()> changed)
      : store_(store), clock_(clock), changed_(std::move(changed)) {}

  ServiceResult<CronRecord> create(const CreateCronRequest& request);
  ServiceResult<std::vector<CronRecord>> list();
  ServiceResult<void> remove(const std::string& id);
  // An enabled cron job's next run counts from now, not from before it was
  // disabled; a disabled one has none.
  ServiceResult<void> setEnabled(const std::string& id, bool enabled);

 private:
  ServiceStore& store_;
  const ServiceClock& clock_;
  std::function<void()> changed_;
};

}  // namespace local

/*
 * Implements the cron API on top of ServiceStore. Each operation checks its input, turns store
 * failures into Internal errors and missing rows into NotFound, and calls the changed callback,
 * when one was given, only after a stored change. The next run comes from nextRunOf applied to the
 * cron expression and a time from the service clock, both at creation and on re-enabling.
 */
#include "local/service/cron_service.hpp"

#include "base/random.hpp"
#include "local/cron/schedule.hpp"
#include "local/cron/scheduler.hpp"
#include "local/service/job_service.hpp"

namespace local {

using Kind = ServiceError::Kind;

ServiceResult<CronRecord> CronService::create(const CreateCronRequest& request) {
  if (request.name.empty()) return refuse(Kind::Invalid, "name is required");
  if (auto checked = checkScript(request.script); !checked) return std::unexpected(checked.error());
  if (auto checked = checkWorkspaceId(request.workspaceId, "workspace_id"); !checked) {
    return std::unexpected(checked.error());
  }
  // The expression is parsed here only to refuse a bad one with the parser's own message; the
  // parsed schedule is not kept.
  if (auto schedule = parseCronExpression(request.expression); !schedule) {
    return refuse(Kind::Invalid, schedule.error().message());
  }
  auto id = base::newUuid();
  if (!id) return std::unexpected(internalError(id.error()));
  CronRecord cron;
  cron.id = std::move(*id);
  cron.name = request.name;
  cron.expression = request.expression;
  cron.script = request.script;
  cron.workspaceId = request.workspaceId;
  cron.persistent = request.persistent;
  cron.enabled = true;
  cron.createdUs = clock_.nowUs();
  // The first run counts from the creation time recorded just above.
  cron.nextRunUs = nextRunOf(cron.expression, cron.createdUs);
  if (auto saved = store_.insertCron(cron); !saved) {
    return std::unexpected(internalError(saved.error()));
  }
  // changed_ runs only after the row is saved, so a failed insert never wakes the scheduler.
  if (changed_) changed_();
  return cron;
}

ServiceResult<std::vector<CronRecord>> CronService::list() {
  auto crons = store_.listCrons();
  if (!crons) return std::unexpected(internalError(crons.error()));
  return std::move(*crons);
}

ServiceResult<void> CronService::remove(const std::string& id) {
  auto removed = store_.deleteCron(id);
  if (!removed) return std::unexpected(internalError(removed.error()));
  // The store reports false when no row had that id, which becomes NotFound rather than success.
  if (!*removed) return refuse(Kind::NotFound, "cron job \"" + id + "\" not found");
  if (changed_) changed_();
  return {};
}

ServiceResult<void> CronService::setEnabled(const std::string& id, bool enabled) {
  auto cron = store_.cron(id);
  if (!cron) return std::unexpected(internalError(cron.error()));
  if (!*cron) return refuse(Kind::NotFound, "cron job \"" + id + "\" not found");
  const std::optional<std::int64_t> next =
      enabled ? nextRunOf((*cron)->expression, clock_.nowUs()) : std::nullopt;
  if (auto saved = store_.setCronEnabled(id, enabled, next); !saved) {
    return std::unexpected(internalError(saved.error()));
  }
  if (changed_) changed_();
  return {};
}

}  // namespace local

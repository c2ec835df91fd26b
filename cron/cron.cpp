/*
 * Implements the `vorn cron` subcommands on top of the API endpoints. Each command checks the
 * token first, makes one API call, and then prints a report or a table. Any failure is handed back
 * as a base::Result error instead of being printed. tableRow lines up the list columns, and shown
 * reads members out of the create answer.
 */
#include "cron/cron.hpp"

#include "api/endpoints.hpp"
#include "api/token.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace cron {
namespace {

// Serves as both the padded width of the NAME and SCHEDULE columns and the length listCronJobs
// truncates those values to, so a value always fits its column.
constexpr size_t kTextWidth = 15;

// "%-36s  %-15s  %-15s  %-8s  %-6s  %s\n"
std::string tableRow(std::string_view id, std::string_view name, std::string_view schedule,
                     std::string_view enabled, std::string_view runs, std::string_view nextRun) {
  // Columns are joined by two spaces and the last one is not padded. The fixed part is
  // 36+2+15+2+15+2+8+2+6+2 = 90 characters before NEXT RUN begins.
  return base::padRight(id, 36) + "  " + base::padRight(name, kTextWidth) + "  " +
         base::padRight(schedule, kTextWidth) + "  " + base::padRight(enabled, 8) + "  " +
         base::padRight(runs, 6) + "  " + std::string(nextRun) + "\n";
}

// A member of the create-cron answer as shown: a JSON text as it is, any
// other value as its JSON text, a missing member as nothing.
std::string shown(const std::map<std::string, api::JsonMember>& answer, const std::string& key) {
  // A missing key yields an empty string, so the report line then ends right after "Cron job
  // created: ".
  const auto found = answer.find(key);
  return found == answer.end() ? std::string() : found->second.text;
}

}  // namespace

base::Result<void> addCronJob(api::Client& client, const CronAddRequest& request) {
  // The token is checked before the flags, so a missing token is reported even when --name or
  // --schedule is also missing.
  if (auto token = api::requireToken(client.settings()); !token) return token;
  if (request.name.empty()) return base::fail("--name is required");
  if (request.schedule.empty()) return base::fail("--schedule is required");

  api::NewCronJob job;
  job.name = request.name;
  job.cronExpression = request.schedule;
  job.script = request.script;
  job.persistent = request.persistent;
  job.workspaceID = request.workspace;
  auto created = api::createCronJob(client, job);
  if (!created) return base::fail(created.error().worded({}, "failed to create cron job"));
  const auto& answer = *created;
  // Only the id comes from the answer; the name and schedule lines repeat what the request sent.
  std::string report = "✅ Cron job created: " + shown(answer, "id") + "\n";
  report += "📅 Name: " + request.name + "\n";
  report += "⏰ Schedule: " + request.schedule + "\n";
  const auto nextRun = answer.find("next_run_at");
  // The next-run line is left out both when the member is absent and when it is JSON null.
  if (nextRun != answer.end() && nextRun->second.type != api::JsonMember::Type::Null) {
    report += "⏭️  Next run: " + nextRun->second.text + "\n";
  }
  base::printOut(report);
  return {};
}

base::Result<void> listCronJobs(api::Client& client) {
  if (auto token = api::requireToken(client.settings()); !token) return token;
  auto list = api::listCronJobs(client);
  if (!list) return base::fail(list.error().worded());

  base::OutBlock out;
  // An empty list returns before the header, so no table frame is printed.
  if (list->CronJobs.empty()) {
    out << "No cron jobs found\n";
    return {};
  }
  out << tableRow("ID", "NAME", "SCHEDULE", "ENABLED", "RUNS", "NEXT RUN");
  // The rule is 110 dashes, 20 more than the fixed columns, which leaves room under NEXT RUN.
  out << std::string(110, '-') << "\n";
  for (const api::CronJob& job : list->CronJobs) {
    // Only the name and the schedule are truncated. A longer ID or run count pushes the later
    // columns right, and an empty next-run time is shown as "-".
    out << tableRow(job.ID, base::truncate(job.Name, kTextWidth),
                    base::truncate(job.CronExpression, kTextWidth), job.Enabled ? "yes" : "no",
                    std::to_string(job.RunCount), job.NextRunAt.empty() ? "-" : job.NextRunAt);
  }
  return {};
}

// The id is passed through unchecked; the service's answer decides whether it exists.
base::Result<void> removeCronJob(api::Client& client, const std::string& id) {
  if (auto token = api::requireToken(client.settings()); !token) return token;
  auto deleted = api::deleteCronJob(client, id);
  if (!deleted) return base::fail(deleted.error().worded({}, "failed to delete"));
  base::printOut("✅ Cron job deleted\n");
  return {};
}

base::Result<void> toggleCronJob(api::Client& client, const std::string& id, bool enabled) {
  if (auto token = api::requireToken(client.settings()); !token) return token;
  auto updated = api::setCronJobEnabled(client, id, enabled);
  // The same call serves both directions; only the printed word depends on `enabled`.
  if (!updated) return base::fail(updated.error().worded({}, "failed"));
  base::printOut(enabled ? "✅ Cron job enabled\n" : "✅ Cron job disabled\n");
  return {};
}

}  // namespace cron

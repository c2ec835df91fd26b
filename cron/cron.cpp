#include "cron/cron.hpp"

#include "api/job_status.hpp"
#include "api/json_writer.hpp"
#include "api/records.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace cron {
namespace {

constexpr size_t kTextWidth = 15;

std::string cronPath(const std::string& id) {
  return "/api/v1/vorn-cron/" + api::escapePathSegment(id);
}

// "%-36s  %-15s  %-15s  %-8s  %-6s  %s\n"
std::string tableRow(std::string_view id, std::string_view name, std::string_view schedule,
                     std::string_view enabled, std::string_view runs, std::string_view nextRun) {
  return base::padRight(id, 36) + "  " + base::padRight(name, kTextWidth) + "  " +
         base::padRight(schedule, kTextWidth) + "  " + base::padRight(enabled, 8) + "  " +
         base::padRight(runs, 6) + "  " + std::string(nextRun) + "\n";
}

// A member of the create-cron answer as shown: a JSON text as it is, any
// other value as its JSON text, a missing member as nothing.
std::string shown(const std::map<std::string, api::JsonMember>& answer, const std::string& key) {
  const auto found = answer.find(key);
  return found == answer.end() ? std::string() : found->second.text;
}

}  // namespace

base::Result<void> addCronJob(api::Client& client, const CronAddRequest& request) {
  if (auto token = api::requireToken(client.settings()); !token) return token;
  if (request.name.empty()) return base::fail("--name is required");
  if (request.schedule.empty()) return base::fail("--schedule is required");

  api::JsonObject body;
  body.set("name", request.name)
      .set("cron_expression", request.schedule)
      .set("script", request.script)
      .set("persistent", request.persistent);
  if (!request.workspace.empty()) body.set("workspace_id", request.workspace);

  auto response = client.send("POST", "/api/v1/vorn-cron", body.write(), "application/json");
  if (!response) return base::fail(api::errorOf(response.error()));
  if (response->status != 201 && response->status != 200) {
    return base::fail("failed to create cron job: " + response->body);
  }
  const auto answer =
      api::decodeObject(response->body).value_or(std::map<std::string, api::JsonMember>{});
  std::string report = "✅ Cron job created: " + shown(answer, "id") + "\n";
  report += "📅 Name: " + request.name + "\n";
  report += "⏰ Schedule: " + request.schedule + "\n";
  const auto nextRun = answer.find("next_run_at");
  if (nextRun != answer.end() && nextRun->second.type != api::JsonMember::Type::Null) {
    report += "⏭️  Next run: " + nextRun->second.text + "\n";
  }
  base::printOut(report);
  return {};
}

base::Result<void> listCronJobs(api::Client& client) {
  if (auto token = api::requireToken(client.settings()); !token) return token;
  auto response = client.send("GET", "/api/v1/vorn-cron");
  if (!response) return base::fail(api::errorOf(response.error()));
  const api::CronListResponse list = api::decodeCronList(response->body);

  base::OutBlock out;
  if (list.CronJobs.empty()) {
    out << "No cron jobs found\n";
    return {};
  }
  out << tableRow("ID", "NAME", "SCHEDULE", "ENABLED", "RUNS", "NEXT RUN");
  out << std::string(110, '-') << "\n";
  for (const api::CronJob& job : list.CronJobs) {
    out << tableRow(job.ID, base::truncate(job.Name, kTextWidth),
                    base::truncate(job.CronExpression, kTextWidth), job.Enabled ? "yes" : "no",
                    std::to_string(job.RunCount), job.NextRunAt.empty() ? "-" : job.NextRunAt);
  }
  return {};
}

base::Result<void> removeCronJob(api::Client& client, const std::string& id) {
  if (auto token = api::requireToken(client.settings()); !token) return token;
  auto response = client.send("DELETE", cronPath(id));
  if (!response) return base::fail(api::errorOf(response.error()));
  if (response->status != 200) return base::fail("failed to delete: " + response->body);
  base::printOut("✅ Cron job deleted\n");
  return {};
}

base::Result<void> toggleCronJob(api::Client& client, const std::string& id, bool enabled) {
  if (auto token = api::requireToken(client.settings()); !token) return token;
  api::JsonObject body;
  body.set("enabled", enabled);
  auto response = client.send("PATCH", cronPath(id), body.write(), "application/json");
  if (!response) return base::fail(api::errorOf(response.error()));
  if (response->status != 200) return base::fail("failed: " + response->body);
  base::printOut(enabled ? "✅ Cron job enabled\n" : "✅ Cron job disabled\n");
  return {};
}

}  // namespace cron

/*
 * Implements `vorn list`, `vorn logs` and `vorn status`. Each fetches one API answer and writes it
 * to a base::OutBlock. listJobs and showLogs check the token first, while showStatus sends its
 * request without that check.
 */
#include "inspect/inspect.hpp"

#include "api/endpoints.hpp"
#include "api/token.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace inspect {
namespace {

// Serves as both the WORKSPACE column width and the length workspace IDs are truncated to.
constexpr size_t kWorkspaceWidth = 20;

// "%-36s  %-10s  %-20s  %s\n"
std::string tableRow(std::string_view id, std::string_view status, std::string_view workspace,
                     std::string_view created) {
  // The fixed part is 36+2+10+2+20+2 = 72 characters before CREATED, which is left unpadded.
  return base::padRight(id, 36) + "  " + base::padRight(status, 10) + "  " +
         base::padRight(workspace, kWorkspaceWidth) + "  " + std::string(created) + "\n";
}

}  // namespace

base::Result<void> listJobs(api::Client& client, std::int64_t limit) {
  if (auto token = api::requireToken(client.settings()); !token) return token;
  auto list = api::listJobs(client, limit);
  if (!list) return base::fail(list.error().worded());

  base::OutBlock out;
  // Unlike `vorn cron list`, the header and the 90-dash rule are written even when there are no
  // jobs.
  out << tableRow("ID", "STATUS", "WORKSPACE", "CREATED") << std::string(90, '-') << "\n";
  for (const api::Job& job : list->Jobs) {
    // Only the workspace is truncated; a status longer than 10 characters shifts the WORKSPACE and
    // CREATED columns.
    out << tableRow(job.RequestID, job.Status, base::truncate(job.WorkspaceID, kWorkspaceWidth),
                    job.CreatedAt);
  }
  return {};
}

base::Result<void> showLogs(api::Client& client, const std::string& jobID) {
  if (auto token = api::requireToken(client.settings()); !token) return token;
  auto logs = api::getJobLogs(client, jobID);
  if (!logs) return base::fail(logs.error().worded());

  base::OutBlock out;
  // A job with no log entries produces no output at all.
  for (const api::LogEntry& entry : logs->Logs) {
    out << "[" << entry.Source << "] " << entry.Message << "\n";
  }
  return {};
}

// Without a token check, the request goes out with whatever settings the client holds.
base::Result<void> showStatus(api::Client& client, const std::string& jobID) {
  auto fetched = api::getJobStatus(client, jobID);
  if (!fetched) return base::fail(fetched.error().worded());
  const api::Job& job = *fetched;

  base::OutBlock out;
  out << "Job ID:     " << job.RequestID << "\n";
  out << "Status:     " << job.Status << "\n";
  out << "Workspace:  " << job.WorkspaceID << "\n";
  out << "Exit Code:  " << std::to_string(job.ExitCode) << "\n";
  // The URL takes precedence over the subdomain, and the sleeping and URL lines appear only for
  // persistent jobs.
  if (job.Persistent) {
    out << "Persistent: yes\n";
    if (job.Sleeping) out << "State:      sleeping (will wake on request)\n";
    if (!job.URL.empty()) {
      out << "URL:        " << job.URL << "\n";
    } else if (!job.Subdomain.empty()) {
      out << "Subdomain:  " << job.Subdomain << "\n";
    }
  }
  // Each output section and its marker appear only when that stream captured something.
  if (!job.Stdout.empty()) out << "\n--- STDOUT ---\n" << job.Stdout << "\n";
  if (!job.Stderr.empty()) out << "\n--- STDERR ---\n" << job.Stderr << "\n";
  return {};
}

}  // namespace inspect

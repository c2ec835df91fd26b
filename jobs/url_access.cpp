/*
 * Turns on public URL access for a job: it checks for a token, optionally sets the startup
 * command, asks the service to grant the port, then reads the job's status for its subdomain and
 * prints a report built from that subdomain and the grant's answer. Each step that fails returns
 * at once with its own message, so later steps run only after earlier ones succeed.
 */
#include "jobs/url_access.hpp"

#include "api/endpoints.hpp"
#include "api/token.hpp"
#include "base/output.hpp"
#include "jobs/wait.hpp"

namespace jobs {

base::Result<void> enableURL(api::Client& client, const std::string& jobID, std::int64_t port,
                             const std::string& startupCommand) {
  // The token check comes before any request, so nothing is changed on the service without one.
  if (auto token = api::requireToken(client.settings(), api::kTokenRequiredForURL); !token) {
    return token;
  }

  if (!startupCommand.empty()) {
    base::printOut("🌅 Setting startup command: " + startupCommand + "\n");
    // A failed update returns here, so access is never asked for then.
    auto updated = api::updateJobStartupCommand(client, jobID, startupCommand);
    if (!updated) {
      return base::fail(
          updated.error().worded("failed to set startup command", "failed to set startup command"));
    }
  }

  base::printOut("🔗 Enabling URL access on port " + std::to_string(port) + "...\n");
  auto granted = api::enableURLAccess(client, jobID, port);
  if (!granted) {
    return base::fail(granted.error().worded("failed to enable access", "failed to enable access"));
  }

  // A status answer that is an error gives no subdomain, which is the
  // failure the user needs to see here.
  std::string subdomain;
  if (auto job = api::getJobStatus(client, jobID)) {
    subdomain = job->Subdomain;
  } else if (job.error().kind != api::RequestError::Kind::Refused) {
    return base::fail(base::wrapError("failed to get job status", job.error().error));
  }
  if (subdomain.empty()) return base::fail("no subdomain assigned to job");

  std::string report = "\n✅ URL access enabled!\n\n";
  report += "🌐 URL: " + publicURL(subdomain) + "\n";
  report += "📡 Port: " + std::to_string(port) + "\n";
  // The access type is taken from the grant's answer, not from the status.
  report += "🔄 Access Type: " + granted->AccessType + "\n";
  if (!startupCommand.empty()) report += "🌅 Wake Command: " + startupCommand + "\n";
  report += "\nThe VM will auto-wake when the URL is accessed after sleeping.\n";
  base::printOut(report);
  return {};
}

}  // namespace jobs

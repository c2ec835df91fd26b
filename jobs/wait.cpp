#include "jobs/wait.hpp"

#include <array>

#include "api/endpoints.hpp"
#include "api/settings.hpp"
#include "base/output.hpp"
#include "jobs/status_poll.hpp"

namespace jobs {
namespace {

constexpr std::chrono::milliseconds kPollInterval{500};

// The UTF-8 forms of the characters with the White_Space property.
// clang-format off
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",  // U+2028
    "\xE2\x80\xA9",  // U+2029
    "\xE2\x80\xAF",  // U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
};
// clang-format on

// The length of the white-space character at the start (or end) of `text`,
// 0 when there is none. A lead byte cannot occur inside a sequence, so a
// match at the end is always a whole character, as Go's DecodeLastRune
// would decode it.
size_t leadingSpace(std::string_view text) {
  for (const std::string_view space : kWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

size_t trailingSpace(std::string_view text) {
  for (const std::string_view space : kWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

bool hasEnded(const api::Job& job, bool persistent) {
  return job.Status == "completed" || job.Status == "error" ||
         (persistent && job.Status == "running");
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
  while (const size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (const size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

JobOutput pickJobOutput(const api::LogsResponse& logs) {
  JobOutput output;
  for (const api::LogEntry& entry : logs.Logs) {
    const std::string_view message = trimWhiteSpace(entry.Message);
    if (message.empty()) continue;
    std::string* pick = nullptr;
    if (entry.Source == "stdout") {
      pick = &output.stdoutText;
    } else if (entry.Source == "stderr") {
      pick = &output.stderrText;
    } else {
      continue;
    }
    if (message.size() > pick->size()) *pick = message;
  }
  return output;
}

base::Result<JobOutput> getJobOutput(api::Client& client, const std::string& jobID) {
  auto logs = api::getJobLogs(client, jobID);
  if (!logs) return base::fail(logs.error().worded());
  return pickJobOutput(*logs);
}

std::string publicURL(std::string_view subdomain) {
  return "https://" + std::string(subdomain) + "." + std::string(api::kAppsDomain);
}

base::Result<int> waitForCompletion(api::Client& client, const std::string& jobID, bool persistent,
                                    bool enableURL, std::int64_t urlPort, Clock& clock) {
  JobStatusPoll poll(client, jobID, clock);
  api::Job job;
  for (;;) {
    auto fetched = poll.fetch();
    if (!fetched) return base::fail(std::move(fetched.error().error));
    if (*fetched && hasEnded(**fetched, persistent)) {
      job = std::move(**fetched);
      break;
    }
    clock.sleepFor(kPollInterval);
  }

  // The job has ended whatever its log says: a log that cannot be had is
  // only a warning.
  if (auto output = getJobOutput(client, jobID); !output) {
    base::printErr("Warning: failed to get job output: " + output.error().message() + "\n");
  } else {
    if (!output->stdoutText.empty()) base::printOut(output->stdoutText + "\n");
    if (!output->stderrText.empty()) base::printErr(output->stderrText + "\n");
  }

  if (job.Status == "error") {
    base::Error failed("job failed with exit code " + std::to_string(job.ExitCode));
    return base::fail(std::move(failed.setExitStatus(exitStatusOf(job.ExitCode, true))));
  }
  if (job.Status == "running") {
    if (enableURL) {
      if (auto access = api::enableURLAccess(client, jobID, urlPort); !access) {
        const base::Error reason = access.error().worded({}, "failed to enable access");
        base::printErr("Warning: failed to enable URL access: " + reason.message() + "\n");
      } else if (!job.Subdomain.empty()) {
        base::printOut("\n🌐 URL: " + publicURL(job.Subdomain) + "\n" +
                       "   (VM will auto-wake on request if sleeping)\n");
      }
    }
    base::printOut("\n🔄 Running (persistent)\n");
    return 0;
  }
  base::printOut("\n✅ Completed (exit code: " + std::to_string(job.ExitCode) + ")\n");
  return exitStatusOf(job.ExitCode, false);
}

}  // namespace jobs

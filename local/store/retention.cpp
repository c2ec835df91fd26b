/*
 * Deletes old jobs and unused uploads through the Store, then the upload files on disk under the
 * StateFolder. Job removal must come first, since it can make uploads unused. Each upload's record
 * is gone before its file is removed.
 */
#include "local/store/retention.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/os_error.hpp"

namespace local {
namespace {

constexpr std::int64_t kMicrosecondsPerDay = 24LL * 60 * 60 * 1000 * 1000;

}  // namespace

base::Result<RetentionSummary> applyRetention(Store& store, const StateFolder& folder,
                                              std::int64_t nowUs, std::int64_t retainDays) {
  RetentionSummary summary;
  // Returns all-zero counts without touching the store.
  if (retainDays <= 0) return summary;
  // retainDays 7 gives a cutoff of nowUs - 604800000000 microseconds.
  const std::int64_t cutoffUs = nowUs - retainDays * kMicrosecondsPerDay;
  auto jobs = store.removeEndedJobsBefore(cutoffUs);
  if (!jobs) return base::fail(jobs.error());
  summary.jobsRemoved = static_cast<std::int64_t>(jobs->size());
  // Jobs go first: an upload only ended jobs named is then unused.
  auto files = store.removeUnusedFilesBefore(cutoffUs);
  if (!files) return base::fail(files.error());
  // filesRemoved counts removed records, including any whose file could not be deleted.
  summary.filesRemoved = static_cast<std::int64_t>(files->size());
  std::optional<base::Error> failure;
  for (const auto& id : *files) {
    const std::string path = folder.uploadedFile(id).string();
    // errno is read straight after remove. A file already gone (ENOENT) is not an error. Only the
    // first failure is kept, and the loop goes on trying the rest.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT && !failure) {
      failure = base::pathError("remove", path, errno);
    }
  }
  if (failure) return base::fail(*failure);
  return summary;
}

}  // namespace local

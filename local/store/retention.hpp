#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "local/store/state_folder.hpp"
#include "local/store/store.hpp"

namespace local {

// What one round of retention removed.
struct RetentionSummary {
  std::int64_t jobsRemoved = 0;
  std::int64_t filesRemoved = 0;
};

// Removes what is older than `retainDays` days before `nowUs`: jobs that
// ended before then (with their logs and output), and uploads created before
// then that no pending or running job names, records and files both. A
// `retainDays` of 0 or less keeps everything. Fails on the first store
// error; an upload file that cannot be removed (other than one already gone)
// fails the call after every other file was tried, its record being gone.
base::Result<RetentionSummary> applyRetention(Store& store, const StateFolder& folder,
                                              std::int64_t nowUs, std::int64_t retainDays);

}  // namespace local

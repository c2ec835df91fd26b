/*
 * Starts waiting jobs under a slot limit and workspace claims. enqueue appends to queue_, and next
 * scans it in order against the claims held_ records for running jobs. next moves the first job
 * that fits into running_ and adds its claims, and finished releases them. Only next starts a job.
 */
#include "local/run/admission.hpp"

#include <algorithm>

namespace local {
namespace {

// Whether `use` can take its workspaces given `claims`.
bool fits(const WorkspaceUse& use, const std::map<std::string, std::size_t>& readers,
          const std::map<std::string, bool>& changing) {
  const auto readersOf = [&](const std::string& id) {
    const auto found = readers.find(id);
    return found == readers.end() ? std::size_t{0} : found->second;
  };
  const auto changed = [&](const std::string& id) {
    const auto found = changing.find(id);
    return found != changing.end() && found->second;
  };
  // A job that changes a workspace needs it free of readers and changers; a job that only reads
  // needs only that nobody changes it.
  if (!use.changes.empty() && (changed(use.changes) || readersOf(use.changes) > 0)) return false;
  if (!use.reads.empty() && changed(use.reads)) return false;
  return true;
}

void claim(const WorkspaceUse& use, std::map<std::string, std::size_t>& readers,
           std::map<std::string, bool>& changing) {
  if (!use.changes.empty()) changing[use.changes] = true;
  if (!use.reads.empty()) ++readers[use.reads];
}

}  // namespace

void Admission::enqueue(const std::string& jobId, WorkspaceUse use) {
  queue_.push_back({jobId, std::move(use)});
}

void Admission::cancel(const std::string& jobId) {
  std::erase_if(queue_, [&](const Waiting& waiting) { return waiting.jobId == jobId; });
}

bool Admission::isWaiting(const std::string& jobId) const {
  return std::any_of(queue_.begin(), queue_.end(),
                     [&](const Waiting& waiting) { return waiting.jobId == jobId; });
}

std::optional<std::string> Admission::next() {
  // A full set of slots ends the call before any workspace is looked at.
  if (running_.size() >= maxRunning_) return std::nullopt;
  // What the running jobs hold, and then what each earlier waiting job will
  // need: a later job may not take a workspace an earlier one waits for.
  std::map<std::string, std::size_t> readers;
  std::map<std::string, bool> changing;
  for (const auto& [id, holders] : held_) {
    if (holders.readers > 0) readers[id] = holders.readers;
    if (holders.changing) changing[id] = true;
  }
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (fits(it->use, readers, changing)) {
      Waiting chosen = std::move(*it);
      queue_.erase(it);
      if (!chosen.use.changes.empty()) held_[chosen.use.changes].changing = true;
      if (!chosen.use.reads.empty()) ++held_[chosen.use.reads].readers;
      running_.emplace(chosen.jobId, chosen.use);
      return chosen.jobId;
    }
    // A job that cannot start claims what it needs for the rest of the scan. If A waits to change
    // w while a running job reads it, a later B that reads w sees w as changing and waits too,
    // while a job on another workspace may still start.
    claim(it->use, readers, changing);
  }
  return std::nullopt;
}

void Admission::finished(const std::string& jobId) {
  const auto found = running_.find(jobId);
  // An id that is not running, because it never started or already finished, changes nothing.
  if (found == running_.end()) return;
  const WorkspaceUse& use = found->second;
  if (!use.changes.empty()) held_[use.changes].changing = false;
  if (!use.reads.empty() && held_[use.reads].readers > 0) --held_[use.reads].readers;
  // Workspaces with no holders left are dropped, so held_ keeps only workspaces in use.
  for (const std::string& id : {use.changes, use.reads}) {
    const auto holders = held_.find(id);
    if (holders != held_.end() && holders->second.readers == 0 && !holders->second.changing) {
      held_.erase(holders);
    }
  }
  running_.erase(found);
}

}  // namespace local

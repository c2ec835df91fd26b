#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace local {

// What a job needs of the workspaces: the one it changes (its own, kept or
// replaced at its end) and the one it only reads (the base it starts from).
struct WorkspaceUse {
  std::string changes;  // empty: none
  std::string reads;    // empty: none
};

// Decides which waiting jobs may start: at most `maxRunning` at once, in the
// order they came, and one job at a time changing a workspace while no other
// job reads or changes it (several may read one together). A job that must
// wait for its workspace keeps its place: no later job that uses that
// workspace overtakes it, while jobs of other workspaces may.
//
// Not thread-safe: the owner holds its lock around every call.
class Admission {
 public:
  explicit Admission(std::size_t maxRunning) : maxRunning_(maxRunning) {}

  // Queues a job at the end.
  void enqueue(const std::string& jobId, WorkspaceUse use);
  // Removes a job that has not started (it ended before its turn).
  void cancel(const std::string& jobId);

  // The first queued job that may start now, which then counts as running
  // and holds its workspaces; nullopt when none may.
  std::optional<std::string> next();
  // The job ended: its slot and workspaces are free again.
  void finished(const std::string& jobId);

  std::size_t running() const { return running_.size(); }
  std::size_t waiting() const { return queue_.size(); }
  bool isWaiting(const std::string& jobId) const;

 private:
  struct Waiting {
    std::string jobId;
    WorkspaceUse use;
  };
  struct Holders {
    std::size_t readers = 0;
    bool changing = false;
  };

  std::size_t maxRunning_;
  std::vector<Waiting> queue_;
  std::map<std::string, WorkspaceUse> running_;
  std::map<std::string, Holders> held_;  // by workspace
};

}  // namespace local

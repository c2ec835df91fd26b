#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "jobs/clock.hpp"

namespace jobs {

// The bar's line for `done` of `total` bytes, at most `columns` - 1
// characters wide so that it never wraps; empty when the terminal is too
// narrow for it. For example:
//   [##########----------]  50%  512.0 MiB / 1.0 GiB
std::string renderProgressLine(std::uint64_t done, std::uint64_t total, size_t columns);

// "0 B", "1023 B", "1.0 KiB", "512.0 MiB", "2.0 GiB": one decimal, rounded down.
std::string formatByteCount(std::uint64_t bytes);

// A progress bar for one long upload, drawn in place with carriage returns
// and erased completely when the upload ends, so that the screen afterwards
// holds only what the command prints itself. It appears when the body is
// larger than 1 MiB or once the upload has lasted half a second, and is
// redrawn at most five times a second.
class ProgressBar {
 public:
  using Writer = std::function<void(std::string_view)>;

  // An empty `writer` gives a bar that never writes anything.
  ProgressBar(std::uint64_t total, Clock& clock, Writer writer, size_t columns);
  ~ProgressBar();  // erases the bar
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void update(std::uint64_t done);
  // Erases the bar if it is shown; later updates draw nothing.
  void finish();

 private:
  std::uint64_t total_;
  Clock& clock_;
  Writer writer_;
  size_t columns_;
  std::int64_t startedAt_;
  std::int64_t drawnAt_ = 0;
  size_t shownWidth_ = 0;  // characters of the line on screen; 0: nothing shown
  bool finished_ = false;
};

// A bar on standard error when standard error is a terminal, else one that
// never writes.
std::unique_ptr<ProgressBar> standardErrorProgress(std::uint64_t total, Clock& clock);

}  // namespace jobs

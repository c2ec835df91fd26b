/*
 * Formats byte counts and one-line progress bars, and drives a ProgressBar that writes through a
 * Writer callback. update draws only after the start delay or size threshold and then at the
 * redraw rate, padding each line over the previous one; finish blanks it out.
 * standardErrorProgress picks a bar sized to stderr's terminal, or a silent one.
 */
#include "jobs/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "base/output.hpp"

namespace jobs {
namespace {

// A body strictly larger than 1 MiB shows the bar on the first update, without waiting for the
// half-second delay.
constexpr std::uint64_t kShowFromBytes = 1024 * 1024;
constexpr std::int64_t kShowAfterNanoseconds = 500'000'000;
constexpr std::int64_t kRedrawNanoseconds = 200'000'000;
constexpr size_t kBarWidth = 30;
constexpr size_t kMinBarWidth = 10;
constexpr size_t kDefaultColumns = 80;

std::string padLeft(std::string text, size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

size_t terminalColumns(int fd) {
  winsize size{};
  // If the ioctl fails or reports zero columns, the width falls back to 80.
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
}

}  // namespace

std::string formatByteCount(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  std::uint64_t unit = 1024;
  size_t index = 0;
  // Stops at the first unit under which fewer than 1024 whole units remain, or at EiB. Example:
  // 1536 bytes gives unit 1024, whole 1, tenths 512*10/1024 = 5, so "1.5 KiB".
  while (index + 1 < std::size(kUnits) && bytes / unit >= 1024) {
    unit *= 1024;
    ++index;
  }
  const std::uint64_t whole = bytes / unit;
  // (bytes % unit) * 10 stays below 2^64 for every unit up to EiB.
  const std::uint64_t tenths = (bytes % unit) * 10 / unit;
  return std::to_string(whole) + "." + std::to_string(tenths) + " " + kUnits[index];
}

std::string renderProgressLine(std::uint64_t done, std::uint64_t total, size_t columns) {
  done = std::min(done, total);
  // A total of 0 counts as complete, which avoids dividing by zero and shows 100%.
  const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  const auto percent = static_cast<unsigned>(fraction * 100.0);
  const std::string figures = "  " + padLeft(std::to_string(percent), 3) + "%  " +
                              formatByteCount(done) + " / " + formatByteCount(total);
  // Needs 1 spare column so the line never wraps, 2 for the brackets, 10 bar cells and the
  // figures. "  50%  512.0 MiB / 1.0 GiB" is 27 characters, so 40 columns is the minimum, and 80
  // columns gives min(30, 50) = 30 cells.
  if (columns < 1 + 2 + kMinBarWidth + figures.size()) return {};
  const size_t barWidth = std::min(kBarWidth, columns - 1 - 2 - figures.size());
  // The min keeps floating-point rounding from exceeding barWidth.
  const auto filled =
      std::min(barWidth, static_cast<size_t>(fraction * static_cast<double>(barWidth)));
  return "[" + std::string(filled, '#') + std::string(barWidth - filled, '-') + "]" + figures;
}

ProgressBar::ProgressBar(std::uint64_t total, Clock& clock, Writer writer, size_t columns)
    : total_(total),
      clock_(clock),
      writer_(std::move(writer)),
      columns_(columns),
      startedAt_(clock.steadyNanoseconds()) {}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::update(std::uint64_t done) {
  if (!writer_ || finished_) return;
  const std::int64_t now = clock_.steadyNanoseconds();
  // Before anything is shown, small bodies wait out the delay. Once shown, a redraw happens at
  // most every 200 ms after the last actual draw.
  if (shownWidth_ == 0) {
    if (total_ <= kShowFromBytes && now - startedAt_ < kShowAfterNanoseconds) return;
  } else if (now - drawnAt_ < kRedrawNanoseconds) {
    return;
  }
  const std::string line = renderProgressLine(done, total_, columns_);
  // A line too narrow to draw leaves shownWidth_ at 0, so later updates still go through the
  // first-draw gate.
  if (line.empty()) return;
  // The line only grows or keeps its width, except when figures shrink at
  // unit changes; pad so that no old character stays visible.
  std::string text = "\r" + line;
  if (line.size() < shownWidth_) text += std::string(shownWidth_ - line.size(), ' ');
  writer_(text);
  // Keeping the widest line ever drawn lets finish blank every character that was put on screen.
  shownWidth_ = std::max(shownWidth_, line.size());
  drawnAt_ = now;
}

void ProgressBar::finish() {
  if (finished_) return;
  finished_ = true;
  // Blanks the line and returns the cursor to column 0, so whatever is printed next starts on a
  // clean line.
  if (writer_ && shownWidth_ > 0) writer_("\r" + std::string(shownWidth_, ' ') + "\r");
  shownWidth_ = 0;
}

std::unique_ptr<ProgressBar> standardErrorProgress(std::uint64_t total, Clock& clock) {
  // A null writer makes every update return at once, so nothing reaches a redirected stderr.
  if (::isatty(STDERR_FILENO) != 1) return std::make_unique<ProgressBar>(total, clock, nullptr, 0);
  return std::make_unique<ProgressBar>(
      total, clock, [](std::string_view text) { base::printErr(text); },
      terminalColumns(STDERR_FILENO));
}

}  // namespace jobs

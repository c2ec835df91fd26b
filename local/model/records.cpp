/*
 * Maps job statuses to and from their texts through one table, and builds the truncation marker.
 */
#include "local/model/records.hpp"

#include <array>
#include <utility>

namespace local {
namespace {

constexpr std::array<std::pair<JobStatus, std::string_view>, 4> kStatusTexts = {{
    {JobStatus::Pending, "pending"},
    {JobStatus::Running, "running"},
    {JobStatus::Completed, "completed"},
    {JobStatus::Error, "error"},
}};

}  // namespace

std::string_view statusText(JobStatus status) {
  for (const auto& [value, text] : kStatusTexts) {
    if (value == status) return text;
  }
  // A value outside the table reads as "error".
  return "error";
}

std::optional<JobStatus> parseJobStatus(std::string_view text) {
  for (const auto& [value, name] : kStatusTexts) {
    // The match is exact and case-sensitive: "Pending" gives nullopt.
    if (name == text) return value;
  }
  return std::nullopt;
}

std::string truncationMarker(std::size_t limit) {
  return "\n[output truncated: only the first " + std::to_string(limit) + " bytes were kept]\n";
}

}  // namespace local

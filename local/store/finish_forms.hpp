#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/model/records.hpp"

namespace local {

// How much of a job's output one try at storing its end keeps.
enum class OutputKept { Whole, Cut, None };

// One form of a job's end: the status, exit code, finish time and closing
// log line are in every form; the output as `output` says, with a log line
// saying what was lost when `note` is set.
struct FinishForm {
  OutputKept output = OutputKept::Whole;
  bool note = false;
};

// Bytes of each stream the cut form keeps.
constexpr std::size_t kCutOutputBytes = 64 * 1024;

// The forms to try, in order, while the database or its disk is full: the
// whole output; each stream cut to `cutBytes` with a note (only when a stream
// is longer); no output with a note; and, last, no output and no note. A form
// that would store no less than the one before it is left out, so a job
// without output has the whole form alone.
std::vector<FinishForm> finishForms(std::size_t stdoutBytes, std::size_t stderrBytes,
                                    std::size_t cutBytes);

// A stream as the cut form keeps it: whole when it has at most `cutBytes`,
// else its first `cutBytes` and the truncation marker the job runner uses.
std::string cutOutput(std::string_view text, std::size_t cutBytes);

// The log line a form with a note adds (level "error", source "system",
// at `timestampUs`); nullopt for a form without one.
std::optional<LogRecord> outputNote(FinishForm form, std::size_t cutBytes,
                                    std::int64_t timestampUs);

}  // namespace local

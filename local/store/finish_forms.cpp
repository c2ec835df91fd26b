/*
 * Works out fallback ways to store a job's end when the database or its disk is full. finishForms
 * lists the forms to try in order. cutOutput shortens each stream for the Cut form. outputNote
 * builds the log record telling what a form with a note dropped.
 */
#include "local/store/finish_forms.hpp"

#include "local/model/records.hpp"

namespace local {

std::vector<FinishForm> finishForms(std::size_t stdoutBytes, std::size_t stderrBytes,
                                    std::size_t cutBytes) {
  std::vector<FinishForm> forms{{OutputKept::Whole, false}};
  if (stdoutBytes == 0 && stderrBytes == 0) return forms;
  // With a 100 KiB stdout and an empty stderr at a 64 KiB cut, the forms are Whole, Cut with a
  // note, None with a note, then None. With a 10-byte stdout, the Cut form is skipped.
  if (stdoutBytes > cutBytes || stderrBytes > cutBytes) forms.push_back({OutputKept::Cut, true});
  forms.push_back({OutputKept::None, true});
  forms.push_back({OutputKept::None, false});
  return forms;
}

std::string cutOutput(std::string_view text, std::size_t cutBytes) {
  if (text.size() <= cutBytes) return std::string(text);
  // The result is longer than cutBytes by the marker's length.
  return std::string(text.substr(0, cutBytes)) + truncationMarker(cutBytes);
}

std::optional<LogRecord> outputNote(FinishForm form, std::size_t cutBytes,
                                    std::int64_t timestampUs) {
  if (!form.note) return std::nullopt;
  LogRecord note{timestampUs, "error", "system", ""};
  switch (form.output) {
    case OutputKept::Whole:
      // Whole drops nothing, so it returns no record even when note is set.
      return std::nullopt;
    case OutputKept::Cut:
      note.message =
          "the job's output could not be stored whole (the database or its disk is full): only "
          "the first " +
          std::to_string(cutBytes) + " bytes of each stream were kept";
      break;
    case OutputKept::None:
      note.message =
          "the job's output could not be stored (the database or its disk is full): it was "
          "dropped";
      break;
  }
  return note;
}

}  // namespace local

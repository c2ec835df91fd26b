// The client's JSON readers on any body: the quick reader and the general
// reader must agree on every event and every record, and neither may crash.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/json_fast_reader.hpp"
#include "api/json_reader.hpp"
#include "api/records.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// Writes every event as one line, so that two readings compare as texts.
class EventLog final : public api::JsonEvents {
 public:
  // Collects one line per event, so two readers agree only if they emit the same events in the
  // same order.
  std::string text;

  void null() override { text += "null\n"; }
  void boolean(bool value) override { text += value ? "true\n" : "false\n"; }
  void number(const api::JsonNumber& value) override {
    text += "number ";
    text += value.text;
    // The integer is printed only when the reader supplies one, and `-` otherwise. The two readers
    // must therefore also agree on which numbers fit an integer and which are finite.
    text += value.integer ? " int " + std::to_string(*value.integer) : " -";
    text += value.finite ? " finite\n" : " infinite\n";
  }
  // Keys and strings are written after their prefix word, so a key event and a string event with
  // the same text still differ.
  void string(std::string& value) override { text += "string " + value + "\n"; }
  void key(std::string& key) override { text += "key " + key + "\n"; }
  void beginObject() override { text += "{\n"; }
  void endObject() override { text += "}\n"; }
  void beginArray() override { text += "[\n"; }
  void endArray() override { text += "]\n"; }
};

// Runs one decoder in both reading modes and compares the results with `==`. The decoder's result
// type must therefore support equality.
template <typename Decode>
void sameRecords(const char* what, std::string_view body, Decode decode) {
  const auto fast = decode(body, api::JsonReading::fastFirst);
  const auto general = decode(body, api::JsonReading::generalOnly);
  fuzz::check(fast == general, what, "differs between the quick and the general reader");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  EventLog fast;
  EventLog general;
  const bool generalRead = api::readJson(body, general);
  // Events are compared only when the quick reader reports `Read`. For its other results it may
  // decline any body, and only readJson's result is used.
  if (api::readJsonFast(body, fast) == api::FastRead::Read) {
    fuzz::check(generalRead, "readJson", "refuses a body the quick reader read");
    fuzz::check(fast.text == general.text, "readJsonFast", "events differ from readJson's");
  }
  // The syntax message is empty exactly for the bodies readJson accepts.
  fuzz::check(api::jsonSyntaxError(body).empty() == generalRead, "jsonSyntaxError",
              "disagrees with readJson");

  // Every record decoder sees the same arbitrary body in both modes, whether readJson accepted it
  // or not.
  sameRecords("decodeJob", body, [](auto b, auto r) { return api::decodeJob(b, r); });
  sameRecords("decodeAccessResponse", body,
              [](auto b, auto r) { return api::decodeAccessResponse(b, r); });
  sameRecords("decodeJobList", body, [](auto b, auto r) { return api::decodeJobList(b, r); });
  sameRecords("decodeJobSummaries", body,
              [](auto b, auto r) { return api::decodeJobSummaries(b, r); });
  sameRecords("decodeLogs", body, [](auto b, auto r) { return api::decodeLogs(b, r); });
  sameRecords("decodeCronList", body, [](auto b, auto r) { return api::decodeCronList(b, r); });
  sameRecords("decodeObject", body, [](auto b, auto r) { return api::decodeObject(b, r); });
  sameRecords("decodeFileUpload", body, [](auto b, auto r) {
    const auto upload = api::decodeFileUpload(b, r);
    // The upload result is reduced to a string ("ok " plus the id, or "error " plus the message)
    // so that the two readings compare as plain text.
    return upload ? "ok " + upload->FileID : "error " + upload.error().message();
  });
  return 0;
}

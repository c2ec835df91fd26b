#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace api {

// Reading the service's answers as its Go decoder would accept them.

// A number token.
struct JsonNumber {
  std::string_view text;  // as written in the body
  // The value when the text is an integer within the int64 range (no
  // fraction, no exponent): what an integer field accepts.
  std::optional<std::int64_t> integer;
  // False when the value lies beyond the float64 range (1e400): such a
  // number fits no field and decodes as null in a plain object.
  bool finite = true;
};

// Receives the values of a body in document order. A string handed to
// string() or key() may be moved from.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void number(const JsonNumber& value) = 0;
  virtual void string(std::string& value) = 0;
  virtual void key(std::string& key) = 0;
  virtual void beginObject() = 0;
  virtual void endObject() = 0;
  virtual void beginArray() = 0;
  virtual void endArray() = 0;
  // Called once before the first value with the number of objects in the
  // body (or more: a quick count may include braces inside strings) and its
  // size in bytes, for sizing lists.
  virtual void sizeHint(size_t /*objects*/, size_t /*bytes*/) {}
};

// Feeds `body` to `events` and says whether the whole body is valid JSON by
// the service's rules. On false the events seen so far must be discarded.
// Strings holding invalid UTF-8 are read with each bad byte as U+FFFD, and
// \u escapes of surrogates that do not form a pair as U+FFFD; the body is
// copied only when such a repair is needed. Nesting deeper than 10000 levels
// is invalid.
bool readJson(std::string_view body, JsonEvents& events);

// The Go decoder's message for a body that is not valid JSON, such as
//   invalid character '<' looking for beginning of value
//   unexpected end of JSON input
// or an empty text when the body is valid.
std::string jsonSyntaxError(std::string_view body);

// Whether a member key names the field `fieldKey` (lower-case ASCII) when
// letter case is ignored, as the service's decoder folds keys: ASCII letters
// by case, the Kelvin sign as K and the long s as S.
bool equalFoldKey(std::string_view key, std::string_view fieldKey);

}  // namespace api

#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace api {

// Appends `text` as a JSON string literal written the way the service's Go
// encoder writes strings: `"` and `\` escaped; \b \f \n \r \t as such and
// other control characters as \u00XX; <, > and & as \u003c, \u003e and
// \u0026; U+2028 and U+2029 as \u2028 and \u2029; each byte that is not part
// of valid UTF-8 as \ufffd. Everything else, DEL included, is written as is.
void appendJsonString(std::string& out, std::string_view text);
std::string jsonString(std::string_view text);

// A request body: members from text keys to values, written compact (no
// white space) with the members in ascending byte order of their keys.
//
//   JsonObject body;
//   body.set("script", script).set("timeout_seconds", 300).set("persistent", false);
//   std::string json = body.write();
class JsonObject {
 public:
  using List = std::vector<std::string>;

  // Setting a key again replaces its value.
  JsonObject& set(std::string_view key, std::string_view value);
  JsonObject& set(std::string_view key, const char* value) {
    return set(key, std::string_view(value));
  }
  JsonObject& set(std::string_view key, bool value);
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonObject& set(std::string_view key, T value) {
    if constexpr (std::signed_integral<T>) {
      return put(key, Value(static_cast<std::int64_t>(value)));
    } else {
      return put(key, Value(static_cast<std::uint64_t>(value)));
    }
  }
  // A list of text, written as an array of strings ([] when empty).
  JsonObject& set(std::string_view key, List value);

  bool contains(std::string_view key) const;
  bool empty() const { return members_.empty(); }

  std::string write() const;

 private:
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool, List>;
  JsonObject& put(std::string_view key, Value value);

  // std::string compares as unsigned bytes, the order the members are written in.
  std::map<std::string, Value, std::less<>> members_;
};

}  // namespace api

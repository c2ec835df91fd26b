// Identifiers as path segments: the escaped form holds no '/', '?' or '#',
// only unreserved characters and escapes, and the service reads it back as
// one segment equal to the identifier.

#include <cstdint>
#include <string>
#include <string_view>

#include "api/url.hpp"
#include "base/text.hpp"
#include "local/http/api_routes.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// The unreserved set of RFC 3986. Every other byte must appear as a percent escape.
bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view id(reinterpret_cast<const char*>(data), size);
  const std::string escaped = api::escapePathSegment(id);

  std::string unescaped;
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c != '%') {
      fuzz::check(unreserved(c), "escapePathSegment", "leaves a reserved character");
      unescaped += c;
      continue;
    }
    // Two bytes must follow the `%`, or the escape runs off the end.
    fuzz::check(i + 2 < escaped.size(), "escapePathSegment", "ends inside an escape");
    const int high = base::hexDigitValue(escaped[i + 1]);
    const int low = base::hexDigitValue(escaped[i + 2]);
    // Digits and `A` through `F` lie below `a` in ASCII, so only lower-case hex fails here: `%2F`
    // passes and `%2f` does not.
    const bool upper = (escaped[i + 1] < 'a') && (escaped[i + 2] < 'a');
    fuzz::check(high >= 0 && low >= 0 && upper, "escapePathSegment",
                "writes an escape that is not two upper-case hex digits");
    // Rebuilds the byte: `%2F` gives 2*16 + 15 = 47, which is `/`.
    unescaped += static_cast<char>(high * 16 + low);
    i += 2;
  }
  fuzz::check(unescaped == id, "escapePathSegment", "does not unescape to the identifier");

  // The expected segments are api, v1, vorn-jobs, the id and status, which is five with the id at
  // index 3. The query and fragment must add none.
  const auto segments = local::pathSegments("/api/v1/vorn-jobs/" + escaped + "/status?x=1#y");
  fuzz::check(segments && segments->size() == 5 && (*segments)[3] == id, "pathSegments",
              "does not read the escaped identifier as one segment");
  return 0;
}

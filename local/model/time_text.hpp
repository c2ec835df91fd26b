#pragma once

#include <cstdint>
#include <string>

namespace local {

// RFC 3339 in UTC: "2026-12-17T04:10:00Z", or with `micros`
// "2026-12-17T04:10:00.123456Z".
std::string formatTimeUs(std::int64_t unixMicros, bool micros);

}  // namespace local

#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace base {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with large pages. Filling a buffer of tens of megabytes then costs a few
// page faults instead of one per 4 KiB, and faults are dear. Advice only: the
// memory works the same when it is not taken. Header-only so that the HTTP
// module can use it without linking the rest of base/.
inline void adviseLargePages([[maybe_unused]] void* data, [[maybe_unused]] size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr auto kLargePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kLargePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace base

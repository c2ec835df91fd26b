#pragma once

// What the fuzz targets share: a failed property ends the run with a message
// (libFuzzer then keeps the input that broke it).

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

inline void check(bool holds, std::string_view what, std::string_view problem) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %.*s %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(problem.size()), problem.data());
  std::abort();
}

}  // namespace fuzz

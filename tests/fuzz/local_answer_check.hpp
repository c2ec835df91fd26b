#pragma once

// What every answer of vorn-local's API must be, whatever was asked: one of
// the statuses the API gives (never 500: the fake state never fails), with
// a JSON object for a body, and an "error" text in it for a refusal.

#include <nlohmann/json.hpp>

#include "local/http/wire.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace fuzz {

inline void checkAnswer(const local::Answer& res) {
  static constexpr int kStatuses[] = {200, 201, 202, 400, 401, 404, 405, 409, 411, 413, 414, 431};
  bool known = false;
  for (const int status : kStatuses) known = known || status == res.status;
  check(known, "answer", "has a status the API does not give");
  const auto body = nlohmann::json::parse(res.body, nullptr, false);
  check(!body.is_discarded() && body.is_object(), "answer", "is not a JSON object");
  if (res.status >= 400) {
    const auto error = body.find("error");
    check(error != body.end() && error->is_string() && !error->get<std::string>().empty(),
          "answer", "refuses without an error text");
  }
}

}  // namespace fuzz

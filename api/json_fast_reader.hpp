#pragma once

#include <string_view>

#include "api/json_reader.hpp"

namespace api {

// What readJsonFast made of a body.
enum class FastRead {
  Read,      // every event of the body has been delivered
  Deferred,  // left to readJson; the events delivered so far must be discarded
};

// A quick reader for the common body: strictly valid JSON whose strings are
// valid UTF-8. On the bodies it reads it delivers the events readJson would
// deliver, except that sizeHint() may count more objects than there are. It
// defers everything unusual, whether readJson would accept it or not: any
// syntax error, a byte that is not valid UTF-8, a surrogate escape without
// its partner, a number with an exponent or longer than 300 characters,
// nesting deeper than 512 levels.
FastRead readJsonFast(std::string_view body, JsonEvents& events);

}  // namespace api

/*
 * Builds an error whose text is the context, a colon and the cause's message, and keeps the cause
 * alive behind it.
 */
#include "base/error.hpp"

namespace base {

Error wrapError(std::string_view context, Error cause) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  Error wrapped(std::move(text));
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

}  // namespace base

#pragma once

#include <expected>
#include <string>

namespace local {

// Why an operation of the service refused or failed; the HTTP layer turns
// the kind into a status code and the message into the answer's "error".
struct ServiceError {
  enum class Kind {
    Invalid,      // the request is malformed or names something unusable (400)
    NotFound,     // no such job, cron job or base workspace (404)
    Conflict,     // the job is not in a state that allows it (409)
    TooLarge,     // the request exceeds a size limit (413)
    Unavailable,  // the service cannot take it now, e.g. while stopping (503)
    Internal,     // the service's own failure, e.g. its database (500)
  };
  Kind kind;
  std::string message;
};

template <typename T = void>
using ServiceResult = std::expected<T, ServiceError>;

inline std::unexpected<ServiceError> refuse(ServiceError::Kind kind, std::string message) {
  return std::unexpected(ServiceError{kind, std::move(message)});
}

}  // namespace local

#pragma once

// The checks on names that clients choose and the service turns into paths.
// (Random identifiers and the token comparison are in base/random.hpp.)

#include <string_view>

namespace local {

// Workspace names become folder names: 1 to 128 of letters, digits, '.', '_'
// and '-', starting with a letter or digit (so never "." or "..").
bool validWorkspaceId(std::string_view id);

// An uploaded file's name is placed in a job's folder as it is: one path
// component of 1 to 255 bytes, not "." or "..", without '/' or NUL.
bool validFileName(std::string_view name);

// Job ids are the service's own random UUIDs, in lower-case text form
// ("0f8fad5b-d9cb-469f-a165-70867728950e"); some become folder names.
bool validUuid(std::string_view id);

}  // namespace local

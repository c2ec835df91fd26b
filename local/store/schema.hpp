#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"
#include "local/store/sqlite.hpp"

namespace local {

// The layout version the store writes, kept in PRAGMA user_version. Version
// 0 is the layout before versions were kept: each job's output stored both
// in its row and in its log.
constexpr std::int64_t kStoreSchemaVersion = 1;

// Fails when the database's version is one this code does not know (a
// newer vorn-local's database); reads it outside any transaction.
base::Result<void> checkSchemaVersion(sqlite::Connection& db, const std::filesystem::path& file);

// Brings the database at `file` to kStoreSchemaVersion in one transaction:
// creates the tables of a new database, migrates an older layout. Fails,
// changing nothing, on a version this code does not know (a newer
// vorn-local's database).
base::Result<void> prepareSchema(sqlite::Connection& db, const std::filesystem::path& file);

}  // namespace local

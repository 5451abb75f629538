// The two back ends: how each opens a connection, and its dialect.
#pragma once

#include "SqlConnection.h"

#include <memory>
#include <string>

namespace rg::fleet::detail {

// SQLite: the file checked (or made, with its folder) before any connection
// opens it; returns the path that the connections open.
std::string prepareSqliteFile(const std::string& location);
std::unique_ptr<SqlConnection> openSqlite(const std::string& path);
Dialect sqliteDialect();

// PostgreSQL through libpq, from a postgresql:// or postgres:// URI.
std::unique_ptr<SqlConnection> openPostgres(const std::string& uri);
Dialect postgresDialect();

}  // namespace rg::fleet::detail

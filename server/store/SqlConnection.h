// SqlConnection: one connection to the database, as the store's common code
// sees it. Statements are written with "?" placeholders and every value is
// bound, never pasted into the text. Each back end provides the connection
// and a Dialect: the few statements whose SQL differs between them.
#pragma once

#include "FleetStore.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rg::fleet::detail {

struct SqlValue {
    enum class Kind { Null, Integer, Text, Blob };
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    std::string bytes;  // Text (UTF-8 without NUL) or Blob

    static SqlValue null() { return {}; }
    static SqlValue of(std::int64_t value) { return {Kind::Integer, value, {}}; }
    static SqlValue text(std::string_view value) { return {Kind::Text, 0, std::string(value)}; }
    static SqlValue blob(std::string_view value) { return {Kind::Blob, 0, std::string(value)}; }
    static SqlValue of(const std::optional<std::string>& value) { return value ? text(*value) : null(); }
    static SqlValue of(const std::optional<std::int64_t>& value) { return value ? of(*value) : null(); }
};

// A result row: each column's text (a blob's bytes), nullopt for NULL.
using SqlRow = std::vector<std::optional<std::string>>;

class SqlConnection {
public:
    virtual ~SqlConnection() = default;
    // Runs one statement; throws StoreError with the database's reason.
    virtual std::vector<SqlRow> query(const std::string& sql, const std::vector<SqlValue>& values) = 0;
    void execute(const std::string& sql) { query(sql, {}); }
    // False once the connection is lost: it is not given out again.
    virtual bool usable() const = 0;
};

struct Dialect {
    std::vector<std::string> schemaV1;  // the statements that create version 1
    std::string begin;                  // opens a write transaction
    std::string lockSchema;             // within it, before the schema is read ("" for none)
    std::string hasSchemaVersionTable;  // one row, one column: 0 or 1
    // Ends a SELECT that locks the machine's row until the transaction ends,
    // so that writers of one machine take turns ("" where transactions already do).
    std::string forUpdate;
    std::string contains;               // "{}" for a column; true when it holds the next value
};

}  // namespace rg::fleet::detail

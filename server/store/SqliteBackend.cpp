// The SQLite back end: one file, no server. Each connection waits up to
// kBusyTimeout for another writer (a thread or another process); the file
// is in write-ahead-log mode, so readers never wait for a writer.
#include "SqlBackends.h"

#include <RGSupport/TrustedPath.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace rg::fleet::detail {

namespace {

constexpr int kBusyTimeoutMilliseconds = 60'000;
// Prepared statements kept per connection; the rest are made per use.
constexpr std::size_t kStatementCacheLimit = 32;

std::string systemError(const std::string& path, const char* what) {
    return path + ": " + what + ": " + std::strerror(errno);
}

// Makes each missing folder of path's parent, for its owner alone.
void makeParentFolders(const std::string& path) {
    // The search starts at 1 to pass over an absolute path's leading slash. "/a/b/c.sqlite" makes
    // "/a", then "/a/b"; the last name has no slash after it and is left alone.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        // EEXIST also covers a folder that another process has just made. If the name belongs to a
        // plain file instead, the next step below it fails.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            throw StoreError(systemError(folder, "cannot make the folder"));
    }
}

class SqliteConnection final : public SqlConnection {
public:
    explicit SqliteConnection(const std::string& path) : path_(path) {
        // Without SQLITE_OPEN_CREATE a missing file is an error, so the file keeps the permissions
        // that prepareSqliteFile gave it. NOMUTEX turns off SQLite's own lock on the connection.
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            // A failed open usually still leaves a handle, which holds the message and must be
            // closed; the text is copied before that.
            const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw StoreError(path + ": " + why);
        }
        // What a database file holds (views, triggers) runs no function that it could misuse.
        sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_busy_timeout(db_, kBusyTimeoutMilliseconds);
        try {
            // Set once, when the file is new: the mode persists in the file.
            const std::vector<SqlRow> mode = query("PRAGMA journal_mode", {});
            if (mode.empty() || mode[0].empty() || mode[0][0] != "wal") execute("PRAGMA journal_mode = WAL");
            // A report answered as stored survives a power loss.
            execute("PRAGMA synchronous = FULL");
            // SQLite does not record this setting in the file. Without it on this connection, the
            // schema's REFERENCES would go unchecked.
            execute("PRAGMA foreign_keys = ON");
        } catch (...) {
            close();
            throw;
        }
    }
    ~SqliteConnection() override { close(); }

    std::vector<SqlRow> query(const std::string& sql, const std::vector<SqlValue>& values) override {
        sqlite3_stmt* statement = prepared(sql);
        struct Reset {
            sqlite3_stmt* statement;
            bool cached;
            // A cached statement left unreset would stay active and could hold its read lock. Its
            // bindings are cleared because they point into the caller's values, which may be gone
            // by the next use. This runs when an exception leaves query too.
            ~Reset() {
                if (cached) {
                    sqlite3_reset(statement);
                    sqlite3_clear_bindings(statement);
                } else {
                    sqlite3_finalize(statement);
                }
            }
        } reset{statement, cache_.contains(sql)};
        // SQLite would treat an unbound placeholder as NULL without an error.
        if (static_cast<std::size_t>(sqlite3_bind_parameter_count(statement)) != values.size())
            throw StoreError("SQLite: a statement's values do not match its placeholders");
        for (std::size_t i = 0; i < values.size(); ++i) {
            const SqlValue& value = values[i];
            const int index = static_cast<int>(i + 1);
            int rc = SQLITE_OK;
            switch (value.kind) {
            case SqlValue::Kind::Null: rc = sqlite3_bind_null(statement, index); break;
            case SqlValue::Kind::Integer: rc = sqlite3_bind_int64(statement, index, value.integer); break;
            case SqlValue::Kind::Text:
                // SQLITE_STATIC makes no copy: the caller's values outlive the stepping, and Reset
                // then drops the pointers. An empty string still has a non-null data(), so it is
                // bound as empty text, not NULL.
                rc = sqlite3_bind_text64(statement, index, value.bytes.data(), value.bytes.size(), SQLITE_STATIC,
                                         SQLITE_UTF8);
                break;
            case SqlValue::Kind::Blob:
                rc = sqlite3_bind_blob64(statement, index, value.bytes.data(), value.bytes.size(), SQLITE_STATIC);
                break;
            }
            if (rc != SQLITE_OK) fail();
        }
        std::vector<SqlRow> rows;
        for (;;) {
            const int rc = sqlite3_step(statement);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) fail();
            const int columns = sqlite3_column_count(statement);
            SqlRow row;
            row.reserve(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c) {
                // The type must be read before sqlite3_column_text, which may convert the value.
                // An integer 42 comes out as "42".
                const int type = sqlite3_column_type(statement, c);
                if (type == SQLITE_NULL) {
                    row.emplace_back(std::nullopt);
                    continue;
                }
                const void* bytes = type == SQLITE_BLOB ? sqlite3_column_blob(statement, c)
                                                        : static_cast<const void*>(sqlite3_column_text(statement, c));
                // Asked after the pointer, so that it counts the bytes of the converted text.
                const int size = sqlite3_column_bytes(statement, c);
                // SQLite gives a null pointer for a blob of no bytes; that is an empty value, not
                // NULL.
                row.emplace_back(bytes ? std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size))
                                       : std::string());
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    bool usable() const override { return db_ != nullptr; }

private:
    // sqlite3_errmsg describes the connection's latest call, so this must come before another
    // SQLite call, Reset's included.
    [[noreturn]] void fail() { throw StoreError(path_ + ": " + sqlite3_errmsg(db_)); }

    // The first 32 distinct texts stay cached until close(), with none evicted; a 33rd is compiled
    // anew for each use. The cache owns what it holds, and query finalizes the rest, telling them
    // apart by looking the text up in cache_.
    sqlite3_stmt* prepared(const std::string& sql) {
        if (auto found = cache_.find(sql); found != cache_.end()) return found->second;
        sqlite3_stmt* statement = nullptr;
        const bool keep = cache_.size() < kStatementCacheLimit;
        // Compiles the first statement in sql and ignores text after it, so a string must hold
        // just one.
        if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0,
                               &statement, nullptr) != SQLITE_OK)
            fail();
        if (keep) cache_.emplace(sql, statement);
        return statement;
    }

    // Statements go first: sqlite3_close_v2 would otherwise keep the connection alive until the
    // last one is finalized.
    void close() {
        for (auto& [sql, statement] : cache_) sqlite3_finalize(statement);
        cache_.clear();
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
    }

    std::string path_;
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace

std::string prepareSqliteFile(const std::string& location) {
    if (location.empty()) throw StoreError("no database named");
    if (location == "-") throw StoreError("the database is a file; \"-\" names no file");
    // SQLite reads ":memory:" and "file:..." as special names, not as files.
    const std::string path = location.front() == '/' ? location : "./" + location;
    makeParentFolders(path);
    struct stat info {};
    // stat follows symbolic links, so the checks below concern the file that a link leads to.
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) throw StoreError(location + ": not a regular file");
        // A privileged collector neither hands the reports to another user
        // nor reads back what that user may have written.
        if (rg::isPrivilegedProcess()) {
            const rg::TrustedOwners owners = rg::TrustedOwners::ofThisProcess();
            if (!owners.contains(info.st_uid))
                throw StoreError(location + ": owned by uid " + std::to_string(info.st_uid) + ", not by " +
                                 owners.description());
            if (info.st_mode & (S_IWGRP | S_IWOTH)) throw StoreError(location + ": writable by others");
        }
        return path;
    }
    // errno is still stat's. Only a missing file leads on to making one; a refused folder, for
    // example, stops here.
    if (errno != ENOENT) throw StoreError(systemError(location, "cannot be looked at"));
    // The reports are the machines' inventories: for the owner alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) throw StoreError(systemError(location, "cannot be made"));
    // An empty file is a valid new database to SQLite, so nothing needs to be written.
    if (fd >= 0) ::close(fd);
    return path;
}

std::unique_ptr<SqlConnection> openSqlite(const std::string& path) { return std::make_unique<SqliteConnection>(path); }

Dialect sqliteDialect() {
    Dialect dialect;
    // machines may name reports before that table exists, because SQLite looks up a foreign key's
    // table when rows change. latest_report may be NULL, so a machine can be stored before its
    // first report, which needs the machine's id.
    dialect.schemaV1 = {
        "CREATE TABLE schema_version (version INTEGER NOT NULL)",
        "CREATE TABLE machines ("
        " id INTEGER PRIMARY KEY,"
        " serial_number TEXT NOT NULL UNIQUE,"
        " first_seen INTEGER NOT NULL,"
        " last_seen INTEGER NOT NULL,"
        " latest_report INTEGER REFERENCES reports (id))",
        "CREATE INDEX machines_by_latest_report ON machines (latest_report)",
        "CREATE TABLE reports ("
        " id INTEGER PRIMARY KEY,"
        " machine_id INTEGER NOT NULL REFERENCES machines (id),"
        " received_at INTEGER NOT NULL,"
        " detail_level INTEGER NOT NULL,"
        " sender TEXT NOT NULL,"
        " model TEXT,"
        " memory_bytes INTEGER,"
        " firmware_version TEXT,"
        " os_version TEXT,"
        " disk_bytes INTEGER,"
        // Last: the columns before it are read without going through its overflow pages.
        " document BLOB NOT NULL)",
        "CREATE INDEX reports_by_machine ON reports (machine_id, received_at, id)",
        "CREATE INDEX reports_by_model ON reports (model)",
        "CREATE INDEX reports_by_memory ON reports (memory_bytes)",
        "CREATE INDEX reports_by_firmware ON reports (firmware_version)",
        "CREATE INDEX reports_by_os ON reports (os_version)",
        "CREATE INDEX reports_by_disk ON reports (disk_bytes)",
        "CREATE TABLE report_records ("
        " report_id INTEGER NOT NULL REFERENCES reports (id),"
        " position INTEGER NOT NULL,"
        " data_type TEXT NOT NULL,"
        " record TEXT NOT NULL,"
        " PRIMARY KEY (report_id, position))",
        "CREATE INDEX report_records_by_type ON report_records (data_type, report_id)",
    };
    // Takes the write lock at once, so writers queue here under the busy timeout. A plain BEGIN
    // that read first could fail on its first write without waiting. This is why lockSchema and
    // forUpdate stay empty.
    dialect.begin = "BEGIN IMMEDIATE";
    dialect.hasSchemaVersionTable = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'";
    // instr counts from 1 and gives 0 when absent; it respects case and has no wildcards, as
    // strpos does on the other back end.
    dialect.contains = "instr({}, ?) > 0";
    return dialect;
}

}  // namespace rg::fleet::detail

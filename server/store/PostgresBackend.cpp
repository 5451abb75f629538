// The PostgreSQL back end, through libpq. Texts are compared in byte order
// (COLLATE "C"), as SQLite compares them, so that both back ends sort and
// find alike. Values that may be long (a serial number, the text facts) are
// indexed by hash: a B-tree entry has a size limit that a hostile upload
// could pass.
#include "SqlBackends.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <string_view>

namespace rg::fleet::detail {

namespace {

// Runs the store's statements on a PostgreSQL server and supplies the SQL that differs there. A
// query turns its "?" placeholders into libpq's numbered ones, sends the values apart from the
// text, waits for the answer and copies the rows into strings before libpq's result is freed. The
// constructor either leaves a connected session with its statement limit set, or closes what it
// opened and throws. libpq allows one thread at a time on a connection, so callers must not share
// one at the same moment.
constexpr Oid kByteaOid = 17;
constexpr const char* kConnectTimeoutSeconds = "10";
// No statement runs longer; a lock held by a stuck client is given up on too.
constexpr const char* kStatementTimeout = "SET statement_timeout = '120s'";

// Strips the trailing newlines and spaces, then cuts at the first newline left: "FATAL: x\nDETAIL:
// y\n" gives "FATAL: x". This keeps a StoreError to one line.
std::string firstLine(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (const auto end = text.find('\n'); end != std::string_view::npos) text = text.substr(0, end);
    return std::string(text);
}

// "?" placeholders as libpq's $1, $2, ...; quoted text is left alone.
std::string numberedPlaceholders(const std::string& sql) {
    // "a = ? AND b = '?' AND c = ?" becomes "a = $1 AND b = '?' AND c = $2".
    std::string out;
    out.reserve(sql.size() + 16);
    bool quoted = false;
    int number = 0;
    for (char c : sql) {
        // A doubled quote inside a literal ('it''s') flips the flag twice, so it stays right.
        // Double quotes are not followed: a "?" in a quoted name would be numbered too.
        if (c == '\'') quoted = !quoted;
        if (c == '?' && !quoted) {
            out += '$' + std::to_string(++number);
            continue;
        }
        out += c;
    }
    return out;
}

class PostgresConnection final : public SqlConnection {
public:
    explicit PostgresConnection(const std::string& uri) {
        // Ours first: the URI's own settings, expanded from dbname, come later and win.
        // A server that stops answering is noticed within about a minute, not
        // the system's two hours: keep-alive probes, and a bound on unanswered data.
        const char* keywords[] = {"connect_timeout", "application_name", "client_encoding", "keepalives_idle",
                                  "keepalives_interval", "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
        // Paired with keywords by position, both lists ended by nullptr. The keep-alive values are
        // seconds: 30 idle plus 3 probes 10 apart make 60. tcp_user_timeout is in milliseconds, so
        // 60000 is the same minute.
        const char* values[] = {kConnectTimeoutSeconds, "rgsupport-fleet-store", "UTF8", "30", "10", "3", "60000",
                                uri.c_str(), nullptr};
        // The 1 makes libpq expand dbname as a URI; without it the whole URI would be taken for a
        // database's name.
        connection_ = PQconnectdbParams(keywords, values, 1);
        if (!connection_ || PQstatus(connection_) != CONNECTION_OK) {
            const std::string why = connection_ ? firstLine(PQerrorMessage(connection_)) : "out of memory";
            PQfinish(connection_);
            connection_ = nullptr;
            throw StoreError("PostgreSQL: cannot connect: " + why);
        }
        // Notices (an index that exists, a transaction's warnings) are not the user's business.
        PQsetNoticeProcessor(connection_, [](void*, const char*) {}, nullptr);
        // The destructor does not run when a constructor throws, so the connection must be closed
        // here.
        try {
            execute(kStatementTimeout);
        } catch (...) {
            PQfinish(connection_);
            connection_ = nullptr;
            throw;
        }
    }
    ~PostgresConnection() override { PQfinish(connection_); }

    std::vector<SqlRow> query(const std::string& sql, const std::vector<SqlValue>& values) override {
        // Owns the integers' decimal texts while texts points into them. Sized beforehand, because
        // growing it would move the strings and leave those pointers dangling.
        std::vector<std::string> numbers(values.size());
        std::vector<const char*> texts(values.size());
        std::vector<int> lengths(values.size()), formats(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            const SqlValue& value = values[i];
            switch (value.kind) {
            case SqlValue::Kind::Null: texts[i] = nullptr; break;
            case SqlValue::Kind::Integer:
                numbers[i] = std::to_string(value.integer);
                texts[i] = numbers[i].c_str();
                break;
            // Sent as a C string, which ends at the first NUL; lengths counts for binary values
            // alone.
            case SqlValue::Kind::Text: texts[i] = value.bytes.c_str(); break;
            case SqlValue::Kind::Blob:
                texts[i] = value.bytes.data();
                lengths[i] = static_cast<int>(value.bytes.size());
                formats[i] = 1;
                break;
            }
        }
        // With no parameter types given, the server infers them from the statement, so one decimal
        // text suits INTEGER and BIGINT columns alike. The last 0 asks for results as text, which
        // is why BYTEA is unescaped below.
        PGresult* result = PQexecParams(connection_, numberedPlaceholders(sql).c_str(), static_cast<int>(values.size()),
                                        nullptr, texts.data(), lengths.data(), formats.data(), 0);
        struct Clear {
            PGresult* result;
            ~Clear() { PQclear(result); }
        } clear{result};
        // A null result, as when memory runs out, reads as PGRES_FATAL_ERROR and so takes the
        // error path.
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            // The primary message leaves out the DETAIL field, where PostgreSQL may quote a row's
            // values, such as a conflicting key.
            const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
            throw StoreError("PostgreSQL: " + firstLine(primary ? primary : PQerrorMessage(connection_)));
        }
        std::vector<SqlRow> rows;
        const int count = PQntuples(result), columns = PQnfields(result);
        rows.reserve(static_cast<std::size_t>(count));
        for (int r = 0; r < count; ++r) {
            SqlRow row;
            row.reserve(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c) {
                // Asked first, because PQgetvalue gives an empty string for NULL, just as for an
                // empty text.
                if (PQgetisnull(result, r, c)) {
                    row.emplace_back(std::nullopt);
                } else if (PQftype(result, c) == kByteaOid) {
                    std::size_t size = 0;
                    unsigned char* bytes =
                        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result, r, c)), &size);
                    if (!bytes) throw StoreError("PostgreSQL: out of memory reading a document");
                    row.emplace_back(std::string(reinterpret_cast<const char*>(bytes), size));
                    PQfreemem(bytes);
                } else {
                    row.emplace_back(
                        std::string(PQgetvalue(result, r, c), static_cast<std::size_t>(PQgetlength(result, r, c))));
                }
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    // Reads libpq's local state without asking the server, so a lost connection shows here after a
    // statement has failed on it.
    bool usable() const override { return connection_ && PQstatus(connection_) == CONNECTION_OK; }

private:
    PGconn* connection_ = nullptr;
};

}  // namespace

std::unique_ptr<SqlConnection> openPostgres(const std::string& uri) { return std::make_unique<PostgresConnection>(uri); }

Dialect postgresDialect() {
    Dialect dialect;
    // The order matters: machines and reports refer to each other, so machines comes first without
    // its foreign key, which ALTER TABLE adds once reports exists. UNIQUE would need a B-tree; the
    // exclusion constraint gives one row per serial number from a hash index. Hash indexes serve
    // equality, not "<" or ">".
    dialect.schemaV1 = {
        "CREATE TABLE schema_version (version INTEGER NOT NULL)",
        "CREATE TABLE machines ("
        " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
        " serial_number TEXT COLLATE \"C\" NOT NULL,"
        " first_seen BIGINT NOT NULL,"
        " last_seen BIGINT NOT NULL,"
        " latest_report BIGINT,"
        " CONSTRAINT machines_serial_number_unique EXCLUDE USING hash (serial_number WITH =))",
        "CREATE TABLE reports ("
        " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
        " machine_id BIGINT NOT NULL REFERENCES machines (id),"
        " received_at BIGINT NOT NULL,"
        " detail_level INTEGER NOT NULL,"
        " sender TEXT NOT NULL,"
        " model TEXT COLLATE \"C\","
        " memory_bytes BIGINT,"
        " firmware_version TEXT COLLATE \"C\","
        " os_version TEXT COLLATE \"C\","
        " disk_bytes BIGINT,"
        " document BYTEA NOT NULL)",
        "ALTER TABLE machines ADD CONSTRAINT machines_latest_report_fkey FOREIGN KEY (latest_report) REFERENCES "
        "reports (id)",
        "CREATE INDEX machines_by_latest_report ON machines (latest_report)",
        "CREATE INDEX reports_by_machine ON reports (machine_id, received_at, id)",
        "CREATE INDEX reports_by_model ON reports USING hash (model)",
        "CREATE INDEX reports_by_memory ON reports (memory_bytes)",
        "CREATE INDEX reports_by_firmware ON reports USING hash (firmware_version)",
        "CREATE INDEX reports_by_os ON reports USING hash (os_version)",
        "CREATE INDEX reports_by_disk ON reports (disk_bytes)",
        "CREATE TABLE report_records ("
        " report_id BIGINT NOT NULL REFERENCES reports (id),"
        " position INTEGER NOT NULL,"
        " data_type TEXT COLLATE \"C\" NOT NULL,"
        " record JSONB NOT NULL,"
        " PRIMARY KEY (report_id, position))",
        "CREATE INDEX report_records_by_type ON report_records USING hash (data_type)",
    };
    dialect.begin = "BEGIN";
    // Two programs that open a new database at once create its schema once.
    dialect.lockSchema = "SELECT pg_advisory_xact_lock(7478657890123)";
    // to_regclass gives NULL for a missing table, where naming the table directly would raise an
    // error and abort the transaction.
    dialect.hasSchemaVersionTable = "SELECT CASE WHEN to_regclass('schema_version') IS NULL THEN 0 ELSE 1 END";
    dialect.forUpdate = " FOR UPDATE";
    // strpos counts from 1 and gives 0 when absent: '25' in '1.25.0' gives 3. Unlike LIKE, it
    // takes "%" and "_" literally.
    dialect.contains = "strpos({}, ?) > 0";
    return dialect;
}

}  // namespace rg::fleet::detail

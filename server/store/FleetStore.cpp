// The store's common part: the location, the schema and its migration, the
// facts of a report, and every statement, over a pool of connections that
// either back end provides.
#include "FleetStore.h"

#include "SqlBackends.h"
#include "SqlConnection.h"

#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/ReportKeys.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <string_view>

namespace rg::fleet {

namespace {

using detail::Dialect;
using detail::SqlConnection;
using detail::SqlRow;
using detail::SqlValue;

// The highest version schemaVersion() accepts, and the one migrate() writes. migrate() runs
// schemaV1 only on a database that has no schema yet, so raising this number needs an upgrade step
// there as well.
constexpr int kSchemaVersion = 1;
// Beyond this many connections a caller waits for one to come free: a
// PostgreSQL server allows some hundred clients in all.
constexpr std::size_t kPoolLimit = 16;
// How long acquire() waits before it gives up with a StoreError.
constexpr auto kPoolWait = std::chrono::seconds(60);
// Rows of report_records per INSERT: within either back end's limit of bound values.
constexpr std::size_t kRecordsPerInsert = 500;

// The storage data types, whose disks add up to the disk size.
constexpr std::array<std::string_view, 6> kStorageDataTypes = {
    "RGStorageDataType",      "RGNVMeDataType",        "RGSerialATADataType",
    "RGParallelATADataType",  "RGParallelSCSIDataType", "RGFibreChannelDataType",
};
// Groups whose volumes lie on other disks or files, or on another machine:
// counting them would count a disk twice.
constexpr std::array<std::string_view, 4> kVirtualDiskGroups = {
    "loop_devices", "device_mapper_volumes", "software_raid_volumes", "network_block_devices",
};

template <std::size_t N>
bool isOneOf(std::string_view text, const std::array<std::string_view, N>& table) {
    return std::find(table.begin(), table.end(), text) != table.end();
}

// Reads a column's text as a number. Null and text that doesn't start with a number give 0, and so
// does a number too large for 64 bits, because from_chars then leaves the value as it was.
// Trailing characters are ignored: "12abc" gives 12.
std::int64_t toInteger(const std::optional<std::string>& text) {
    std::int64_t value = 0;
    if (!text) return 0;
    std::from_chars(text->data(), text->data() + text->size(), value);
    return value;
}

// Keeps null apart from 0, so that a fact the report didn't give stays absent instead of reading
// as a size of zero.
std::optional<std::int64_t> toOptionalInteger(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return toInteger(text);
}

// A text fact, NUL as U+FFFD: a PostgreSQL text cannot hold NUL (it would end
// the value there), and both back ends keep and compare a fact alike.
std::optional<std::string> stringFact(const PlistValue& item, std::string_view key) {
    const PlistValue* value = item.find(key);
    // An empty string counts as a missing fact; factsOfRecords() relies on this to fall back from
    // one key to another.
    if (!value || !value->isString() || value->stringValue().empty()) return std::nullopt;
    std::string text;
    for (char c : value->stringValue()) {
        if (c == '\0')
            text += "\xEF\xBF\xBD";
        else
            text.push_back(c);
    }
    return text;
}

// Takes a size as a signed 64-bit number, the type of the facts. An unsigned value above the
// signed maximum is cut to that maximum, which has to be tested before the value is read as
// signed. A negative or non-integer value is no size at all.
std::optional<std::int64_t> byteCount(const PlistValue* value) {
    if (!value || !value->isInteger()) return std::nullopt;
    if (value->isUnsignedInteger() && value->unsignedValue() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max();
    if (value->integerValue() < 0) return std::nullopt;
    return value->integerValue();
}

// The first dictionary item of a data type's record, or null.
PlistValue firstItem(const PlistValue& record) {
    for (const PlistValue& item : record.get(keys::kItems).elements())
        if (item.isDictionary()) return item;
    return {};
}

// Checks that text is well-formed UTF-8 by decoding each character. NUL passes as an ordinary
// one-byte character, so callers that can't accept it test for it themselves.
bool validUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        // The lead byte's high bits give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3
        // and 11110xxx is 4. Any other byte, such as a continuation byte with no lead, gives 0 and
        // is refused, as is a character cut off by the end of the text.
        int length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || end - p < length) return false;
        // The mask keeps the lead byte's payload bits, and each continuation byte adds six more.
        // For E2 82 AC the mask is 0x0F: 0x2, then 0x82, then 0x20AC, the euro sign.
        std::uint32_t cp = length == 1 ? c : c & (0x7F >> length);
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, values past the end of Unicode and UTF-16 surrogates. C0 80, for
        // example, decodes to 0, which is below 0x80, the smallest value that needs two bytes.
        if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += length;
    }
    return true;
}

// The level of a report document as the document reader opens it, within
// the levels that a report is shown at.
int detailLevelOfRecords(const PlistValue& records) {
    return std::clamp(RGDocument::detailLevelOfRecords(records), keys::kDetailMini, keys::kDetailFull);
}

// Runs before anything is written or a connection is leased. It throws RejectedReport, which marks
// the report itself as at fault, where StoreError tells of trouble with the database.
void checkIncoming(const IncomingReport& report) {
    const std::string& serial = report.serialNumber;
    if (serial.empty()) throw RejectedReport("the serial number is empty");
    // The limit counts bytes, not characters, so a serial number with non-ASCII letters reaches it
    // sooner.
    if (serial.size() > kMaxSerialNumberBytes)
        throw RejectedReport("the serial number is longer than " + std::to_string(kMaxSerialNumberBytes) + " bytes");
    if (serial.find('\0') != std::string::npos || !validUtf8(serial))
        throw RejectedReport("the serial number is not UTF-8 text without NUL characters");
    if (!validUtf8(report.sender) || report.sender.find('\0') != std::string::npos)
        throw RejectedReport("the sender's address is not UTF-8 text without NUL characters");
    // factsOfRecords() and the loop in addReport() look up keys in each record, so the records
    // must be an array of dictionaries before either runs.
    if (!report.records.isArray()) throw RejectedReport("the report's records are not an array");
    for (const PlistValue& record : report.records.elements())
        if (!record.isDictionary()) throw RejectedReport("a record of the report is not a dictionary");
}

// JSON text for a database that cannot hold U+0000 in a JSON string: each
// "\u0000" escape becomes "\ufffd" (the document column keeps the exact text).
std::string withoutJsonNul(std::string json) {
    // Tracks whether the scan is inside a JSON string, the only place where a backslash begins an
    // escape.
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (!inString) {
            inString = c == '"';
            continue;
        }
        if (c == '"') {
            inString = false;
        } else if (c == '\\' && i + 1 < json.size()) {
            // The replacement is as long as what it replaces, so the index stays right and the
            // text doesn't move.
            if (json.compare(i + 1, 5, "u0000") == 0) json.replace(i + 2, 4, "fffd");
            // Skipping this character keeps an escaped quote from ending the string. It also keeps
            // an escaped backslash followed by the plain text u0000 unchanged, since its second
            // backslash isn't taken for the start of a new escape.
            ++i;  // the escaped character, or the "u" of a code
        }
    }
    return json;
}

// Hands out connections one caller at a time. They are opened on demand, up to kPoolLimit, and
// kept for reuse once given back. The pool must outlive its leases, because each lease refers to
// it.
class ConnectionPool {
public:
    using Opener = std::function<std::unique_ptr<SqlConnection>()>;
    explicit ConnectionPool(Opener opener) : opener_(std::move(opener)) {}

    // Owns a connection for the length of a scope and gives it back when destroyed. It can't be
    // copied, so a connection is never given back twice; acquire() returns it without a copy
    // because the lease is built directly in the caller's place.
    class Lease {
    public:
        Lease(ConnectionPool& pool, std::unique_ptr<SqlConnection> connection)
            : pool_(pool), connection_(std::move(connection)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.giveBack(std::move(connection_)); }
        SqlConnection* operator->() const { return connection_.get(); }
        SqlConnection& operator*() const { return *connection_; }

    private:
        ConnectionPool& pool_;
        std::unique_ptr<SqlConnection> connection_;
    };

    Lease acquire() {
        std::unique_lock<std::mutex> lock(mutex_);
        // A caller can go on either with an idle connection or with room to open another. The
        // condition is tested again at each wake-up, as another caller may have been quicker.
        if (!available_.wait_for(lock, kPoolWait, [this] { return !idle_.empty() || open_ < kPoolLimit; }))
            throw StoreError("no database connection came free within " +
                             std::to_string(std::chrono::seconds(kPoolWait).count()) + " seconds");
        if (!idle_.empty()) {
            // The connection given back last is reused first.
            std::unique_ptr<SqlConnection> connection = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(connection));
        }
        // The place is counted before the lock is let go, so that callers opening connections at
        // the same moment can't pass the limit together.
        ++open_;
        // Opening may take a while, so it happens without the lock; others can still take or
        // return connections meanwhile.
        lock.unlock();
        try {
            return Lease(*this, opener_());
        } catch (...) {
            // Opening failed and no lease was made, so the place taken above is released here,
            // which also wakes a waiting caller.
            giveBack(nullptr);
            throw;
        }
    }

private:
    // Returns a usable connection to the idle list. A null or unusable one gives up its place in
    // the count instead, so that a later acquire() may open a fresh one. Either way one caller can
    // proceed, hence a single notification.
    void giveBack(std::unique_ptr<SqlConnection> connection) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (connection && connection->usable())
                idle_.push_back(std::move(connection));
            else
                --open_;
        }
        available_.notify_one();
    }

    Opener opener_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<SqlConnection>> idle_;
    // Never above kPoolLimit, and never below the number of idle connections.
    std::size_t open_ = 0;  // idle and leased
};

// Runs work(connection) between the dialect's BEGIN and COMMIT on a pooled
// connection; any failure rolls back. A connection that the server dropped
// while it sat in the pool (a restart, an idle timeout) fails at BEGIN, before
// any of the work is sent: the work then goes to another connection, so that
// an upload is not refused for a connection that was already gone.
template <typename Work>
auto inTransaction(ConnectionPool& pool, const Dialect& dialect, Work work) {
    // Up to kPoolLimit connections may have gone stale together, for example after a server
    // restart. With that many retries allowed, one caller can discard all 16 and still open a new
    // one on the 17th attempt.
    for (std::size_t attempt = 0;; ++attempt) {
        // The lease lasts for one round of the loop. When the round is abandoned, its destructor
        // drops the dead connection and frees its place before the next acquire().
        ConnectionPool::Lease connection = pool.acquire();
        try {
            connection->execute(dialect.begin);
        } catch (const StoreError&) {
            if (!connection->usable() && attempt < kPoolLimit) continue;
            throw;
        }
        // Nothing is retried from here on, so the work runs at most once. After a failed COMMIT
        // the outcome may be unknown, and a second run could store a report twice.
        try {
            auto result = work(*connection);
            connection->execute("COMMIT");
            return result;
        } catch (...) {
            try {
                if (connection->usable()) connection->execute("ROLLBACK");
            } catch (const StoreError&) {
                // The first failure is the one to report.
            }
            throw;
        }
    }
}

// Columns of a machine with its latest report's facts, in MachineSummary's order.
constexpr const char* kSummaryColumns =
    "m.serial_number, m.first_seen, m.last_seen, r.id, r.model, r.memory_bytes, r.firmware_version, "
    "r.os_version, r.disk_bytes";

// Reads columns by position, so this and kSummaryColumns must change together. For a machine
// without a latest report the joined columns are null: latestReport becomes 0 and the facts stay
// empty.
MachineSummary summaryOfRow(const SqlRow& row) {
    MachineSummary summary;
    summary.serialNumber = row[0].value_or("");
    summary.firstSeen = toInteger(row[1]);
    summary.lastSeen = toInteger(row[2]);
    summary.latestReport = toInteger(row[3]);
    summary.facts.model = row[4];
    summary.facts.memoryBytes = toOptionalInteger(row[5]);
    summary.facts.firmwareVersion = row[6];
    summary.facts.osVersion = row[7];
    summary.facts.diskBytes = toOptionalInteger(row[8]);
    return summary;
}

// Columns of a report, in StoredReport's order.
constexpr const char* kReportColumns = "r.id, m.serial_number, r.received_at, r.detail_level, r.sender";

// Reads columns by position in the order of kReportColumns; columns that a query adds after them
// are left to that query.
StoredReport reportOfRow(const SqlRow& row) {
    StoredReport report;
    report.id = toInteger(row[0]);
    report.serialNumber = row[1].value_or("");
    report.receivedAt = toInteger(row[2]);
    report.detailLevel = static_cast<int>(toInteger(row[3]));
    report.sender = row[4].value_or("");
    return report;
}

struct FactColumn {
    const char* column;
    // Whether the column holds a number of bytes. find() then binds the condition's number instead
    // of its text, and refuses Contains.
    bool isSize;
};

// Maps a fact to a fixed column name. These names go straight into the SQL text, while the value
// compared is bound as a parameter.
FactColumn columnOf(FactCondition::Fact fact) {
    switch (fact) {
    case FactCondition::Fact::Model: return {"r.model", false};
    case FactCondition::Fact::Memory: return {"r.memory_bytes", true};
    case FactCondition::Fact::FirmwareVersion: return {"r.firmware_version", false};
    case FactCondition::Fact::OsVersion: return {"r.os_version", false};
    case FactCondition::Fact::DiskSize: return {"r.disk_bytes", true};
    }
    throw StoreError("an unknown fact in a condition");
}

// The SQL comparison sign, or null for Contains, which has no common sign and is built from the
// dialect's pattern in find().
const char* operatorOf(FactCondition::Op op) {
    switch (op) {
    case FactCondition::Op::Less: return "<";
    case FactCondition::Op::LessOrEqual: return "<=";
    case FactCondition::Op::Equal: return "=";
    case FactCondition::Op::NotEqual: return "<>";
    case FactCondition::Op::GreaterOrEqual: return ">=";
    case FactCondition::Op::Greater: return ">";
    case FactCondition::Op::Contains: return nullptr;
    }
    throw StoreError("an unknown operator in a condition");
}

// The one store for both back ends. What differs between them comes in through the dialect, the
// function that opens a connection, and the flag for NUL in JSON.
class SqlStore final : public FleetStore {
public:
    SqlStore(Dialect dialect, ConnectionPool::Opener opener, bool jsonWithoutNul)
        : dialect_(std::move(dialect)), pool_(std::move(opener)), jsonWithoutNul_(jsonWithoutNul) {}

    // Creates the schema in a database that has none. open() calls it before it hands the store
    // out, so the other methods can count on the tables being there.
    void migrate() {
        // A database already at this version is only read: opening it takes
        // no write lock that the collector's uploads would wait for.
        if (schemaVersion(*pool_.acquire()) == kSchemaVersion) return;
        inTransaction(pool_, dialect_, [&](SqlConnection& connection) {
            // Two programs may both have found an empty database. Where the dialect has a lock
            // statement, the second waits here, and the check below then finds the schema that the
            // first one made.
            if (!dialect_.lockSchema.empty()) connection.execute(dialect_.lockSchema);
            if (schemaVersion(connection)) return 0;  // made meanwhile, and checked
            // The tables and the version row are committed together, so a failure halfway leaves
            // no schema without its version.
            for (const std::string& statement : dialect_.schemaV1) connection.execute(statement);
            connection.query("INSERT INTO schema_version (version) VALUES (?)", {SqlValue::of(kSchemaVersion)});
            return 0;
        });
    }

    // Stores a report and returns its id. Checking, finding the facts and writing the JSON come
    // first; then one transaction adds the machine, the report and its records and refreshes the
    // machine's summary columns, so readers see all of it or nothing.
    std::int64_t addReport(const IncomingReport& report) override {
        checkIncoming(report);
        const MachineFacts facts = factsOfRecords(report.records);
        // Written before the transaction: it holds no lock while it works.
        std::vector<std::pair<std::string, std::string>> records;  // data type, JSON
        records.reserve(report.records.size());
        for (const PlistValue& record : report.records.elements()) {
            PlistWriteResult json = writePlistJson(record);
            if (!json.ok) throw RejectedReport("a record cannot be written as JSON: " + json.error);
            const PlistValue* type = record.find(keys::kDataType);
            // A record whose data type is missing or not a string is still stored, with an empty
            // type.
            records.emplace_back(type && type->isString() ? std::string(type->stringValue()) : std::string(),
                                 jsonWithoutNul_ ? withoutJsonNul(std::move(json.bytes)) : std::move(json.bytes));
        }
        return inTransaction(pool_, dialect_, [&](SqlConnection& connection) {
            // For a known machine this changes nothing. The times given here only start a new row,
            // as the UPDATE at the end works them out again: if a report received at 100 is
            // followed by a late one from 90, first_seen becomes 90, last_seen stays 100 and the
            // latest report stays the one from 100.
            connection.query("INSERT INTO machines (serial_number, first_seen, last_seen) VALUES (?, ?, ?) "
                              "ON CONFLICT DO NOTHING",
                              {SqlValue::text(report.serialNumber), SqlValue::of(report.receivedAt),
                               SqlValue::of(report.receivedAt)});
            // Locked, so that a writer of the same machine that started later
            // sees this report when it works out the machine's latest one.
            std::vector<SqlRow> rows = connection.query(
                "SELECT id FROM machines WHERE serial_number = ?" + dialect_.forUpdate, {SqlValue::text(report.serialNumber)});
            if (rows.empty()) throw StoreError("the machine's row was not found after it was stored");
            const std::int64_t machine = toInteger(rows[0][0]);
            rows = connection.query(
                "INSERT INTO reports (machine_id, received_at, detail_level, sender, document, model, memory_bytes, "
                "firmware_version, os_version, disk_bytes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
                {SqlValue::of(machine), SqlValue::of(report.receivedAt),
                 SqlValue::of(std::int64_t(detailLevelOfRecords(report.records))), SqlValue::text(report.sender),
                 SqlValue::blob(report.document), SqlValue::of(facts.model), SqlValue::of(facts.memoryBytes),
                 SqlValue::of(facts.firmwareVersion), SqlValue::of(facts.osVersion), SqlValue::of(facts.diskBytes)});
            if (rows.empty()) throw StoreError("the report's row was not stored");
            const std::int64_t id = toInteger(rows[0][0]);
            // Writes the records in batches: 1200 records go as 0 to 499, 500 to 999 and 1000 to
            // 1199. A full batch binds 2000 values, and a report with no records runs no INSERT
            // here.
            for (std::size_t first = 0; first < records.size(); first += kRecordsPerInsert) {
                const std::size_t end = std::min(records.size(), first + kRecordsPerInsert);
                std::string sql = "INSERT INTO report_records (report_id, position, data_type, record) VALUES ";
                std::vector<SqlValue> values;
                values.reserve(4 * (end - first));
                for (std::size_t i = first; i < end; ++i) {
                    sql += i == first ? "(?, ?, ?, ?)" : ", (?, ?, ?, ?)";
                    values.push_back(SqlValue::of(id));
                    // The position counts through the whole report and doesn't start again with
                    // each batch, so the records' order can be restored.
                    values.push_back(SqlValue::of(std::int64_t(i)));
                    values.push_back(SqlValue::text(records[i].first));
                    values.push_back(SqlValue::text(records[i].second));
                }
                connection.query(sql, values);
            }
            // Reports may arrive out of order: the machine's times and latest
            // report follow the received times, the later id winning a tie.
            connection.query(
                "UPDATE machines SET "
                "first_seen = (SELECT min(received_at) FROM reports WHERE machine_id = ?), "
                "last_seen = (SELECT max(received_at) FROM reports WHERE machine_id = ?), "
                "latest_report = (SELECT id FROM reports WHERE machine_id = ? ORDER BY received_at DESC, id DESC "
                "LIMIT 1) WHERE id = ?",
                {SqlValue::of(machine), SqlValue::of(machine), SqlValue::of(machine), SqlValue::of(machine)});
            return id;
        });
    }

    // The LEFT JOIN keeps a machine that has no latest report, where find() leaves it out.
    std::vector<MachineSummary> machines() override {
        return summaries(std::string("SELECT ") + kSummaryColumns +
                             " FROM machines m LEFT JOIN reports r ON r.id = m.latest_report ORDER BY m.serial_number",
                         {});
    }

    // Oldest report first, with the id settling equal times. An unknown serial number gives an
    // empty list, not an error. The lease is a temporary, so the connection is back in the pool
    // before the rows are converted.
    std::vector<StoredReport> history(const std::string& serialNumber) override {
        std::vector<SqlRow> rows =
            pool_.acquire()->query(std::string("SELECT ") + kReportColumns +
                                       " FROM machines m JOIN reports r ON r.machine_id = m.id "
                                       "WHERE m.serial_number = ? ORDER BY r.received_at, r.id",
                                   {SqlValue::text(serialNumber)});
        std::vector<StoredReport> reports;
        reports.reserve(rows.size());
        for (const SqlRow& row : rows) reports.push_back(reportOfRow(row));
        return reports;
    }

    // Gives nullopt when no machine with a latest report has this serial number, and then leaves
    // the caller's report untouched. The report pointer may be null when only the document is
    // wanted.
    std::optional<std::string> latestDocument(const std::string& serialNumber, StoredReport* report) override {
        std::vector<SqlRow> rows =
            pool_.acquire()->query(std::string("SELECT ") + kReportColumns +
                                       ", r.document FROM machines m JOIN reports r ON r.id = m.latest_report "
                                       "WHERE m.serial_number = ?",
                                   {SqlValue::text(serialNumber)});
        if (rows.empty()) return std::nullopt;
        if (report) *report = reportOfRow(rows[0]);
        // The document follows the five columns of kReportColumns, so it is at index 5; adding a
        // column there moves it.
        return rows[0][5].value_or("");
    }

    // Machines whose latest report meets all the conditions; with no conditions, every machine
    // that has a latest report. A fact that is null matches no comparison in SQL, not even <>, so
    // machines lacking the fact are left out.
    std::vector<MachineSummary> find(const std::vector<FactCondition>& conditions) override {
        std::string sql = std::string("SELECT ") + kSummaryColumns +
                          " FROM machines m JOIN reports r ON r.id = m.latest_report";
        std::vector<SqlValue> values;
        for (const FactCondition& condition : conditions) {
            const FactColumn fact = columnOf(condition.fact);
            // Each condition adds exactly one value, so the list is empty only at the first one.
            sql += values.empty() ? " WHERE " : " AND ";
            if (const char* op = operatorOf(condition.op)) {
                sql += std::string(fact.column) + " " + op + " ?";
            } else {
                if (fact.isSize) throw StoreError("~ (contains) compares text facts, not sizes");
                std::string contains = dialect_.contains;
                // The dialect's pattern must hold "{}", which marks where the column name goes;
                // without it, replace() would throw.
                contains.replace(contains.find("{}"), 2, fact.column);
                sql += contains;
            }
            // One value for each condition, in the order of the placeholders in the SQL text.
            values.push_back(fact.isSize ? SqlValue::of(condition.number) : SqlValue::text(condition.text));
        }
        return summaries(sql + " ORDER BY m.serial_number", values);
    }

private:
    // The database's schema version, checked; nullopt where it has no schema yet.
    std::optional<std::int64_t> schemaVersion(SqlConnection& connection) {
        std::vector<SqlRow> rows = connection.query(dialect_.hasSchemaVersionTable, {});
        if (rows.empty() || toInteger(rows[0][0]) == 0) return std::nullopt;
        rows = connection.query("SELECT max(version) FROM schema_version", {});
        const std::optional<std::string> found = rows.empty() ? std::nullopt : rows[0][0];
        // A version table without a row is an error and not a new database; otherwise migrate()
        // would try to create tables over existing ones.
        if (!found) throw StoreError("the database's schema_version table is empty");
        const std::int64_t version = toInteger(found);
        // A newer schema may hold things this program would misread or break, so the store refuses
        // to open it.
        if (version > kSchemaVersion)
            throw StoreError("the database's schema version " + std::to_string(version) +
                             " is newer than this program knows (" + std::to_string(kSchemaVersion) + ")");
        if (version < 1) throw StoreError("the database's schema version " + std::to_string(version) + " is unknown");
        return version;
    }

    // Runs a query whose columns are kSummaryColumns, in that order, for machines() and find().
    std::vector<MachineSummary> summaries(const std::string& sql, const std::vector<SqlValue>& values) {
        std::vector<SqlRow> rows = pool_.acquire()->query(sql, values);
        std::vector<MachineSummary> result;
        result.reserve(rows.size());
        for (const SqlRow& row : rows) result.push_back(summaryOfRow(row));
        return result;
    }

    Dialect dialect_;
    ConnectionPool pool_;
    bool jsonWithoutNul_;
};

}  // namespace

// Opens the store that the location names: a PostgreSQL URL with either usual scheme, or else the
// path of an SQLite file. The store is returned only after migrate() succeeds; a failure there
// reaches the caller as an exception.
std::unique_ptr<FleetStore> FleetStore::open(const std::string& location) {
    std::unique_ptr<SqlStore> store;
    if (location.starts_with("postgresql://") || location.starts_with("postgres://")) {
        store = std::make_unique<SqlStore>(detail::postgresDialect(),
                                           [location] { return detail::openPostgres(location); }, true);
    } else {
        // The file is prepared once, while the opener runs for each new connection. It holds its
        // own copy of the path, as it is called long after this function has returned.
        const std::string path = detail::prepareSqliteFile(location);
        store = std::make_unique<SqlStore>(detail::sqliteDialect(), [path] { return detail::openSqlite(path); }, false);
    }
    store->migrate();
    return store;
}

// Prefers XDG_STATE_HOME, then HOME, then the home folder in the user database. A relative path in
// either variable is ignored, since the database's place would then depend on the working
// directory. With HOME=/root alone the result is /root/.local/state/rigscan/fleet.sqlite.
std::string FleetStore::defaultLocation() {
    std::string base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        std::string homeFolder = home && home[0] == '/' ? home : "";
        if (homeFolder.empty())
            if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) homeFolder = entry->pw_dir;
        if (homeFolder.empty()) throw StoreError("no home folder to keep the database in; name one with --database");
        base = homeFolder + "/.local/state";
    }
    return base + "/rigscan/fleet.sqlite";
}

// Gathers the facts that find() compares in one pass over the records. A fact that no record gives
// stays empty. If a hardware or software record occurs more than once, the last one decides, while
// disk sizes add up over all storage records.
MachineFacts factsOfRecords(const PlistValue& records) {
    MachineFacts facts;
    // Tells a total of zero from no disk size found at all; only the latter leaves the fact empty.
    bool anyDisk = false;
    std::int64_t disks = 0;
    for (const PlistValue& record : records.elements()) {
        const PlistValue type = record.get(keys::kDataType);
        if (!type.isString()) continue;
        const std::string_view dataType = type.stringValue();
        if (dataType == "RGHardwareDataType") {
            const PlistValue item = firstItem(record);
            facts.model = stringFact(item, "machine_name");
            if (!facts.model) facts.model = stringFact(item, "machine_model");
            // What the kernel can use: the one memory fact held as a byte count.
            facts.memoryBytes = byteCount(item.find("usable_memory"));
            facts.firmwareVersion = stringFact(item, "boot_rom_version");
        } else if (dataType == "RGSoftwareDataType") {
            facts.osVersion = stringFact(firstItem(record), "os_version");
        } else if (isOneOf(dataType, kStorageDataTypes)) {
            // Groups (controllers, kinds of device), each with its disks.
            for (const PlistValue& group : record.get(keys::kItems).elements()) {
                if (isOneOf(group.get(keys::kName).stringValue(), kVirtualDiskGroups)) continue;
                for (const PlistValue& disk : group.get(keys::kItems).elements())
                    if (std::optional<std::int64_t> size = byteCount(disk.find(keys::kSizeInBytes))) {
                        anyDisk = true;
                        // Adds without overflow: the room left is worked out first, and a size
                        // that doesn't fit sets the total to the maximum. The subtraction can't
                        // overflow because byteCount() gives no negative sizes.
                        disks = *size > std::numeric_limits<std::int64_t>::max() - disks
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : disks + *size;
                    }
            }
        }
    }
    if (anyDisk) facts.diskBytes = disks;
    return facts;
}

}  // namespace rg::fleet

// FleetStore: where the collector keeps the reports that machines upload,
// and what rigscan-fleet asks of them. One narrow interface with two back
// ends: SQLite (one file, no server; the default) and PostgreSQL (a site's
// server, named by a postgresql:// URI). Every question is one SQL query on
// either back end; every upload is one transaction, so a report is stored
// whole or not at all.
#pragma once

#include <RGSupport/PlistValue.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rg::fleet {

// A failure of the database: cannot open, a query that fails, a schema
// newer than this program knows. what() is one line, without report content.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An upload that the store refuses whatever the database's state: a serial
// number that is empty, longer than kMaxSerialNumberBytes, not UTF-8 or
// holding a NUL; records that are not an array of dictionaries. The
// collector answers it as the client's fault; nothing is stored.
class RejectedReport : public StoreError {
public:
    using StoreError::StoreError;
};

inline constexpr std::size_t kMaxSerialNumberBytes = 64 * 1024;

// One upload, as the collector has read and checked it.
struct IncomingReport {
    std::string serialNumber;  // the form's "serial_number" part
    std::string sender;        // the peer's address, as "ADDR" or "[ADDR]" with no port
    std::string document;      // the report document's text (XML), decompressed
    PlistValue records;        // that document parsed: an array of records
    std::int64_t receivedAt = 0;  // milliseconds since 1970, UTC
};

struct StoredReport {
    std::int64_t id = 0;
    std::string serialNumber;
    std::int64_t receivedAt = 0;  // milliseconds since 1970, UTC
    int detailLevel = 0;          // -1 mini, 0 basic, 1 full
    std::string sender;
};

// The few well-known facts of a report that `find` asks about, taken from
// its records when it is stored. Absent where the report does not say.
struct MachineFacts {
    std::optional<std::string> model;
    std::optional<std::int64_t> memoryBytes;
    std::optional<std::string> firmwareVersion;
    std::optional<std::string> osVersion;
    std::optional<std::int64_t> diskBytes;  // the sum of the disks' sizes
};

struct MachineSummary {
    std::string serialNumber;
    std::int64_t firstSeen = 0;  // milliseconds since 1970, UTC
    std::int64_t lastSeen = 0;
    std::int64_t latestReport = 0;  // the id of its latest report
    MachineFacts facts;             // of its latest report
};

// A `find` condition: one well-known fact compared with a value.
struct FactCondition {
    enum class Fact { Model, Memory, FirmwareVersion, OsVersion, DiskSize };
    enum class Op { Less, LessOrEqual, Equal, NotEqual, GreaterOrEqual, Greater, Contains };
    Fact fact = Fact::Model;
    Op op = Op::Equal;
    std::string text;            // for the text facts
    std::int64_t number = 0;     // for the sizes, in bytes
};

class FleetStore {
public:
    virtual ~FleetStore() = default;

    // A file path (SQLite, created with its folder where missing) or a
    // postgresql:// URI. Creates the schema, or migrates an older one.
    // Throws StoreError.
    static std::unique_ptr<FleetStore> open(const std::string& location);
    // The default location: rigscan/fleet.sqlite under $XDG_STATE_HOME
    // (else ~/.local/state).
    static std::string defaultLocation();

    // Stores the report, its machine and one row per data type, in one
    // transaction; returns the report's id. Safe to call from many threads
    // on one store.
    virtual std::int64_t addReport(const IncomingReport& report) = 0;

    virtual std::vector<MachineSummary> machines() = 0;
    virtual std::vector<StoredReport> history(const std::string& serialNumber) = 0;
    // The latest report's document text, absent for an unknown machine.
    virtual std::optional<std::string> latestDocument(const std::string& serialNumber,
                                                      StoredReport* report = nullptr) = 0;
    // The machines whose latest report meets every condition.
    virtual std::vector<MachineSummary> find(const std::vector<FactCondition>& conditions) = 0;
};

// Takes the well-known facts from a report's records.
MachineFacts factsOfRecords(const PlistValue& records);

}  // namespace rg::fleet

// Reports for the fleet's tests: the captured machine's document as an
// upload brings it, and small reports that hold chosen facts.
#pragma once

#include "FixturePackages.h"
#include "FleetStore.h"
#include "PeerTools.h"
#include "PostgresServer.h"

#include <RGSupport/PlistCodec.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace rgtest::fleet {

using rg::PlistValue;
using rg::fleet::IncomingReport;

inline constexpr std::int64_t kGB = 1000LL * 1000 * 1000;

inline std::string fixtureDocument() {
    return rgtest::readWholeFile(std::string(RG_SOURCE_DIR) + "/tests/expected/machines/vm-test.xml");
}

inline IncomingReport incoming(const std::string& serial, const std::string& document, std::int64_t receivedAt) {
    IncomingReport report;
    report.serialNumber = serial;
    report.sender = "127.0.0.1";
    report.document = document;
    report.records = rg::parsePlistXml(document, rg::PlistMutability::Immutable).value;
    report.receivedAt = receivedAt;
    return report;
}

// A record of one data type with one item.
inline PlistValue record(std::string_view dataType, PlistValue item) {
    PlistValue items = PlistValue::array();
    items.append(std::move(item));
    PlistValue result = PlistValue::dictionary();
    result.set("_dataType", PlistValue::string(dataType));
    result.set("_items", items);
    return result;
}

inline PlistValue dict(std::initializer_list<std::pair<std::string_view, PlistValue>> entries) {
    PlistValue result = PlistValue::dictionary();
    for (const auto& [key, value] : entries) result.set(key, value);
    return result;
}

inline PlistValue list(std::initializer_list<PlistValue> elements) {
    PlistValue result = PlistValue::array();
    for (const PlistValue& element : elements) result.append(element);
    return result;
}

inline PlistValue text(std::string_view value) { return PlistValue::string(value); }
inline PlistValue bytes(std::int64_t value) { return PlistValue::integer(value); }

// A group of disks in a storage data type, each "size_in_bytes".
inline PlistValue diskGroup(std::string_view name, std::initializer_list<std::int64_t> sizes) {
    PlistValue disks = PlistValue::array();
    for (std::int64_t size : sizes) disks.append(dict({{"size_in_bytes", bytes(size)}}));
    return dict({{"_name", text(name)}, {"_items", disks}});
}

// A small report with the well-known facts, as an upload brings it.
inline IncomingReport synthetic(const std::string& serial, const std::string& model, std::int64_t memory,
                         const std::string& firmware, const std::string& os, std::int64_t disk,
                         std::int64_t receivedAt) {
    PlistValue records = list({
        record("RGHardwareDataType", dict({{"_name", text("hardware_overview")},
                                           {"machine_name", text(model)},
                                           {"usable_memory", bytes(memory)},
                                           {"boot_rom_version", text(firmware)}})),
        record("RGSoftwareDataType", dict({{"_name", text("os_overview")}, {"os_version", text(os)}})),
        record("RGNVMeDataType", diskGroup("controller", {disk})),
    });
    rg::PlistWriteResult xml = rg::writePlistXml(records);
    IncomingReport report;
    report.serialNumber = serial;
    report.sender = "[::1]";
    report.document = xml.bytes;
    report.records = records;
    report.receivedAt = receivedAt;
    return report;
}

// A test run on either back end, by its parameter ("sqlite" or "postgres"):
// location_ is a new SQLite file (in a folder yet to be made) or a new,
// empty PostgreSQL database.
class BackendTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override;

    rgtest::TempDir folder_;
    std::string location_;
};

}  // namespace rgtest::fleet

// In a test body or a SetUp(): declares server, the process's PostgreSQL
// server; where there is none, skips with the reason, or fails under CI=true.
#define RG_REQUIRE_POSTGRES(server)                                                                \
    ::rgtest::PostgresServer* server = ::rgtest::PostgresServer::shared();                        \
    do {                                                                                          \
        if (!server) {                                                                            \
            if (::rgtest::underCI()) FAIL() << "PostgreSQL missing under CI: " << ::rgtest::PostgresServer::why(); \
            GTEST_SKIP() << "PostgreSQL not available: " << ::rgtest::PostgresServer::why();       \
        }                                                                                         \
    } while (0)

inline void rgtest::fleet::BackendTest::SetUp() {
    if (GetParam() == "sqlite") {
        location_ = folder_.path() + "/state/fleet.sqlite";
        return;
    }
    RG_REQUIRE_POSTGRES(server);
    location_ = server->freshDatabase();
    ASSERT_FALSE(location_.empty()) << rgtest::PostgresServer::why();
}

// The fleet store on both back ends: reports of this machine and of a
// captured one stored and asked for again, the facts that `find` asks
// about, the schema's version, many writers at once, and hostile serials.
#include "FixturePackages.h"
#include "FleetReports.h"
#include "PostgresServer.h"
#include "ReporterRun.h"

#include "FleetStore.h"
#include "SqlBackends.h"

#include <RGSupport/PlistCodec.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

using rg::PlistValue;
using namespace rgtest::fleet;
using rg::fleet::FactCondition;
using rg::fleet::FleetStore;
using rg::fleet::IncomingReport;
using rg::fleet::StoreError;

// Keeps the order in which the store returned the machines, so comparing the result with a list
// checks the order as well as the members.
std::vector<std::string> serialsOf(const std::vector<rg::fleet::MachineSummary>& machines) {
    std::vector<std::string> serials;
    for (const auto& machine : machines) serials.push_back(machine.serialNumber);
    return serials;
}

// Calls factsOfRecords directly, with no database, so a failure here lies in reading the records
// and not in storing them.
TEST(FleetFacts, TakenFromTheRecordsAsTheReportersWriteThem) {
    struct Case {
        const char* name;
        PlistValue records;
        rg::fleet::MachineFacts expected;
    };
    // The expected facts stand in the order model, memory, firmware, operating system, disks. In
    // the storage case 500 + 100 + 20 GB give 620 GB. The left-out groups are told by their names
    // and not by their data type: the same RGStorageDataType holds both the counted virtio disks
    // and the uncounted loop devices. In the last case a group without disks gives no disk size
    // rather than 0, and an element that is no dictionary is passed over without an error.
    const Case cases[] = {
        {"nothing known", list({}), {}},
        {"the model's name before the product code, usable memory as bytes",
         list({record("RGHardwareDataType", dict({{"machine_name", text("Laptop 14")},
                                                  {"machine_model", text("LP14-2")},
                                                  {"usable_memory", PlistValue::unsignedInteger(8 * kGB)},
                                                  {"physical_memory", text("8 GB")},
                                                  {"boot_rom_version", text("1.2.3")}}))}),
         {"Laptop 14", 8 * kGB, "1.2.3", std::nullopt, std::nullopt}},
        {"the product code alone",
         list({record("RGHardwareDataType", dict({{"machine_model", text("SRV-1")}}))}),
         {"SRV-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {"disks of every storage data type added up; loop, mapped, RAID and network volumes not",
         list({record("RGNVMeDataType", diskGroup("controller", {500 * kGB})),
               record("RGStorageDataType", diskGroup("virtio_block_devices", {100 * kGB, 20 * kGB})),
               record("RGStorageDataType", diskGroup("loop_devices", {kGB})),
               record("RGStorageDataType", diskGroup("device_mapper_volumes", {400 * kGB})),
               record("RGStorageDataType", diskGroup("software_raid_volumes", {400 * kGB})),
               record("RGSerialATADataType", diskGroup("network_block_devices", {kGB})),
               record("RGSoftwareDataType", dict({{"os_version", text("Debian GNU/Linux 12 (bookworm)")}}))}),
         {std::nullopt, std::nullopt, std::nullopt, "Debian GNU/Linux 12 (bookworm)", 620 * kGB}},
        {"rendered sizes and facts of the wrong kind are not facts",
         list({record("RGHardwareDataType", dict({{"machine_name", bytes(3)}, {"usable_memory", text("8 GB")}})),
               record("RGStorageDataType", diskGroup("virtio_block_devices", {})),
               text("not a record")}),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const rg::fleet::MachineFacts facts = rg::fleet::factsOfRecords(c.records);
        EXPECT_EQ(facts.model, c.expected.model);
        EXPECT_EQ(facts.memoryBytes, c.expected.memoryBytes);
        EXPECT_EQ(facts.firmwareVersion, c.expected.firmwareVersion);
        EXPECT_EQ(facts.osVersion, c.expected.osVersion);
        EXPECT_EQ(facts.diskBytes, c.expected.diskBytes);
    }
}

// Runs each test once per back end. open() goes through the store and connect() goes round it with
// plain SQL, both to the location_ that SetUp() made for this one test, so tests can look at the
// tables or change them without meeting another test's rows.
class FleetStoreTest : public BackendTest {
protected:
    // Each call opens the same database anew, which is how tests check that a second opening finds
    // what the first one left.
    std::unique_ptr<FleetStore> open() { return FleetStore::open(location_); }
    std::unique_ptr<rg::fleet::detail::SqlConnection> connect() {
        return GetParam() == "sqlite" ? rg::fleet::detail::openSqlite(location_)
                                      : rg::fleet::detail::openPostgres(location_);
    }
    // The table's name is joined into the SQL as it stands, so pass only names written in the
    // test. The count is read on a connection of its own and therefore sees what the store has
    // committed.
    std::size_t count(const std::string& table) {
        return std::stoul(connect()->query("SELECT count(*) FROM " + table, {}).at(0).at(0).value_or("0"));
    }
};

TEST_P(FleetStoreTest, ReportsOfThisMachineAndACapturedOneAreListedFoundAndShown) {
    // The report tool writes this machine's document to standard output. Its status is checked
    // first, because a failed run would leave no usable document for the steps below.
    const rgtest::CapturedRun saved = rgtest::runReportTool({"-save", "-"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    const std::string thisMachine = saved.out, captured = fixtureDocument();
    ASSERT_FALSE(captured.empty());

    std::unique_ptr<FleetStore> store = open();
    // One serial number is used twice with another machine's report between, so the test can tell
    // a machine's first and latest report from the store's first and latest.
    const std::int64_t first = store->addReport(incoming("CAPTURED-1", captured, 1'000));
    const std::int64_t second = store->addReport(incoming("THIS-MACHINE", thisMachine, 2'000));
    const std::int64_t third = store->addReport(incoming("CAPTURED-1", captured, 3'000));
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);

    // Three reports give two machines: the second report of CAPTURED-1 moves lastSeen and
    // latestReport on but leaves firstSeen at 1'000. The list is asserted, not just expected,
    // because the lines below index into it.
    const auto machines = store->machines();
    ASSERT_EQ(serialsOf(machines), (std::vector<std::string>{"CAPTURED-1", "THIS-MACHINE"}));
    EXPECT_EQ(machines[0].firstSeen, 1'000);
    EXPECT_EQ(machines[0].lastSeen, 3'000);
    EXPECT_EQ(machines[0].latestReport, third);
    // The captured guest's facts as its records hold them.
    EXPECT_EQ(machines[0].facts.memoryBytes, 25270337536);
    EXPECT_EQ(machines[0].facts.osVersion, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(machines[0].facts.diskBytes, 274877906944);
    EXPECT_EQ(machines[0].facts.model, std::nullopt);
    // This machine's memory can't be written down beforehand, so the expected value is worked out
    // from the same document. The next check is needed because two missing values would also
    // compare equal.
    EXPECT_EQ(machines[1].facts.memoryBytes,
              rg::fleet::factsOfRecords(incoming("", thisMachine, 0).records).memoryBytes);
    EXPECT_TRUE(machines[1].facts.memoryBytes.has_value());

    // History runs from the oldest report to the newest and leaves out the report that another
    // machine sent in between. An unknown serial number gives an empty list, not an error.
    const auto history = store->history("CAPTURED-1");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].id, first);
    EXPECT_EQ(history[1].id, third);
    EXPECT_EQ(history[1].receivedAt, 3'000);
    EXPECT_EQ(history[1].sender, "127.0.0.1");
    EXPECT_EQ(history[1].detailLevel, -1);  // the capture says no level: its records' listing level
    EXPECT_TRUE(store->history("NO-SUCH-MACHINE").empty());

    // The document must come back exactly as it was sent, not written anew from the parsed
    // records. The optional second argument receives the report's details, and an unknown serial
    // number gives nullopt.
    rg::fleet::StoredReport latest;
    EXPECT_EQ(store->latestDocument("THIS-MACHINE", &latest), thisMachine);
    EXPECT_EQ(latest.id, second);
    EXPECT_EQ(latest.serialNumber, "THIS-MACHINE");
    EXPECT_EQ(latest.detailLevel, 1);  // saved at full
    EXPECT_EQ(store->latestDocument("NO-SUCH-MACHINE"), std::nullopt);

    // Memory is compared by the number and the operating system by the text. The bound is the
    // captured machine's exact memory, so GreaterOrEqual has to include equality. Only the first
    // result is checked, since the machine running the test may meet both conditions too.
    FactCondition memory{FactCondition::Fact::Memory, FactCondition::Op::GreaterOrEqual, {}, 25270337536};
    FactCondition os{FactCondition::Fact::OsVersion, FactCondition::Op::Contains, "bookworm", 0};
    EXPECT_EQ(serialsOf(store->find({memory, os}))[0], "CAPTURED-1");
    // One row per report and data type, each the record as JSON.
    const std::size_t records = incoming("", captured, 0).records.size() * 2 + incoming("", thisMachine, 0).records.size();
    // The captured document's records count twice because it was stored twice: a later report adds
    // its own rows and leaves the earlier report's rows in place.
    EXPECT_EQ(count("report_records"), records);
    // Asks for the first report by its id. Exactly one row may match, although the third report
    // holds the same data type from the same document.
    const auto json = connect()->query(
        "SELECT record FROM report_records WHERE report_id = ? AND data_type = 'RGSoftwareDataType'",
        {rg::fleet::detail::SqlValue::of(first)});
    ASSERT_EQ(json.size(), 1u);
    EXPECT_NE(json[0][0].value_or("").find("\"os_version\""), std::string::npos);
}

TEST_P(FleetStoreTest, FindComparesTheLatestReportsFacts) {
    std::unique_ptr<FleetStore> store = open();
    // The machines are added as laptop, tower, server, while the expected lists below have server
    // before tower. The results must therefore be ordered by serial number and not by arrival.
    store->addReport(synthetic("laptop", "Laptop 14", 8 * kGB, "1.10", "Debian GNU/Linux 12 (bookworm)", 500 * kGB, 10));
    store->addReport(synthetic("tower", "Tower 7", 32 * kGB, "2.4", "Debian GNU/Linux 11 (bullseye)", 2000 * kGB, 10));
    store->addReport(synthetic("server", "Server 2", 4 * kGB, "1.9", "Debian GNU/Linux 12 (bookworm)", 250 * kGB, 10));
    // The server's older report had less memory: only its latest counts.
    store->addReport(synthetic("server", "Server 2", 2 * kGB, "1.0", "Debian GNU/Linux 10 (buster)", 250 * kGB, 5));

    using F = FactCondition::Fact;
    using O = FactCondition::Op;
    struct Case {
        std::vector<FactCondition> conditions;
        std::vector<std::string> expected;
    };
    // No condition matches every machine, and several conditions must all hold: bookworm alone
    // fits laptop and server, and memory below 8 GB then leaves server. The laptop has exactly 8
    // GB, which tells Less from LessOrEqual. In byte order "1.10" comes before "1.9" because '1'
    // is less than '9' at the third character, so the laptop is found although its version would
    // be the higher one by number. Only the server's older report names buster, so that search
    // finds nothing.
    const Case cases[] = {
        {{}, {"laptop", "server", "tower"}},
        {{{F::Memory, O::Less, {}, 8 * kGB}}, {"server"}},
        {{{F::Memory, O::LessOrEqual, {}, 8 * kGB}}, {"laptop", "server"}},
        {{{F::Memory, O::Equal, {}, 32 * kGB}}, {"tower"}},
        {{{F::Memory, O::NotEqual, {}, 32 * kGB}}, {"laptop", "server"}},
        {{{F::Memory, O::Greater, {}, 2 * kGB}}, {"laptop", "server", "tower"}},
        {{{F::DiskSize, O::GreaterOrEqual, {}, 500 * kGB}}, {"laptop", "tower"}},
        {{{F::Model, O::Equal, "Tower 7", 0}}, {"tower"}},
        {{{F::Model, O::Contains, "top", 0}}, {"laptop"}},
        {{{F::Model, O::Contains, "TOP", 0}}, {}},  // exact text, case and all
        // Versions are texts, compared in byte order on both back ends.
        {{{F::FirmwareVersion, O::Less, "1.9", 0}}, {"laptop"}},
        {{{F::OsVersion, O::Contains, "bookworm", 0}, {F::Memory, O::Less, {}, 8 * kGB}}, {"server"}},
        {{{F::OsVersion, O::Contains, "buster", 0}}, {}},
        {{{F::Model, O::Contains, "%", 0}}, {}},  // no pattern characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.expected));
        EXPECT_EQ(serialsOf(store->find(c.conditions)), c.expected);
    }
    // The report received at 5 was added after the one received at 10. It moves firstSeen back to
    // 5 but must not replace the facts: the latest report is the one with the greatest time of
    // receipt, not the one added last.
    const auto server = store->find({{F::Model, O::Equal, "Server 2", 0}});
    ASSERT_EQ(server.size(), 1u);
    EXPECT_EQ(server[0].firstSeen, 5);
    EXPECT_EQ(server[0].lastSeen, 10);
    EXPECT_EQ(server[0].facts.firmwareVersion, "1.9");
    // Contains has no meaning for a number, so the condition is refused with an error instead of
    // quietly matching nothing.
    EXPECT_THROW(store->find({{F::Memory, O::Contains, "8", 0}}), StoreError);
}

TEST_P(FleetStoreTest, ASchemaNewerThanThisProgramIsRefused) {
    // The returned stores are dropped at once; only what they leave in the database matters. A
    // second opening must not add another version row, which the count of 1 shows.
    open();  // creates version 1
    open();  // and opens it again
    EXPECT_EQ(count("schema_version"), 1u);
    // Raises the version behind the store's back, as a later program would leave it. The tables
    // themselves stay as they were, so the version number alone must cause the refusal.
    connect()->execute("UPDATE schema_version SET version = 2");
    try {
        open();
        FAIL() << "a newer schema was opened";
    } catch (const StoreError& error) {
        EXPECT_STREQ(error.what(), "the database's schema version 2 is newer than this program knows (1)");
    }
}

TEST_P(FleetStoreTest, ManyWritersAtOnceStoreEveryReportOnce) {
    std::unique_ptr<FleetStore> store = open();
    // 200 reports over 20 machines make 10 for each. Threads 0, 20, 40 and so on up to 180 all
    // write to machine-0, so writers compete for the same machine's row as well as for the tables.
    constexpr int kThreads = 200, kMachines = 20;
    const IncomingReport base = incoming("", fixtureDocument(), 0);
    std::vector<std::thread> threads;
    // Given its full size before the threads start, so each thread writes its own element and no
    // lock is needed. The vector must not grow while they run.
    std::vector<std::int64_t> ids(kThreads, 0);
    std::atomic<int> failures{0};
    // The number i is captured by value because the loop goes on changing it while the threads
    // run. The other variables are captured by reference and must outlive the threads, which the
    // joins below ensure.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            IncomingReport report = base;
            report.serialNumber = "machine-" + std::to_string(i % kMachines);
            report.receivedAt = i;
            // An exception that left a thread's function would end the whole process, so a store
            // error is turned into a test failure here and counted.
            try {
                ids[static_cast<std::size_t>(i)] = store->addReport(report);
            } catch (const StoreError& error) {
                ADD_FAILURE() << error.what();
                ++failures;
            }
        });
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(failures, 0);
    // A set drops duplicates, so 200 distinct ids mean that no two writers were given the same
    // one.
    EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), std::size_t(kThreads));
    EXPECT_EQ(count("reports"), std::size_t(kThreads));
    const auto machines = store->machines();
    ASSERT_EQ(machines.size(), std::size_t(kMachines));
    // The threads may store in any order, so a machine's latest report need not be the last one
    // written. The machine's summary and its history must still agree on which one it is.
    for (const auto& machine : machines) {
        const auto history = store->history(machine.serialNumber);
        ASSERT_EQ(history.size(), std::size_t(kThreads / kMachines));
        EXPECT_EQ(machine.latestReport, history.back().id);
        EXPECT_EQ(machine.lastSeen, history.back().receivedAt);
    }
}

TEST_P(FleetStoreTest, HostileSerialsAreStoredAndFoundExactlyOrRefusedWhole) {
    std::unique_ptr<FleetStore> store = open();
    const std::string document = fixtureDocument();
    // Whole pieces are added until the text has at least 10 KiB. It mixes quotes, a comment mark,
    // a backslash, pattern characters and placeholders, each of which would change the statement
    // or the match if the serial number were made part of the SQL.
    std::string longSerial;
    while (longSerial.size() < 10 * 1024) longSerial += "'; DROP TABLE machines; -- \"\\%_?$1 ";
    const std::vector<std::string> serials = {
        "O'Brien\"; DELETE FROM reports; --", longSerial, "ünïcödé ✓ \t", "?", "%", "$1",
    };
    for (const std::string& serial : serials) store->addReport(incoming(serial, document, 1));
    const auto machines = store->machines();
    ASSERT_EQ(machines.size(), serials.size());
    // One report per serial number proves an exact match: taken as a pattern, "%" would have found
    // the reports of all six machines.
    for (const std::string& serial : serials) {
        SCOPED_TRACE(serial.substr(0, 40));
        ASSERT_EQ(store->history(serial).size(), 1u);
        EXPECT_EQ(store->history(serial)[0].serialNumber, serial);
        EXPECT_EQ(store->latestDocument(serial), document);
    }
    // One byte less at the end must find nothing, which shows that long serial numbers are
    // compared in full and not by a shortened beginning.
    EXPECT_TRUE(store->history(longSerial.substr(0, longSerial.size() - 1)).empty());

    // Refused before anything is stored, with the reason.
    struct Refused {
        std::string serial;
        PlistValue records;
        const char* message;
    };
    // The length 3 is given because a plain literal would end at the NUL. In "\xC3(" the first
    // byte announces a two-byte character, but the bracket can't continue it. The long serial
    // number is a single byte over the limit. The last three cases have a good serial number or
    // good records, so one thing alone is wrong in each.
    const Refused refused[] = {
        {"", list({}), "the serial number is empty"},
        {std::string("A\0B", 3), list({}), "the serial number is not UTF-8 text without NUL characters"},
        {"\xC3(", list({}), "the serial number is not UTF-8 text without NUL characters"},
        {std::string(rg::fleet::kMaxSerialNumberBytes + 1, 'x'), list({}),
         "the serial number is longer than 65536 bytes"},
        {"fine", dict({}), "the report's records are not an array"},
        {"fine", list({text("x")}), "a record of the report is not a dictionary"},
    };
    for (const Refused& r : refused) {
        IncomingReport report = incoming(r.serial, document, 2);
        // Replaces the records that were parsed from the document, so the document itself stays
        // valid and only the serial number or the records can cause the refusal.
        report.records = r.records;
        try {
            store->addReport(report);
            ADD_FAILURE() << "stored: " << r.message;
        } catch (const rg::fleet::RejectedReport& error) {
            EXPECT_STREQ(error.what(), r.message);
        }
    }
    // Both counts are still those from before the refused reports. In particular no machine "fine"
    // was left behind by a report whose records were turned down.
    EXPECT_EQ(count("machines"), serials.size());
    EXPECT_EQ(count("reports"), serials.size());

    // A NUL inside a record's string (a binary document can hold one) is stored too.
    IncomingReport withNul = synthetic("nul", std::string("a\0b", 3), 1, "1", "os", 1, 3);
    // A NUL is refused in a serial number but accepted in a record's value, so one odd string
    // doesn't cost the whole report.
    EXPECT_GT(store->addReport(withNul), 0);
    EXPECT_EQ(store->history("nul").size(), 1u);
    // Its fact alike on both back ends, the NUL shown as U+FFFD.
    for (const rg::fleet::MachineSummary& machine : store->machines()) {
        if (machine.serialNumber == "nul") {
            EXPECT_EQ(machine.facts.model, "a\uFFFDb");
        }
    }
}

// The parameter is also the end of the test's name, so it may hold only letters, digits and
// underscores. SetUp() and connect() take any value other than "sqlite" to mean PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Backends, FleetStoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& backend) { return backend.param; });

TEST(FleetStoreSqlite, AnEmptyFileGetsTheSchemaAndOtherFilesAreRefused) {
    rgtest::TempDir folder;
    const std::string empty = folder.path() + "/empty.sqlite";
    rgtest::writeWholeFile(empty, "");
    // The first opening makes the schema in the file of no length, and its store is gone by the
    // end of the statement. The second opening then reads the machine back from the file.
    FleetStore::open(empty)->addReport(incoming("A", fixtureDocument(), 1));
    EXPECT_EQ(FleetStore::open(empty)->machines().size(), 1u);

    const std::string notDatabase = folder.path() + "/notes.txt";
    rgtest::writeWholeFile(notDatabase, std::string(4096, 'x'));
    struct Case {
        std::string location;
        std::string message;
    };
    std::vector<Case> cases = {
        {folder.path(), folder.path() + ": not a regular file"},
        {"/dev/null", "/dev/null: not a regular file"},
        {"-", "the database is a file; \"-\" names no file"},
        {notDatabase, notDatabase + ": file is not a database"},
    };
    // Run as root: a file that another user owns or may write is neither
    // written to nor read.
    if (::geteuid() == 0) {
        // Giving a file to another user needs root, hence the condition. Both files are empty,
        // which was accepted above, so here only the owner or the mode can be the reason for the
        // refusal.
        const std::string planted = folder.path() + "/planted.sqlite", open = folder.path() + "/open.sqlite";
        rgtest::writeWholeFile(planted, "");
        ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
        rgtest::writeWholeFile(open, "");
        ASSERT_EQ(::chmod(open.c_str(), 0666), 0);
        cases.push_back({planted, planted + ": owned by uid 65534, not by root"});
        cases.push_back({open, open + ": writable by others"});
    }
    for (const Case& c : cases) {
        try {
            FleetStore::open(c.location);
            ADD_FAILURE() << "opened " << c.location;
        } catch (const StoreError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    // A new database is its owner's alone, in a folder made for it.
    const std::string nested = folder.path() + "/a/b/fleet.sqlite";
    // Neither a nor b exists yet, so opening has to make the folders as well as the file. The mask
    // 0777 below drops the bits for the file's type and leaves the permissions.
    FleetStore::open(nested);
    struct stat info {};
    ASSERT_EQ(::stat(nested.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((folder.path() + "/a/b").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(FleetStoreSqlite, OpeningADatabaseThatIsUpToDateWaitsForNoWriter) {
    rgtest::TempDir folder;
    const std::string path = folder.path() + "/fleet.sqlite";
    FleetStore::open(path)->addReport(incoming("A", fixtureDocument(), 1));
    // A writer (the collector, storing a report) holds the write lock meanwhile.
    std::unique_ptr<rg::fleet::detail::SqlConnection> writer = rg::fleet::detail::openSqlite(path);
    // IMMEDIATE takes the write lock now and not at the first write. The lock is held until the
    // ROLLBACK in this same thread, so if opening the store needed to write, it would wait for a
    // lock that can't be released meanwhile.
    writer->execute("BEGIN IMMEDIATE");
    std::unique_ptr<FleetStore> reader = FleetStore::open(path);
    EXPECT_EQ(reader->machines().size(), 1u);
    writer->execute("ROLLBACK");
}

// The level a stored report is listed at is the one that the report tool
// opens the same document at, whether its records say they were saved at
// one, list their data types' levels only, or say neither.
TEST(FleetStoreSqlite, AReportsLevelIsTheOneTheReportToolOpensItAt) {
    // Changes a deep copy, so that hardware and software stay without a level and can be used
    // again in the other cases.
    auto at = [](const PlistValue& record, std::string_view key, std::int64_t level) {
        PlistValue copy = record.deepCopy();
        copy.set(key, PlistValue::integer(level));
        return copy;
    };
    const PlistValue hardware = record("RGHardwareDataType", dict({{"_name", text("hardware_overview")}}));
    const PlistValue software = record("RGSoftwareDataType", dict({{"_name", text("os_overview")}}));
    struct Case {
        const char* name;
        PlistValue records;
        int level;
    };
    // With listed levels -1 and 1 the higher one counts, so the result is 1. In the last case the
    // first record is listed at -1 but also says that it was saved at 0, and the saved level wins,
    // even though the second record says nothing.
    const Case cases[] = {
        {"records that say no level", list({hardware, software}), 0},
        {"data types listed at mini", list({at(hardware, "_detailLevel", -1), at(software, "_detailLevel", -1)}), -1},
        {"one data type listed at full", list({at(hardware, "_detailLevel", -1), at(software, "_detailLevel", 1)}), 1},
        {"saved at basic", list({at(at(hardware, "_detailLevel", -1), "_RGSavedDetailLevel", 0), software}), 0},
    };
    rgtest::TempDir folder;
    std::unique_ptr<FleetStore> store = FleetStore::open(folder.path() + "/fleet.sqlite");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string document = rg::writePlistXml(c.records).bytes;
        const std::string file = folder.path() + "/report.rgx";
        rgtest::writeWholeFile(file, document);
        // Opens the document and saves it again, so that the level which the tool settled on
        // appears as _RGSavedDetailLevel in its output. That value and the store's are both held
        // against c.level, which keeps the two programs in step.
        const rgtest::CapturedRun resaved = rgtest::runReportTool({"-open", file, "-save", "-"});
        ASSERT_EQ(resaved.status, 0) << resaved.err;
        const PlistValue opened = rg::parsePlistXml(resaved.out, rg::PlistMutability::Immutable).value;
        ASSERT_GT(opened.size(), 0u);
        EXPECT_EQ(opened.elements()[0].get("_RGSavedDetailLevel").int32Value(), c.level);
        // The case's name serves as the serial number, so each case has a history with one report
        // of its own.
        store->addReport(incoming(c.name, document, 1));
        EXPECT_EQ(store->history(c.name).at(0).detailLevel, c.level);
    }
}

// The server drops the store's idle connections (as a restart does): the
// next upload is stored on a new connection, not refused.
TEST(FleetStorePostgres, AnUploadAfterTheServerDroppedTheConnectionsIsStored) {
    RG_REQUIRE_POSTGRES(server);
    const std::string location = server->freshDatabase();
    ASSERT_FALSE(location.empty()) << rgtest::PostgresServer::why();
    std::unique_ptr<FleetStore> store = FleetStore::open(location);
    // This upload makes the store open a connection, which then lies idle until it is dropped
    // below.
    store->addReport(incoming("A", fixtureDocument(), 1));
    std::unique_ptr<rg::fleet::detail::SqlConnection> admin = rg::fleet::detail::openPostgres(location);
    // Limited to this test's own database, so other tests on the shared server keep their
    // connections, and the asking connection is left out so that it doesn't end itself.
    const auto dropped = admin->query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                      "WHERE datname = current_database() AND pid <> pg_backend_pid()",
                                      {});
    // Exactly one connection must have been ended. With none, the next upload would prove nothing
    // about a lost connection.
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_GT(store->addReport(incoming("A", fixtureDocument(), 2)), 0);
    // Two reports, not three: trying again on a new connection must not store the same upload
    // twice.
    EXPECT_EQ(store->history("A").size(), 2u);
}

TEST(FleetStoreLocation, TheDefaultIsUnderTheStateFolder) {
    // HOME is set as well, so the first check shows that an absolute XDG_STATE_HOME goes before
    // it. Once env.set() has made that path relative, HOME decides. The variable is then saved
    // twice, and ScopedEnv undoes its changes from last to first, so the value from before the
    // test is the one that remains.
    rgtest::ScopedEnv env({{"XDG_STATE_HOME", "/srv/state"}, {"HOME", "/home/someone"}});
    EXPECT_EQ(FleetStore::defaultLocation(), "/srv/state/rigscan/fleet.sqlite");
    env.set("XDG_STATE_HOME", "relative/state");  // not absolute: ignored, as the XDG rules say
    EXPECT_EQ(FleetStore::defaultLocation(), "/home/someone/.local/state/rigscan/fleet.sqlite");
}

}  // namespace

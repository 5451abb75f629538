// The storage reporters through the report tool: a captured tree at the
// three detail levels, and this machine against lsblk.
#include "IsolatedTest.h"
#include "ReporterRun.h"

#include <RGSupport/RGDocument.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

using rg::PlistValue;

// The lsblk test passes these as arguments and expects one record for each, so a type added here
// must also produce a record.
const char* const kStorageTypes[] = {"RGSerialATADataType", "RGParallelATADataType", "RGParallelSCSIDataType",
                                     "RGFibreChannelDataType", "RGNVMeDataType", "RGStorageDataType"};

std::string fixtureRoot() { return std::string(RG_SOURCE_DIR) + "/tests/fixtures/sysroot/storage"; }

// A gtest ASSERT can only be used in a function returning void, so a failed run is recorded with
// EXPECT and parsing goes on. Callers check sizes before they index into the result.
PlistValue fixtureReport(const char* dataType, const char* level) {
    const rgtest::CapturedRun run = rgtest::runReportTool({"-xml", dataType, "-detailLevel", level},
                                                          {{"RIGSCAN_SYSROOT", fixtureRoot()}});
    EXPECT_EQ(run.status, 0) << run.err;
    return rgtest::reportItems(run.out);
}

// The named volume list at basic and full, the anonymous one only at mini;
// serial numbers and mount points stay out of mini.
TEST(StorageReporters, VolumeListsByDetailLevel) {
    struct Case {
        const char* level;
        bool named, anonymous, serial;
    } cases[] = {{"mini", false, true, false}, {"basic", true, false, true}, {"full", true, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        const PlistValue controllers = fixtureReport("RGSerialATADataType", c.level);
        ASSERT_EQ(controllers.size(), 1u);
        const PlistValue disks = controllers.at(0).get("_items");
        ASSERT_EQ(disks.size(), 1u);
        const PlistValue disk = disks.at(0);
        EXPECT_EQ(disk.get("_name").stringValue(), "Samsung SSD 860 EVO 500GB");
        // The disk has 976773168 sectors of 512 bytes, which makes 500107862016 bytes. The LL
        // suffix keeps the product from overflowing a 32-bit int.
        EXPECT_EQ(disk.get("size_in_bytes").integerValue(), 976773168LL * 512);
        EXPECT_EQ(disk.contains("volumes"), c.named);
        EXPECT_EQ(disk.contains("volumes_anonymous"), c.anonymous);
        EXPECT_EQ(disk.contains("serial_number"), c.serial);
        // This is the one check that tells full from basic; the other columns are the same for
        // both.
        EXPECT_EQ(disk.contains("retro_drivers"), std::string(c.level) == "full");
        // Just one of the two lists is present at each level, so the lookup follows the case. Both
        // lists must describe the same two volumes.
        const PlistValue volumes = disk.get(c.named ? "volumes" : "volumes_anonymous");
        ASSERT_EQ(volumes.size(), 2u);
        // The named list shows the volume's label, while the anonymous one falls back to the
        // partition's device name.
        EXPECT_EQ(volumes.at(0).get("_name").stringValue(), c.named ? "EFI SYSTEM" : "sda1");
        EXPECT_EQ(volumes.at(0).contains("mount_point"), c.named);
    }
    // Other block devices in their groups; the SATA disk is not listed twice.
    const PlistValue other = fixtureReport("RGStorageDataType", "full");
    // The names are compared as an exact set, so sda turning up here fails just as a missing loop1
    // would.
    std::set<std::string> names;
    for (const PlistValue& group : other.elements())
        for (const PlistValue& disk : group.get("_items").elements()) names.insert(std::string(disk.get("bsd_name").stringValue()));
    EXPECT_EQ(names, (std::set<std::string>{"loop1", "sdb"}));
    EXPECT_EQ(fixtureReport("RGNVMeDataType", "full").size(), 0u);
}

// The same levels in-process: the document gathers from the packages and
// filters the record itself.
TEST(StorageReporters, VolumeListsByDetailLevelInProcess) {
    {
        // The override lives only in this block, around the runIsolated call. When that call
        // returns false, this process skips the gathering below.
        rgtest::ScopedEnv env({{"RIGSCAN_SYSROOT", fixtureRoot()}});
        if (!rgtest::runIsolated({rgtest::builtReportersFolder()})) return;
    }
    // Level -1 must behave like mini in the test above, and 0 and 1 like basic and full.
    for (const std::int32_t level : {-1, 0, 1}) {
        SCOPED_TRACE(level);
        // A new document for each level keeps the level and the gathered record of one pass out of
        // the next.
        std::shared_ptr<rg::RGDocument> document = rg::RGDocument::create();
        document->setDetailLevel(level);
        // The level is set before gathering. The filter changes the record it is handed, which is
        // why the checks read that same record afterwards; deepCopy gives it a separate one to
        // change.
        const PlistValue record = document->_reportFromBundlesForDataType("RGSerialATADataType").deepCopy();
        document->_enforceDetailLevelForPlist(record, record.get("_properties"));
        // The path runs from the record to its first controller and on to that controller's first
        // disk.
        const PlistValue disk = record.get("_items").at(0).get("_items").at(0);
        EXPECT_EQ(disk.contains("volumes"), level >= 0);
        EXPECT_EQ(disk.contains("volumes_anonymous"), level < 0);
        EXPECT_EQ(disk.contains("serial_number"), level >= 0);
        EXPECT_EQ(disk.get("bsd_name").stringValue(), "sda");
    }
}

TEST(StorageReporters, GermanTextOfTheCapturedTree) {
    const rgtest::CapturedRun run = rgtest::runReportTool(
        {"RGSerialATADataType"}, {{"RIGSCAN_SYSROOT", fixtureRoot()}, {"LC_ALL", "de_DE.UTF-8"}, {"LANGUAGE", "de"}});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* text : {"GUID-Partitionstabelle", "Einhängepunkt: /boot/efi", "Dateisystem: FAT32",
                             "Seriennummer: ", "Revision: ", "Halbleiterspeicher (SSD)"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    // The label in the list above would match with any value after it, so this checks that the
    // revision itself comes through unchanged.
    EXPECT_NE(run.out.find("Revision: 4B6Q"), std::string::npos);
}

// Every block device of this machine that lsblk lists with a size, and every
// partition, is in one of the storage reports with the same size.
TEST(StorageReporters, ThisMachineAgainstLsblk) {
    RG_REQUIRE_PEER("lsblk");
    // -P prints KEY="value" pairs, which the pattern below relies on, and -b gives sizes in bytes,
    // so they can be compared exactly.
    const rgtest::CommandResult listed = rgtest::runCommand({"lsblk", "-P", "-b", "-o", "KNAME,TYPE,SIZE"});
    ASSERT_EQ(listed.status, 0);
    std::map<std::string, std::int64_t> lsblkDisks, lsblkPartitions;
    const std::regex line(R"re(KNAME="([^"]*)" TYPE="([^"]*)" SIZE="([0-9]*)")re");
    std::istringstream lines(listed.out);
    std::string text;
    while (std::getline(lines, text)) {
        std::smatch match;
        // The pattern accepts an empty SIZE, and std::stoll would throw on it, so such lines are
        // dropped before the conversion.
        if (!std::regex_search(text, match, line) || match[3].str().empty()) continue;
        const std::int64_t size = std::stoll(match[3].str());
        // Partitions are kept whatever their size. Everything else counts as a disk, loop devices
        // included, but only with a size above zero. The maps are keyed by name, so a device that
        // lsblk prints under several parents counts once.
        if (match[2] == "part")
            lsblkPartitions[match[1]] = size;
        else if (size > 0)
            lsblkDisks[match[1]] = size;
    }

    std::vector<std::string> arguments = {"-xml"};
    arguments.insert(arguments.end(), std::begin(kStorageTypes), std::end(kStorageTypes));
    const rgtest::CapturedRun run = rgtest::runReportTool(arguments, {{"RIGSCAN_SYSROOT", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    std::map<std::string, std::int64_t> disks, partitions;
    std::map<std::string, int> seen;
    const PlistValue records = rgtest::reportRecords(run.out);
    // A type with nothing to show must still give a record, so the count does not depend on this
    // machine's hardware.
    ASSERT_EQ(records.size(), std::size(kStorageTypes));
    for (const PlistValue& record : records.elements())
        for (const PlistValue& controller : record.get("_items").elements())
            for (const PlistValue& disk : controller.get("_items").elements()) {
                const std::string name(disk.get("bsd_name").stringValue());
                ++seen[name];
                // A device without a size is counted in seen but kept out of the comparison, in
                // line with the zero-size disks dropped from the lsblk side.
                if (disk.contains("size_in_bytes")) disks[name] = disk.get("size_in_bytes").integerValue();
                // A volume with the disk's own name is a file system on the whole disk. lsblk
                // lists that device as a disk, so it must not be counted among the partitions.
                for (const PlistValue& volume : disk.get("volumes").elements())
                    if (volume.get("bsd_name").stringValue() != name)
                        partitions[std::string(volume.get("bsd_name").stringValue())] =
                            volume.get("size_in_bytes").integerValue();
            }
    // The size maps would silently merge a device found in two reports, so repeats are counted
    // separately across all records.
    for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name << " is listed once";
    // Comparing whole maps catches a device missing on either side as well as a differing size.
    EXPECT_EQ(disks, lsblkDisks);
    EXPECT_EQ(partitions, lsblkPartitions);
}

}  // namespace

// The PCI reporter, run through the built report tool: captured sysfs trees
// of real machines (unpacked into a temporary root), a slot and an empty
// tree made here, this machine side by side with lspci, and the German text.
#include "Corpora.h"
#include "ReporterRun.h"
#include "TtarTree.h"

#include <RGSupport/HardwareIds.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// The small database in the source tree is used so that the expected names in the tests below
// don't depend on the PCI database installed on the machine.
std::string fixtureDatabase() { return std::string(RG_SOURCE_DIR) + "/tests/fixtures/hwdata/pci-display"; }

// A value's text, as stored: identifiers and versions exactly as the machine wrote them.
std::string plain(const rg::PlistValue& value) { return std::string(value.stringValue()); }

// Setting both variables on each run ties the result to the tree in root and the fixture database.
// The German run and the comparison with lspci call runReportTool themselves, because they need
// other variables.
rgtest::CapturedRun runPci(const std::string& root,
                           const std::vector<std::string>& arguments = {"-xml", "RGPCIDataType"}) {
    return rgtest::runReportTool(arguments, {{"RIGSCAN_SYSROOT", root}, {"RIGSCAN_HWDATA_DIR", fixtureDatabase()}});
}

// Keys are full addresses such as 0000:01:00.0. emplace keeps the first item for a key, so the
// map's size counts distinct addresses, not items. Callers look items up with at(), which throws
// on a missing address and so fails the test.
std::map<std::string, rg::PlistValue> itemsByAddress(const std::string& xml) {
    std::map<std::string, rg::PlistValue> items;
    const rg::PlistValue all = rgtest::reportItems(xml);
    for (const rg::PlistValue& item : all.elements()) items.emplace(plain(item.get("rgpci_slot_name")), item);
    return items;
}

// The sysfs tree of a machine with a PCIe bridge, an NVMe disk and an
// Ethernet controller, with its bus links, plus a physical slot made here.
void unpackBridgeMachine(const std::string& root) {
    const std::string archive = std::string(RG_CORPORA_DIR) + "/devices/prometheus-node_exporter/sys.ttar";
    // The ASSERT macros return from the enclosing function without a value, so this helper must
    // stay void. Requiring more than zero extracted entries catches a filter that no longer
    // matches the archive.
    ASSERT_GT(rgtest::extractTtar(archive, root,
                                  [](std::string_view path) {
                                      // rfind with position 0 is a prefix test. Paths in the
                                      // archive have no leading slash, and the second prefix also
                                      // takes in directories such as sys/devices/pci0000:00. Both
                                      // parts are needed: the bus directory holds the links, the
                                      // device directories the attributes they lead to.
                                      return path.rfind("sys/bus/pci", 0) == 0 || path.rfind("sys/devices/pci", 0) == 0;
                                  }),
              0);
    fs::create_directories(root + "/sys/bus/pci/slots/7");
    // The slot's address stops before the function number. The reporter has to match 0000:45:00 to
    // the function 0000:45:00.0, which the first test checks by expecting slot 7 there and no slot
    // on the bridge.
    rgtest::writeWholeFile(root + "/sys/bus/pci/slots/7/address", "0000:45:00\n");
}

using Facts = std::vector<std::pair<const char*, const char*>>;

// An expected empty string means that the item gives no text for that key. The keys are checked
// with EXPECT, so one wrong value doesn't hide the others, and the key is printed with each
// failure.
void expectFacts(const rg::PlistValue& item, const Facts& facts) {
    ASSERT_TRUE(item.isDictionary());
    for (const auto& [key, value] : facts) EXPECT_EQ(plain(item.get(key)), value) << key;
}

TEST(PCIReporter, CapturedMachineGivesEachFunction) {
    RG_REQUIRE_CORPUS("devices/prometheus-node_exporter/sys.ttar");
    rgtest::TempDir root;
    unpackBridgeMachine(root.path());
    const rgtest::CapturedRun run = runPci(root.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto items = itemsByAddress(run.out);
    // The lookups below would not notice an additional function, so the count is checked first:
    // one bridge, one NVMe disk and one Ethernet controller.
    ASSERT_EQ(items.size(), 3u) << run.out;
    // The class code covers two facts: 0604 gives the device type and the last byte, 00, the
    // programming interface. Current and maximum width differ here (x4 and x8), so mixing up the
    // two attributes would fail.
    expectFacts(items.at("0000:00:02.1"), {{"_name", "Renoir/Cezanne PCIe GPP Bridge"},
                                           {"rgpci_device_type", "PCI bridge"},
                                           {"rgpci_programming_interface", "Normal decode"},
                                           {"rgpci_vendor_name", "Advanced Micro Devices, Inc. [AMD]"},
                                           {"rgpci_vendor_id", "0x1022"},
                                           {"rgpci_device_id", "0x1634"},
                                           {"rgpci_subsystem_vendor_name", "Lenovo"},
                                           {"rgpci_subsystem_vendor_id", "0x17aa"},
                                           {"rgpci_subsystem_id", "0x5095"},
                                           {"rgpci_revision_id", "0x00"},
                                           {"rgpci_class_code", "0x060400"},
                                           {"rgpci_driver", "pcieport"},
                                           {"rgpci_link_width", "x4"},
                                           {"rgpci_max_link_width", "x8"},
                                           {"rgpci_link_speed", "8.0 GT/s"},
                                           {"rgpci_max_link_speed", "8.0 GT/s"},
                                           {"rgpci_iommu_group", "2"},
                                           {"rgpci_physical_slot", ""}});
    // Here the link speeds differ, 8.0 against 16.0 GT/s, which separates the current from the
    // maximum speed; on the bridge they are equal. The subsystem keeps its ID even though no name
    // is found for it.
    expectFacts(items.at("0000:01:00.0"), {{"_name", "P2 NVMe PCIe SSD"},
                                           {"rgpci_device_type", "Non-Volatile memory controller"},
                                           {"rgpci_programming_interface", "NVM Express"},
                                           {"rgpci_vendor_name", "Micron/Crucial Technology"},
                                           {"rgpci_subsystem_id", "0x5021"},
                                           {"rgpci_subsystem_name", ""},  // not in the database
                                           {"rgpci_driver", "nvme"},
                                           {"rgpci_link_speed", "8.0 GT/s"},
                                           {"rgpci_max_link_speed", "16.0 GT/s"},
                                           {"rgpci_iommu_group", "11"}});
    expectFacts(items.at("0000:45:00.0"), {{"_name", "I350 Gigabit Network Connection"},
                                           {"rgpci_device_type", "Ethernet controller"},
                                           {"rgpci_programming_interface", ""},
                                           {"rgpci_subsystem_vendor_name", "Intel Corporation"},
                                           {"rgpci_subsystem_id", "0x00a3"},
                                           {"rgpci_revision_id", "0x01"},
                                           {"rgpci_driver", "igb"},
                                           {"rgpci_link_width", "x4"},
                                           {"rgpci_iommu_group", "25"},
                                           {"rgpci_physical_slot", "7"}});
}

// A laptop's Ethernet function whose tree has no bus links and no PCI Express
// attributes; its bus entry is made here. An unknown function beside it gets
// a name made of what is known.
TEST(PCIReporter, FunctionWithoutLinkFactsAndUnknownDevices) {
    RG_REQUIRE_CORPUS("devices/prometheus-procfs/picks");
    rgtest::TempDir root;
    const std::string picks = std::string(RG_CORPORA_DIR) + "/devices/prometheus-procfs/picks";
    rgtest::copyWritableTree(picks + "/sys/devices/pci0000:00/0000:00:1f.6",
                             root.path() + "/sys/devices/pci0000:00/0000:00:1f.6");
    const std::string unknown = root.path() + "/sys/devices/pci0000:00/0000:00:1f.7";
    fs::create_directories(unknown);
    // This uevent file is the function's only source of facts. Its hexadecimal digits are upper
    // case while the expected output is lower case, so FFFE must come out as 0xfffe. There is no
    // driver entry, hence the empty driver below.
    rgtest::writeWholeFile(unknown + "/uevent", "PCI_CLASS=FF0000\nPCI_ID=8086:FFFE\nPCI_SLOT_NAME=0000:00:1f.7\n");
    fs::create_directories(root.path() + "/sys/bus/pci/devices");
    // The link targets are relative, as in sysfs: three steps up from sys/bus/pci/devices lead to
    // sys, so the links stay inside the temporary root. An absolute target would point at the
    // running machine's own /sys.
    for (const char* function : {"0000:00:1f.6", "0000:00:1f.7"})
        fs::create_directory_symlink(std::string("../../../devices/pci0000:00/") + function,
                                     root.path() + "/sys/bus/pci/devices/" + function);
    const rgtest::CapturedRun run = runPci(root.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto items = itemsByAddress(run.out);
    ASSERT_EQ(items.size(), 2u) << run.out;
    expectFacts(items.at("0000:00:1f.6"), {{"_name", "Ethernet Connection (4) I219-LM"},
                                           {"rgpci_device_type", "Ethernet controller"},
                                           {"rgpci_subsystem_vendor_name", "Lenovo"},
                                           {"rgpci_subsystem_id", "0x225a"},
                                           {"rgpci_revision_id", "0x21"},
                                           {"rgpci_driver", "e1000e"},
                                           {"rgpci_link_width", ""},
                                           {"rgpci_link_speed", ""},
                                           {"rgpci_iommu_group", ""}});
    // The vendor 8086 is in the database but the device is not, so the title joins the vendor's
    // name and the raw device ID, while rgpci_device_name stays empty. The unnamed class is shown
    // by its upper four digits: FF0000 becomes 0xff00.
    expectFacts(items.at("0000:00:1f.7"), {{"_name", "Intel Corporation 0xfffe"},
                                           {"rgpci_device_type", "Class 0xff00"},
                                           {"rgpci_device_name", ""},
                                           {"rgpci_driver", ""}});
}

// The root has not even a sys directory. The tool must still succeed and write its one record for
// the data type, with no items in it.
TEST(PCIReporter, EmptyTreeGivesNoItems) {
    rgtest::TempDir root;
    const rgtest::CapturedRun run = runPci(root.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(rgtest::reportItems(run.out).size(), 0u);
    EXPECT_EQ(rgtest::reportRecords(run.out).size(), 1u);
}

TEST(PCIReporter, GermanTextKeepsIdentifiersAsWritten) {
    RG_REQUIRE_CORPUS("devices/prometheus-node_exporter/sys.ttar");
    rgtest::TempDir root;
    unpackBridgeMachine(root.path());
    const rgtest::CapturedRun run = rgtest::runReportTool({"RGPCIDataType"}, {{"RIGSCAN_SYSROOT", root.path()},
                                                                              {"RIGSCAN_HWDATA_DIR", fixtureDatabase()},
                                                                              {"LANGUAGE", "de"},
                                                                              {"LC_ALL", "de_DE.UTF-8"},
                                                                              {"LC_MESSAGES", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    // Labels are translated but values are not: 16.0 keeps its point where German would write a
    // comma. The line end after 11 and 7 makes the match cover the whole value, so a group 110
    // would not pass.
    for (const char* line :
         {"IOMMU-Gruppe: 11\n", "Revisions-ID: 0x01", "Klassencode: 0x010802",
          "Maximale Verbindungsgeschwindigkeit: 16.0 GT/s", "Steckplatz: 7\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

// lspci -mm -nn -D: address "class [cccc]" "vendor [vvvv]" "device [dddd]" -rRR ...
struct LspciFunction {
    // The first three hold name and ID together, as in "Ethernet controller [0200]". The revision
    // is two hexadecimal digits without 0x; it and the driver stay empty when lspci gives none.
    std::string className, vendor, device, revision, driver;
};

// The machine-readable listing has no driver, so a second run with -k supplies it and the two are
// joined by address. -D prints the domain in both, which makes the keys equal to the addresses the
// reporter writes.
std::map<std::string, LspciFunction> lspciFunctions(const std::string& database) {
    std::map<std::string, LspciFunction> functions;
    std::istringstream lines(rgtest::runCommand({"lspci", "-mm", "-nn", "-D", "-i", database}).out);
    std::string line;
    const std::regex quoted("\"([^\"]*)\"");
    while (std::getline(lines, line)) {
        const std::string address = line.substr(0, line.find(' '));
        std::vector<std::string> fields;
        for (auto it = std::sregex_iterator(line.begin(), line.end(), quoted); it != std::sregex_iterator(); ++it)
            fields.push_back((*it)[1]);
        // Class, vendor and device are read by index below, so a line with fewer quoted fields has
        // to be skipped.
        if (fields.size() < 3) continue;
        LspciFunction function{fields[0], fields[1], fields[2], "", ""};
        std::smatch revision;
        if (std::regex_search(line, revision, std::regex(" -r([0-9a-f]{2})"))) function.revision = revision[1];
        functions.emplace(address, function);
    }
    std::istringstream verbose(rgtest::runCommand({"lspci", "-k", "-D", "-i", database}).out);
    std::string current;
    while (std::getline(verbose, line)) {
        // A line without a leading tab starts a new function, and the indented lines after it
        // belong to that address. The count check keeps operator[] from adding an entry for an
        // address the first listing didn't give.
        if (!line.empty() && line[0] != '\t')
            current = line.substr(0, line.find(' '));
        else if (line.rfind("\tKernel driver in use: ", 0) == 0 && functions.count(current) != 0)
            functions[current].driver = line.substr(23);
    }
    return functions;
}

TEST(PCIReporter, ThisMachineMatchesLspci) {
    RG_REQUIRE_PEER("lspci");
    // Both tools must read the same database, or names could differ merely by its version. lspci
    // takes the file itself, the reporter the directory that holds it.
    const std::string database = rg::HardwareIds::pci().path();
    const std::map<std::string, LspciFunction> expected = lspciFunctions(database);
    const rgtest::CapturedRun run = rgtest::runReportTool(
        {"-xml", "RGPCIDataType"},
        {{"RIGSCAN_SYSROOT", std::nullopt}, {"RIGSCAN_HWDATA_DIR", fs::path(database).parent_path().string()}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto items = itemsByAddress(run.out);
    std::set<std::string> ours, theirs;
    for (const auto& [address, item] : items) ours.insert(address);
    for (const auto& [address, function] : expected) theirs.insert(address);
    // Comparing the address sets first shows which functions differ and ensures that at() below
    // finds each address.
    ASSERT_EQ(ours, theirs);
    for (const auto& [address, function] : expected) {
        SCOPED_TRACE(address);
        const rg::PlistValue& item = items.at(address);
        const std::string code = plain(item.get("rgpci_class_code"));
        // Eight characters are 0x and six digits. lspci prints just class and subclass, so
        // substr(2, 4) turns 0x020000 into 0200.
        ASSERT_EQ(code.size(), 8u);
        EXPECT_EQ(plain(item.get("rgpci_device_type")) + " [" + code.substr(2, 4) + "]", function.className);
        EXPECT_EQ(plain(item.get("rgpci_vendor_name")) + " [" + plain(item.get("rgpci_vendor_id")).substr(2) + "]",
                  function.vendor);
        const std::string deviceId = plain(item.get("rgpci_device_id")).substr(2);
        // The device name is compared rather than _name, which falls back to vendor and ID. For a
        // device without a name lspci writes "Device", so an empty name with ID 0xfffe becomes
        // "Device [fffe]".
        const std::string deviceName = plain(item.get("rgpci_device_name"));
        EXPECT_EQ((deviceName.empty() ? std::string("Device") : deviceName) + " [" + deviceId + "]", function.device);
        // lspci leaves out revision 0.
        const std::string revision = plain(item.get("rgpci_revision_id"));
        EXPECT_EQ(revision == "0x00" ? std::string() : revision.substr(2), function.revision);
        EXPECT_EQ(plain(item.get("rgpci_driver")), function.driver);
    }
}

}  // namespace

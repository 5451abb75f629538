// The power reporter over the captured laptop battery and AC adapter of the
// corpora, a worn battery that only has attribute files, a USB port whose
// uevent lacks the type, a removed battery, and a machine without supplies.
#include "Corpora.h"
#include "ReporterRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using rgtest::runReportTool;

// Already ends in "devices/", so the tests append only the path below it, while RG_REQUIRE_CORPUS
// is given the path with "devices/" in front.
const std::string kCorpus = std::string(RG_CORPORA_DIR) + "/devices/";

// An output stream makes no folders, so the parents are created first. The stream is a temporary
// that closes at the end of its statement, so the text is on disk before the tool is run.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// RIGSCAN_SYSROOT points the tool at a prepared tree, so the result does not depend on the
// supplies of the machine running the test. A non-zero exit is recorded with the tool's error
// output, but the items are still parsed and returned, so callers check the size before they
// index.
rg::PlistValue itemsOf(const std::string& root, const char* level = "full") {
    const rgtest::CapturedRun run =
        runReportTool({"-xml", "RGPowerDataType", "-detailLevel", level}, {{"RIGSCAN_SYSROOT", root}});
    EXPECT_EQ(run.status, 0) << run.err;
    return rgtest::reportItems(run.out);
}

using rgtest::itemText;

struct Fact {
    const char* key;
    const char* value;  // "-": absent
};

// Checks just the listed keys; further keys in the item go unnoticed. "-" gets no special
// treatment here: it is compared as text with what itemText gives for a key that the item lacks.
void expectFacts(const rg::PlistValue& item, std::initializer_list<Fact> facts) {
    for (const Fact& fact : facts) EXPECT_EQ(itemText(item, fact.key), fact.value) << fact.key;
}

// The laptop's uevent (not its single files, which were captured at another
// moment) is what a reading takes; batteries come before adapters.
TEST(PowerReporter, LaptopBatteryAndAdapterOfTheCorpus) {
    RG_REQUIRE_CORPUS("devices/prometheus-node_exporter/picks");
    const rg::PlistValue items = itemsOf(kCorpus + "prometheus-node_exporter/picks");
    // Must stop the test on a mismatch, because both items are taken by index next.
    ASSERT_EQ(items.size(), 2u);
    const rg::PlistValue battery = items.at(0), adapter = items.at(1);
    expectFacts(battery, {{"_name", "BAT0"},
                          {"power_supply_type", "Battery"},
                          {"battery_status", "Discharging"},
                          {"battery_charge", "81 %"},
                          {"battery_capacity_level", "Normal"},
                          {"battery_health", "95 %"},  // 45.07 of 47.52 Wh
                          {"battery_health_low", "-"},
                          {"battery_full_charge_capacity", "45.07 Wh"},
                          {"battery_design_capacity", "47.52 Wh"},
                          {"battery_voltage", "11.66 V"},
                          {"battery_design_voltage", "10.8 V"},
                          {"battery_power", "5 W"},
                          {"battery_time_to_empty", "-"},  // the kernel does not say
                          {"battery_manufacturer", "LGC"},
                          {"battery_model", "LNV-45N1"},
                          {"battery_technology", "Li-ion"},
                          {"battery_serial_number", "38109"}});
    EXPECT_EQ(battery.get("battery_cycle_count").intValue(), 0);
    expectFacts(adapter, {{"_name", "AC"}, {"power_supply_type", "Mains"}, {"power_supply_online", "no"}});
}

TEST(PowerReporter, WornChargeGaugeUsbPortAndRemovedBattery) {
    rgtest::TempDir root;
    const fs::path supplies = fs::path(root.path()) / "sys/class/power_supply";
    // No uevent: every fact from its own file, charges in µAh.
    for (const auto& [file, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"type", "Battery"}, {"status", "Charging"}, {"present", "1"}, {"capacity", "40"},
             {"charge_full", "3000000"}, {"charge_full_design", "4000000"}, {"cycle_count", "412"},
             {"time_to_full_now", "5400"}, {"model_name", "0012"}})
        write(supplies / "BAT1" / file, std::string(value) + "\n");
    // The uevent alone marks this battery as not present. It still gets an item, but one without a
    // status.
    write(supplies / "BAT2/uevent", "POWER_SUPPLY_NAME=BAT2\nPOWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_PRESENT=0\n");
    // The uevent names no type, so "USB" can come only from the type file written next, while the
    // online state comes from here.
    write(supplies / "usb/uevent", "POWER_SUPPLY_NAME=usb\nPOWER_SUPPLY_ONLINE=1\n");
    write(supplies / "usb/type", "USB\n");
    write(supplies / "stray", "not a supply\n");

    const rg::PlistValue items = itemsOf(root.path());
    // Four entries were written but three items are expected: "stray" is a plain file, not a
    // supply's folder.
    ASSERT_EQ(items.size(), 3u);
    // 3000000 of 4000000 µAh is 75 %, which is reported under battery_health_low in place of
    // battery_health; the laptop's 95 % goes the other way. Divided by 1000, the charges become
    // 3000 and 4000 mAh, and 5400 seconds become 1 h 30 min. The model "0012" must stay text, or
    // its leading zeros would be lost.
    expectFacts(items.at(0), {{"_name", "BAT1"},
                              {"battery_status", "Charging"},
                              {"battery_health", "-"},
                              {"battery_health_low", "75 %"},
                              {"battery_full_charge_capacity", "3000 mAh"},
                              {"battery_design_capacity", "4000 mAh"},
                              {"battery_time_to_full", "1 h 30 min"},
                              {"battery_model", "0012"}});
    EXPECT_EQ(items.at(0).get("battery_cycle_count").intValue(), 412);
    expectFacts(items.at(1), {{"_name", "BAT2"}, {"battery_present", "no"}, {"battery_status", "-"}});
    expectFacts(items.at(2), {{"_name", "usb"}, {"power_supply_type", "USB"}, {"power_supply_online", "yes"}});

    // The worn battery's health is defined as a warning; the German text keeps the model as written.
    rgtest::CapturedRun run = runReportTool({"-xml", "RGPowerDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    const rg::PlistValue definitions = rgtest::reportRecords(run.out).at(0).get("_properties");
    // The warning belongs to the key's definition, not to the item, which is why a low figure
    // needs a key of its own.
    EXPECT_EQ(definitions.get("battery_health_low").get("_isWarning").stringValue(), "YES");
    EXPECT_FALSE(definitions.get("battery_health").contains("_isWarning"));
    // Without -xml the tool writes its readable text, where labels and states are translated; the
    // XML checked above keeps "Charging" in English.
    run = runReportTool({"RGPowerDataType"}, {{"RIGSCAN_SYSROOT", root.path()}, {"LANGUAGE", "de"},
                                              {"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", std::nullopt}});
    for (const char* line : {"Zustand: 75 %", "Status: Wird geladen", "Modell: 0012", "Typ: USB"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

// The same battery is read at two levels, so the missing serial number at mini is due to the level
// and not to the data. Index 0 is the battery, as batteries come before adapters.
TEST(PowerReporter, SerialNumberNotAtMini) {
    RG_REQUIRE_CORPUS("devices/prometheus-node_exporter/picks");
    const std::string picks = kCorpus + "prometheus-node_exporter/picks";
    EXPECT_EQ(itemText(itemsOf(picks, "mini").at(0), "battery_serial_number"), "-");
    EXPECT_EQ(itemText(itemsOf(picks, "basic").at(0), "battery_serial_number"), "38109");
}

// The root is left empty, without even the power_supply folder. That counts as a normal result:
// exit status 0, no items and nothing on the error output. The tool is run directly because
// itemsOf would drop the error output.
TEST(PowerReporter, MachineWithoutSuppliesGivesNoItem) {
    rgtest::TempDir root;
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGPowerDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(rgtest::reportItems(run.out).size(), 0u);
    EXPECT_TRUE(run.err.empty()) << run.err;
}

}  // namespace

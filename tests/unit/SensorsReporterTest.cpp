// The sensors reporter over the hwmon tree of the corpora (two processor
// packages, a fan controller of the old layout whose attributes sit on its
// device, a super-I/O chip, a chip without a name, Wi-Fi radios), a chip
// past its critical limits, and a machine without sensors.
#include "Corpora.h"
#include "ReporterRun.h"
#include "TtarTree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using rgtest::runReportTool;

// Runs the report tool against a made-up system root and compares the property list it prints,
// chip by chip and sensor by sensor, with tables of expected text. Each test has its own temporary
// folder, filled from an archive, filled with a few small files or left empty, and passes it as
// RIGSCAN_SYSROOT. This helper returns the items of such a run. A bad exit status is recorded with
// the tool's error output but does not stop the test, so callers assert the number of items before
// they index them.
rg::PlistValue itemsOf(const std::string& root) {
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGSensorsDataType"}, {{"RIGSCAN_SYSROOT", root}});
    EXPECT_EQ(run.status, 0) << run.err;
    return rgtest::reportItems(run.out);
}

using rgtest::itemText;

TEST(SensorsReporter, ChipsOfTheCorpus) {
    RG_REQUIRE_CORPUS("devices/prometheus-node_exporter/sys.ttar");
    rgtest::TempDir root;
    ASSERT_GT(rgtest::extractTtar(std::string(RG_CORPORA_DIR) + "/devices/prometheus-node_exporter/sys.ttar",
                                  root.path(),
                                  [](std::string_view path) {
                                      // In sysfs the entries of a class are usually links into the
                                      // device tree, so the class folder alone would not hold the
                                      // files behind them. The prefixes have no leading slash
                                      // because they are matched against paths inside the archive.
                                      return path.starts_with("sys/class/hwmon") ||
                                             path.starts_with("sys/devices/platform");
                                  }),
              0);
    const rg::PlistValue chips = itemsOf(root.path());
    struct Chip {
        const char* name;
        const char* device;
        // The number of items nested under the chip's "_items", not the number of files it has.
        std::size_t sensors;
    };
    // hwmon5's channels are of no kind we know, and hwmon6 and 7 only drive fans: no items.
    const Chip expected[] = {{"coretemp", "coretemp.0", 5}, {"coretemp", "coretemp.1", 5}, {"fansmc", "fansmc.768", 2},
                             {"nct6779", "nct6775.656", 3}, {"hwmon4", "-", 2},           {"mt7996_phy0_0", "phy0", 1},
                             {"mt7996_phy0_1", "phy0", 1},  {"mt7996_phy0_2", "phy0", 1}};
    // Asserted first because the loop indexes chips by table position. Position matters: the two
    // coretemp chips share a name and are told apart by sensors_device alone.
    ASSERT_EQ(chips.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(itemText(chips.at(i), "_name"), expected[i].name);
        EXPECT_EQ(itemText(chips.at(i), "sensors_device"), expected[i].device);
        EXPECT_EQ(chips.at(i).get("_items").size(), expected[i].sensors);
    }

    // chip and index count from 0, chip in the list above and index in that chip's "_items". So
    // {0, 4} is the fifth and last sensor of coretemp.0, and {3, 0} the first of nct6779. A dash
    // is the text expected where a sensor has no such value.
    struct Channel {
        std::size_t chip, index;
        const char *name, *kind, *value, *low, *high, *critical;
    };
    const Channel channels[] = {
        {0, 0, "Physical id 0", "temperature", "55 °C", "-", "84 °C", "100 °C"},
        {0, 4, "Core 3", "temperature", "50 °C", "-", "84 °C", "100 °C"},
        {2, 0, "Left side", "fan", "0 RPM", "2160 RPM", "6156 RPM", "-"},  // a stopped fan is no critical value
        {3, 0, "fan2", "fan", "1098 RPM", "-", "-", "-"},                  // a minimum of 0 is no limit
        {3, 1, "in0", "voltage", "0.792 V", "-", "1.744 V", "-"},
        {5, 0, "temp1", "temperature", "55 °C", "-", "-", "-"},
    };
    for (const Channel& c : channels) {
        SCOPED_TRACE(c.name);
        const rg::PlistValue sensor = chips.at(c.chip).get("_items").at(c.index);
        EXPECT_EQ(itemText(sensor, "_name"), c.name);
        EXPECT_EQ(itemText(sensor, "sensor_kind"), c.kind);
        EXPECT_EQ(itemText(sensor, "sensor_value"), c.value);
        // One expectation serves all rows, since none of these readings is critical. Core 3 at 50
        // °C is below its limit of 100 °C, and the fan at 0 RPM is under a low limit of 2160 RPM,
        // which is not a critical one.
        EXPECT_EQ(itemText(sensor, "sensor_value_critical"), "-");
        EXPECT_EQ(itemText(sensor, "sensor_low"), c.low);
        EXPECT_EQ(itemText(sensor, "sensor_high"), c.high);
        EXPECT_EQ(itemText(sensor, "sensor_critical"), c.critical);
    }
}

// A reading is given under one of two keys: sensor_value normally, sensor_value_critical once it
// is past a critical limit or the chip raises its alarm. Each expected row therefore has text in
// one of them and a dash in the other.
TEST(SensorsReporter, ReadingsPastTheirCriticalLimitsAreWarnings) {
    rgtest::TempDir root;
    const fs::path chip = fs::path(root.path()) / "sys/class/hwmon/hwmon0";
    fs::create_directories(chip);
    // The files hold whole numbers in thousandths of the unit, but power in millionths: 105500 is
    // 105.5 °C, 900 is 0.9 V, 1250 is 1.25 A and 12500000 is 12.5 W.
    for (const auto& [file, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"name", "testchip"},
             {"temp1_input", "105500"}, {"temp1_crit", "100000"},             // over its limit
             {"temp2_input", "40000"}, {"temp2_crit_alarm", "1"},             // flagged by the chip
             {"temp3_input", "99999"}, {"temp3_crit", "100000"},              // just below
             {"in0_input", "900"}, {"in0_lcrit", "1000"}, {"in0_label", "VCore"},  // under its low limit
             {"power1_input", "12500000"}, {"curr1_input", "1250"}, {"humidity1_input", "45500"},
             {"temp4_label", "no reading"}, {"temp5_input", "hot"}, {"temp99999_input", "1"}, {"pwm1", "128"}})
        std::ofstream(chip / file) << value << "\n";

    const rg::PlistValue chips = itemsOf(root.path());
    ASSERT_EQ(chips.size(), 1u);
    const rg::PlistValue sensors = chips.at(0).get("_items");
    struct Expected {
        const char *name, *value, *critical;
    };
    // temp3 reads 99999 and is shown as 100 °C, the same as its limit, yet is not critical: the
    // comparison has to use the raw value, not the rounded text. Order is by kind, so curr1 comes
    // before power1 although its file is written later.
    const Expected expected[] = {{"temp1", "-", "105.5 °C"}, {"temp2", "-", "40 °C"}, {"temp3", "100 °C", "-"},
                                 {"VCore", "-", "0.9 V"},    {"curr1", "1.25 A", "-"}, {"power1", "12.5 W", "-"},
                                 {"humidity1", "45.5 %", "-"}};
    // Seven items also means that temp4 (a label only), temp5 (not a number), temp99999 and pwm1
    // gave none.
    ASSERT_EQ(sensors.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(itemText(sensors.at(i), "_name"), expected[i].name);
        EXPECT_EQ(itemText(sensors.at(i), "sensor_value"), expected[i].value);
        EXPECT_EQ(itemText(sensors.at(i), "sensor_value_critical"), expected[i].critical);
    }
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGSensorsDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    // itemsOf returns only the items, while the definitions of the keys belong to the record
    // around them, hence a second run.
    const rg::PlistValue definitions = rgtest::reportRecords(run.out).at(0).get("_properties");
    // The warning mark sits on the definition of a key, not on a single sensor. That is why a
    // critical reading needs a key of its own: marking sensor_value would flag every normal
    // reading too.
    EXPECT_EQ(definitions.get("sensor_value_critical").get("_isWarning").stringValue(), "YES");
    EXPECT_FALSE(definitions.get("sensor_value").contains("_isWarning"));
}

TEST(SensorsReporter, MachineWithoutSensorsGivesNoItem) {
    rgtest::TempDir root;
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGSensorsDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(rgtest::reportItems(run.out).size(), 0u);
    // Having no sensors is a normal result, so the tool must also stay silent on its error output.
    EXPECT_TRUE(run.err.empty()) << run.err;
}

}  // namespace

// The cameras reporter over a tree of our own (a USB camera with a picture
// and a metadata node, a PCI capture card found without "device" links, a
// radio tuner and a sub-device that are no capture devices), and on a
// machine without video devices.
#include "ReporterRun.h"

#include <gtest/gtest.h>

namespace {

using rgtest::runReportTool;

using rgtest::itemText;

TEST(CamerasReporter, OneItemPerCaptureDevice) {
    const rgtest::CapturedRun run = runReportTool(
        {"-xml", "RGCamerasDataType"}, {{"RIGSCAN_SYSROOT", std::string(RG_SOURCE_DIR) + "/tests/fixtures/sysroot/cameras"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const rg::PlistValue items = rgtest::reportItems(run.out);
    struct Expected {
        const char *name, *driver, *bus, *ids, *nodes;
    };
    const Expected expected[] = {
        {"Built-in Camera: Built-in Cam", "uvcvideo", "USB", "1234:56ab", "video0,video1"},
        {"Capture Card 1", "capture_card", "PCI", "1234:7160", "video10"},
    };
    ASSERT_EQ(items.size(), std::size(expected)) << run.out;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(itemText(items.at(i), "_name"), expected[i].name);
        EXPECT_EQ(itemText(items.at(i), "camera_driver"), expected[i].driver);
        EXPECT_EQ(itemText(items.at(i), "camera_bus"), expected[i].bus);
        EXPECT_EQ(itemText(items.at(i), "camera_device_id"), expected[i].ids);
        EXPECT_EQ(itemText(items.at(i), "camera_nodes"), expected[i].nodes);
        EXPECT_EQ(itemText(items.at(i), "camera_formats"), "-");  // a replayed tree has no device to ask
    }
}

TEST(CamerasReporter, MachineWithoutVideoDevicesGivesNoItem) {
    rgtest::TempDir root;
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGCamerasDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(rgtest::reportItems(run.out).size(), 0u);
    EXPECT_TRUE(run.err.empty()) << run.err;
}

}  // namespace

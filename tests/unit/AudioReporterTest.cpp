// The audio reporter over a /proc/asound of our own (a built-in card with
// two codecs and three PCM devices, a USB headset, a PCM line of a card that
// is not listed, a broken line) and on a machine without sound.
#include "ReporterRun.h"

#include <gtest/gtest.h>

namespace {

using rgtest::runReportTool;

// Handed to the tool as RIGSCAN_SYSROOT, so the values expected below hold on any machine,
// whatever sound hardware it has.
const std::string kFixture = std::string(RG_SOURCE_DIR) + "/tests/fixtures/sysroot/audio";

using rgtest::itemText;

TEST(AudioReporter, CardsCodecsAndDevices) {
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGAudioDataType"}, {{"RIGSCAN_SYSROOT", kFixture}});
    ASSERT_EQ(run.status, 0) << run.err;
    const rg::PlistValue cards = rgtest::reportItems(run.out);
    // Two cards in all: neither the PCM line of the unlisted card nor the broken line may add one.
    // ASSERT, because at(0) and at(1) follow.
    ASSERT_EQ(cards.size(), 2u);
    const rg::PlistValue internal = cards.at(0), headset = cards.at(1);
    EXPECT_EQ(itemText(internal, "_name"), "HDA Internal PCH");
    EXPECT_EQ(itemText(internal, "audio_driver"), "HDA-Generic");
    EXPECT_EQ(itemText(internal, "audio_card_id"), "PCH");
    EXPECT_EQ(itemText(internal, "audio_codecs"), "Generic HD Audio Codec (0x12340892),Generic HDMI (0x12342809)");
    EXPECT_EQ(itemText(headset, "_name"), "USB Headset");
    EXPECT_EQ(itemText(headset, "audio_usb_id"), "1234:5678");

    // card and index are positions in the report, not ALSA numbers: HDMI 0 is the third item of
    // card 0 (index 2), yet its device is hw:0,3. A dash stands where a device has no input.
    struct Device {
        std::size_t card, index;
        const char *name, *alsa, *outputs, *inputs;
    };
    const Device devices[] = {
        {0, 0, "Generic Analog", "hw:0,0", "1", "1"},
        {0, 1, "Generic Digital", "hw:0,1", "1", "-"},
        {0, 2, "HDMI 0", "hw:0,3", "1", "-"},
        {1, 0, "USB Audio", "hw:1,0", "1", "1"},
    };
    // The table checks only the rows it lists, so these counts catch a surplus device.
    EXPECT_EQ(internal.get("_items").size(), 3u);
    EXPECT_EQ(headset.get("_items").size(), 1u);
    for (const Device& d : devices) {
        SCOPED_TRACE(d.name);
        const rg::PlistValue device = cards.at(d.card).get("_items").at(d.index);
        EXPECT_EQ(itemText(device, "_name"), d.name);
        EXPECT_EQ(itemText(device, "audio_alsa_device"), d.alsa);
        EXPECT_EQ(itemText(device, "audio_outputs"), d.outputs);
        EXPECT_EQ(itemText(device, "audio_inputs"), d.inputs);
    }
}

TEST(AudioReporter, MachineWithoutSoundGivesNoItem) {
    rgtest::TempDir root;
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGAudioDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(rgtest::reportItems(run.out).size(), 0u);
    // Missing sound is a normal state: exit status 0, no item and nothing on stderr.
    EXPECT_TRUE(run.err.empty()) << run.err;
}

}  // namespace

// The storage device tree over a captured tree (the machine root of a child
// process, as a reporter sees it).
#include <RGSupport/RGDevice.h>

#include "IsolatedTest.h"

#include <gtest/gtest.h>

namespace {

using rg::PlistValue;
namespace dev = rg::devices;

std::string fixtureRoot() { return std::string(RG_SOURCE_DIR) + "/tests/fixtures/sysroot/storage"; }

// Runs the rest of the test in a child whose machine root is the fixture.
bool inFixtureRoot() {
    // Has to be in place before runIsolated starts the child, which takes its machine root from
    // this variable.
    rgtest::ScopedEnv env({{"RIGSCAN_SYSROOT", fixtureRoot()}});
    return rgtest::runIsolated({});
}

std::unique_ptr<rg::RGDevice> deviceAt(const std::string& path) {
    auto device = std::make_unique<rg::RGDevice>();
    const dev::RegistryEntry entry = dev::DeviceRegistry::shared().entryForPath(path);
    device->initWithRegistryEntry(entry);
    // Balances the reference that entryForPath gave. The device goes on using the entry after
    // this, so it must hold a reference of its own.
    dev::DeviceRegistry::shared().release(entry);
    return device;
}

// Collects one key from each item in list order, so the comparisons below check the order as well
// as the values.
std::vector<std::string> names(const PlistValue& items, std::string_view key = "_name") {
    std::vector<std::string> out;
    for (const PlistValue& item : items.elements()) out.emplace_back(item.get(key).stringValue());
    return out;
}

TEST(RGDevice, DiskItemWithItsVolumesInBothForms) {
    if (!inFixtureRoot()) return;
    // Taken before any device exists. The block below ends the device's life before the count is
    // compared, so an entry that was not released shows up as a higher number.
    const std::size_t before = dev::DeviceRegistry::shared().liveEntries();
    {
        // The controller's entry: the disk is found below it.
        std::unique_ptr<rg::RGDevice> device = deviceAt("/sys/devices/pci0000:00/0000:00:1f.2");
        const PlistValue item = device->dictionaryRepresentation();
        EXPECT_EQ(item.get("_name").stringValue(), "Samsung SSD 860 EVO 500GB");
        EXPECT_EQ(item.get("bsd_name").stringValue(), "sda");
        // The size is counted in 512-byte sectors: 976773168 of them make 500107862016 bytes. The
        // text form uses decimal units, so that becomes 500.11 GB.
        EXPECT_EQ(item.get("size_in_bytes").integerValue(), 976773168LL * 512);
        EXPECT_EQ(item.get("size").stringValue(), "500.11 GB");
        EXPECT_EQ(item.get("partition_map_type").stringValue(), "guid_partition_map_type");
        EXPECT_EQ(item.get("removable_media").stringValue(), "no");
        EXPECT_EQ(item.get("retro_drivers").stringValue(), "no");
        // Values that are not known for this disk are left out entirely, not written as empty
        // strings.
        for (const char* absent : {"raid_drive", "smart_status", "media_name", "bay_name", "_items"})
            EXPECT_FALSE(item.contains(absent)) << absent;

        const PlistValue named = item.get("volumes");
        ASSERT_EQ(named.size(), 2u);
        EXPECT_EQ(names(named), (std::vector<std::string>{"EFI SYSTEM", "/"}));  // label, else the mount point
        EXPECT_EQ(names(named, "mount_point"), (std::vector<std::string>{"/boot/efi", "/"}));
        EXPECT_EQ(names(named, "file_system"), (std::vector<std::string>{"FAT32", "ext4"}));
        // The same two volumes in the same order, but _name holds the kernel name in place of the
        // label or mount point. Size and file system stay, as they do not tell what the volume is
        // called or where it is mounted.
        const PlistValue anonymous = item.get("volumes_anonymous");
        ASSERT_EQ(anonymous.size(), 2u);
        EXPECT_EQ(names(anonymous), (std::vector<std::string>{"sda1", "sda2"}));
        for (const PlistValue& volume : anonymous.elements()) {
            for (const char* key : {"bsd_name", "mount_point"}) EXPECT_FALSE(volume.contains(key)) << key;
            EXPECT_TRUE(volume.contains("size_in_bytes"));
            EXPECT_TRUE(volume.contains("file_system"));
        }
    }
    EXPECT_EQ(dev::DeviceRegistry::shared().liveEntries(), before) << "a device releases its entry";
}

TEST(RGDevice, ChildrenReversedSizeZeroAndNoBSDName) {
    if (!inFixtureRoot()) return;
    // An entry with no block device below it gives only its children, B before A.
    std::unique_ptr<rg::RGDevice> parent = deviceAt("/sys/bus");
    // The children are attached by hand, sda first and sdb second. The output lists them from last
    // to first, which is why at(0) below is sdb.
    parent->children().push_back(deviceAt("/sys/class/block/sda"));
    parent->children().push_back(deviceAt("/sys/class/block/sdb"));
    const PlistValue item = parent->dictionaryRepresentation();
    EXPECT_EQ(item.size(), 1u) << "only _items";
    ASSERT_EQ(item.get("_items").size(), 2u);
    EXPECT_EQ(names(item.get("_items"), "bsd_name"), (std::vector<std::string>{"sdb", "sda"}));

    // The empty card reader: no size of its own, but its volume's 0 is written.
    const PlistValue reader = item.get("_items").at(0);
    EXPECT_EQ(reader.get("removable_media").stringValue(), "yes");
    EXPECT_FALSE(reader.contains("size"));
    EXPECT_FALSE(reader.contains("partition_map_type")) << "no table known";
    const PlistValue volume = reader.get("volumes").at(0);
    EXPECT_EQ(volume.get("_name").stringValue(), "sdb1");
    // A size of zero is written out in bytes, and the number beside it is present as well, so a
    // reader can tell zero from unknown.
    EXPECT_EQ(volume.get("size").stringValue(), "0 bytes");
    EXPECT_EQ(volume.get("size_in_bytes").integerValue(), 0);
    EXPECT_EQ(volume.get("writable").stringValue(), "no");

    std::unique_ptr<rg::RGDevice> empty = deviceAt("/sys/bus");
    // With neither a disk nor children the dictionary is empty; there is not even an empty _items
    // list.
    EXPECT_EQ(empty->dictionaryRepresentation().size(), 0u);
    // Compares the pointers: both calls must hand out the same connection object, not two equal
    // ones.
    EXPECT_EQ(rg::RGDevice::diskConnection().get(), rg::RGDevice::diskConnection().get());
}

TEST(RGDevice, StorageItemsHaveControllersAndDisks) {
    if (!inFixtureRoot()) return;
    // The result has two levels, controllers on the outside and the disks of each in its _items.
    // The captured tree has one SATA controller with one disk.
    const PlistValue sata = rg::RGDevice::storageItems(dev::StorageBus::SerialATA);
    ASSERT_EQ(sata.size(), 1u);
    const PlistValue disks = sata.at(0).get("_items");
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks.at(0).get("bsd_name").stringValue(), "sda");
    EXPECT_TRUE(disks.at(0).contains("serial_number"));
    EXPECT_TRUE(disks.at(0).contains("volumes"));

    const PlistValue other = rg::RGDevice::storageItems(dev::StorageBus::Other);
    // The order matters for the next check, which takes at(0) as the group of loop devices.
    EXPECT_EQ(names(other), (std::vector<std::string>{"loop_devices", "usb_mass_storage"}));
    // A loop device has no model: it is named by its kernel name.
    EXPECT_EQ(other.at(0).get("_items").at(0).get("_name").stringValue(), "loop1");
    // A bus with nothing on it gives an empty list, not a controller without disks.
    EXPECT_EQ(rg::RGDevice::storageItems(dev::StorageBus::NVMe).size(), 0u);
}

}  // namespace

// The device services: the registry over sysfs, disk objects and their
// volume queries over a captured tree, libblkid's sample images and images
// partitioned and formatted here.
#include <RGSupport/DeviceServices.h>
#include <RGSupport/RGDevice.h>

#include "Corpora.h"
#include "FixturePackages.h"
#include "PeerTools.h"
#include "TtarTree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace dev = rg::devices;
using dev::kDiskOK;

// The captured tree takes the place of the machine's root: a PathContext built on it looks up
// paths such as /sys/class/block/sda2 below this folder.
std::string fixtureRoot() { return std::string(RG_SOURCE_DIR) + "/tests/fixtures/sysroot/storage"; }
// The same folder that the image tests name in RG_REQUIRE_CORPUS. The two spellings must stay in
// step, or the check would cover another folder than the one read.
std::string blkidCorpus() { return std::string(RG_CORPORA_DIR) + "/devices/util-linux-blkid"; }

// Written as seen from inside the tree, without the fixture root, since that is the form in which
// the services report paths.
constexpr const char* kSataDisk = "/sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda";

TEST(DeviceRegistry, HandlesAreCountedAndSearchedDownwards) {
    const rg::PathContext tree(fixtureRoot());
    dev::DeviceRegistry& registry = dev::DeviceRegistry::shared();
    // The registry is shared by the whole process, so the test compares its count with this
    // starting value and does not expect zero.
    const std::size_t before = registry.liveEntries();

    // A path that is missing from the tree gives the null handle, which is why nothing is released
    // for it below.
    EXPECT_EQ(registry.entryForPath("/sys/devices/nowhere", tree), dev::kNoRegistryEntry);
    // The controller folder: the disk lies several folders below it.
    const dev::RegistryEntry controller = registry.entryForPath("/sys/devices/pci0000:00/0000:00:1f.2", tree);
    ASSERT_NE(controller, dev::kNoRegistryEntry);
    EXPECT_EQ(registry.searchProperty(controller, dev::kBSDNameProperty), "sda");
    // A property that the search does not find is nullopt, which callers can tell from a property
    // with an empty value.
    EXPECT_EQ(registry.searchProperty(controller, "Model"), std::nullopt);
    // A class link leads to the device folder; a partition is found as itself.
    const dev::RegistryEntry partition = registry.entryForPath("/sys/class/block/sda2", tree);
    // The entry went in by its class link but reports the device folder it resolved to, again
    // without the fixture root.
    EXPECT_EQ(registry.path(partition), std::string(kSataDisk) + "/sda2");
    EXPECT_EQ(registry.searchProperty(partition, dev::kBSDNameProperty), "sda2");
    const dev::RegistryEntry none = registry.entryForPath("/sys/bus", tree);
    EXPECT_EQ(registry.searchProperty(none, dev::kBSDNameProperty), std::nullopt);

    // entryForPath hands out a handle that is held once. Retain raises that to two and release
    // brings it back to one, so the path must still be answered; the release in the loop below is
    // the one that drops it.
    registry.retain(controller);
    registry.release(controller);
    EXPECT_TRUE(registry.path(controller).has_value()) << "still held once";
    // Each handle from entryForPath is paid back with one release. After that the path is gone and
    // the live count is back at its starting value.
    for (dev::RegistryEntry entry : {controller, partition, none}) registry.release(entry);
    EXPECT_FALSE(registry.path(controller).has_value());
    EXPECT_EQ(registry.liveEntries(), before);
    registry.release(controller);  // a stale handle is ignored
    EXPECT_EQ(registry.searchProperty(dev::kNoRegistryEntry, dev::kBSDNameProperty), std::nullopt);
}

TEST(DiskQueries, CapturedTreeAnswersFromSysfsUdevAndTheMountTable) {
    const rg::PathContext tree(fixtureRoot());
    std::shared_ptr<dev::DiskDescriptionService> service = dev::DiskDescriptionService::connect(tree);
    ASSERT_TRUE(service);
    // Rooted at the fixture's /proc folder, lookups of /sys lead nowhere, and connect gives null
    // rather than a service without disks.
    EXPECT_FALSE(dev::DiskDescriptionService::connect(rg::PathContext(fixtureRoot() + "/proc")));
    EXPECT_FALSE(service->diskForBSDName("sdz"));
    // A name is looked up as one plain name. One that steps out through a parent folder finds no
    // disk, even though sda itself exists.
    EXPECT_FALSE(service->diskForBSDName("../sda"));
    dev::VolumeInfoService& info = *dev::VolumeInfoService::shared();

    dev::DiskRef sda = service->diskForBSDName("sda");
    ASSERT_TRUE(sda);
    // The queries hand back their status through this one variable, so a check of it has to come
    // directly after the query it is about.
    int error = -1;
    EXPECT_EQ(info.deviceName(*sda), "Samsung SSD 860 EVO 500GB");
    // Sysfs counts sectors of 512 bytes whatever the disk's own block size is: 976773168 * 512 =
    // 500107862016 bytes. The LL suffix keeps the product in 64 bits.
    EXPECT_EQ(info.size(*sda, error), 976773168LL * 512);
    EXPECT_EQ(error, kDiskOK);
    EXPECT_EQ(info.partitionScheme(*sda, error), 2);  // from udev: a captured tree has no device nodes
    EXPECT_EQ(error, kDiskOK);
    EXPECT_FALSE(info.isEjectable(*sda, error));
    EXPECT_FALSE(info.isOptical(*sda, error));
    info.smartStatus(*sda, error);
    EXPECT_NE(error, kDiskOK) << "SMART is asked of this machine's disks only";
    // kDiskNoFact means that the question fits the disk but the tree has no answer. It differs
    // from kDiskUnsupported, which a partition gives below when asked for a partition scheme.
    info.bayName(*sda, error);
    EXPECT_EQ(error, dev::kDiskNoFact);
    info.mountPoint(*sda, error);
    EXPECT_EQ(error, dev::kDiskNoFact);

    std::vector<dev::DiskRef> volumes = info.childDisks(*sda, error);
    ASSERT_EQ(error, kDiskOK);
    // This has to be an assertion that stops the test: the loop below runs over the volumes and
    // indexes the two-row table with the same counter.
    ASSERT_EQ(volumes.size(), 2u);
    // The rows are in the order in which childDisks must return the partitions. An empty label
    // stands for a volume that has none.
    struct Expected {
        const char* name;
        const char* label;
        const char* fileSystem;
        const char* mountPoint;
        const char* content;
    } expected[] = {
        {"sda1", "EFI SYSTEM", "FAT32", "/boot/efi", "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"},
        {"sda2", "", "ext4", "/", "0fc63daf-8483-4772-8e79-3d69c47d8e47"},  // not the bind mount /data
    };
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const dev::Disk& volume = *volumes[i];
        EXPECT_EQ(info.diskIdentifier(volume, error), expected[i].name);
        EXPECT_EQ(info.volumeName(volume, error), expected[i].label);
        // The first character of the label picks the expected status: \"EFI SYSTEM\" starts with a
        // letter and wants kDiskOK, while the empty label of sda2 starts with its terminator and
        // wants kDiskNoFact.
        EXPECT_EQ(error, *expected[i].label ? kDiskOK : dev::kDiskNoFact);
        EXPECT_EQ(info.fileSystem(volume, error), expected[i].fileSystem);
        EXPECT_EQ(info.mountPoint(volume, error), expected[i].mountPoint);
        EXPECT_EQ(info.contentHint(volume, error), expected[i].content);
        EXPECT_TRUE(info.isWritable(volume, error));
        info.partitionScheme(volume, error);
        EXPECT_EQ(error, dev::kDiskUnsupported) << "a partition has no table of its own";
        info.freeSpace(volume, error);
        EXPECT_NE(error, kDiskOK) << "a captured tree has no file systems to measure";
    }

    // A read-only loop device is its own volume; it is mounted read-only.
    dev::DiskRef loop = service->diskForBSDName("loop1");
    ASSERT_TRUE(loop);
    volumes = info.childDisks(*loop, error);
    // For a disk without partitions childDisks returns the disk itself, so code that walks volumes
    // needs no special case for it.
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0]->bsdName(), "loop1");
    EXPECT_FALSE(info.isWritable(*volumes[0], error));
    EXPECT_EQ(info.fileSystem(*volumes[0], error), "SquashFS");
    EXPECT_EQ(info.mountPoint(*volumes[0], error), "/snap/core");
}

TEST(DiskQueries, PartitionSchemeTable) {
    // The match is exact and case-sensitive: \"gpt\" gives 2, but \"GPT\" and the empty string are
    // unknown, as are table types that have no code of their own.
    const std::pair<const char*, int> cases[] = {
        {"dos", 1}, {"gpt", 2}, {"bsd", dev::kPartitionSchemeUnknown}, {"sun", dev::kPartitionSchemeUnknown},
        {"", dev::kPartitionSchemeUnknown}, {"GPT", dev::kPartitionSchemeUnknown},
    };
    for (const auto& [type, code] : cases) EXPECT_EQ(dev::partitionSchemeForTableType(type), code) << type;
}

TEST(StorageBuses, CapturedTreeGroupsDisksByControllerAndKind) {
    const rg::PathContext tree(fixtureRoot());
    std::vector<dev::StorageControllerInfo> sata = dev::storageControllers(dev::StorageBus::SerialATA, tree);
    ASSERT_EQ(sata.size(), 1u);
    // The controller is the PCI device folder, which is the part of kSataDisk that comes before
    // /ata1.
    EXPECT_EQ(sata[0].path, "/sys/devices/pci0000:00/0000:00:1f.2");
    ASSERT_EQ(sata[0].disks.size(), 1u);
    EXPECT_EQ(sata[0].disks[0].bsdName, "sda");
    EXPECT_EQ(sata[0].disks[0].registryPath, kSataDisk);
    std::map<std::string, std::string> facts;
    // The facts come as a list of key and value pairs. Putting them in a map lets the checks below
    // ignore their order.
    for (const dev::StorageFact& fact : sata[0].disks[0].facts) facts[fact.key] = fact.value;
    EXPECT_EQ(facts["serial_number"], "S3Z9NB0K123456A");
    EXPECT_EQ(facts["device_revision"], "4B6Q");
    EXPECT_EQ(facts["medium_type"], "medium_solid_state");
    // This uses count because operator[] would add the missing key with an empty value and so
    // could not show that it is absent.
    EXPECT_EQ(facts.count("device_vendor"), 0u) << "libata's \"ATA\" is no vendor";

    // The idle loop0 is left out; the card reader on USB and the loop device
    // in use are other block devices, in groups.
    std::vector<dev::StorageControllerInfo> other = dev::storageControllers(dev::StorageBus::Other, tree);
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& controller : other)
        for (const auto& disk : controller.disks) groups[controller.name].push_back(disk.bsdName);
    // Comparing the whole map also proves that nothing else is listed, so a stray loop0 or a
    // second sda would fail here.
    EXPECT_EQ(groups, (std::map<std::string, std::vector<std::string>>{{"loop_devices", {"loop1"}},
                                                                        {"usb_mass_storage", {"sdb"}}}));
    // The USB disk sdb has a SCSI-style name but is already listed under Other, so the SCSI list
    // has to stay empty.
    for (dev::StorageBus bus : {dev::StorageBus::NVMe, dev::StorageBus::ParallelATA, dev::StorageBus::SCSI,
                                dev::StorageBus::FibreChannel})
        EXPECT_TRUE(dev::storageControllers(bus, tree).empty());
    // A root without a block-device tree gives an empty list, not an error.
    EXPECT_TRUE(dev::storageControllers(dev::StorageBus::Other, rg::PathContext(fixtureRoot() + "/run")).empty());
}

// The NVMe controller and namespace, and the SATA disk's udev entry, of a
// captured server (corpora/devices), placed in a block-device tree.
TEST(StorageBuses, CorporaNVMeAndSataEntries) {
    // This has to stand in the test body: the macro returns from the function it is used in, and
    // so keeps the lines below from running without their data.
    RG_REQUIRE_CORPUS("devices/prometheus-node_exporter/picks");
    const std::string picks = std::string(RG_CORPORA_DIR) + "/devices/prometheus-node_exporter/picks";
    ASSERT_TRUE(std::filesystem::is_directory(picks));
    rgtest::TempDir root;
    namespace fs = std::filesystem;
    const fs::path base(root.path());
    const fs::path pci = base / "sys/devices/pci0000:00/0000:02:00.0";
    fs::create_directories(pci / "nvme");
    // Copied, not linked: a link out of the tree is not followed.
    rgtest::copyWritableTree(fs::path(picks) / "sys/class/nvme/nvme0", pci / "nvme/nvme0");
    // The path runs through a SAS port and end device and has no ata folder such as kSataDisk has,
    // so the path alone does not show that this is a SATA disk.
    const fs::path sataBlock = base / "sys/devices/pci0000:3a/0000:3b:00.0/host0/port-0:0/end_device-0:0/"
                                      "target0:0:0/0:0:0:0/block/sda";
    fs::create_directories(sataBlock);
    fs::create_directories(base / "sys/class/block");
    fs::create_directories(base / "run/udev");
    rgtest::copyWritableTree(fs::path(picks) / "udev/data", base / "run/udev/data");
    // The device number is the key to the udev database: 8:0 leads to the entry
    // run/udev/data/b8:0, copied just above. Without this file the disk would have no udev facts.
    std::ofstream(sataBlock / "dev") << "8:0\n";
    std::ofstream(sataBlock / "size") << "1875385008\n";
    // Both links end inside the temporary root, so they are followed, unlike a link into the
    // corpus folder would be.
    fs::create_directory_symlink(pci / "nvme/nvme0/nvme0n1", base / "sys/class/block/nvme0n1");
    fs::create_directory_symlink(sataBlock, base / "sys/class/block/sda");
    const rg::PathContext tree(root.path());

    // The captured namespace has no "dev" attribute: its udev entry is b259:0.
    std::vector<dev::StorageControllerInfo> nvme = dev::storageControllers(dev::StorageBus::NVMe, tree);
    ASSERT_EQ(nvme.size(), 1u);
    EXPECT_EQ(nvme[0].name, "Samsung SSD 970 PRO 512GB");
    ASSERT_EQ(nvme[0].disks.size(), 1u);
    EXPECT_EQ(nvme[0].disks[0].bsdName, "nvme0n1");
    std::map<std::string, std::string> controllerFacts;
    for (const auto& fact : nvme[0].facts) controllerFacts[fact.key] = fact.value;
    // The expected serial is read from the corpus itself. The \"?\" makes the check fail if that
    // file cannot be read, since a missing fact shows up here as an empty string and the two would
    // otherwise match.
    EXPECT_EQ(controllerFacts["serial_number"],
              rg::PathContext(picks).readAttribute("/sys/class/nvme/nvme0/serial").value_or("?"));

    // A SATA disk behind a SAS adapter: udev says it speaks ATA.
    std::vector<dev::StorageControllerInfo> sata = dev::storageControllers(dev::StorageBus::SerialATA, tree);
    ASSERT_EQ(sata.size(), 1u);
    EXPECT_EQ(sata[0].path, "/sys/devices/pci0000:3a/0000:3b:00.0");
    ASSERT_EQ(sata[0].disks.size(), 1u);
    std::map<std::string, std::string> facts;
    for (const auto& fact : sata[0].disks[0].facts) facts[fact.key] = fact.value;
    EXPECT_EQ(facts["serial_number"], "2160A0D5FVGG");
    EXPECT_EQ(facts["medium_type"], "medium_rotational");
    // Being attached through SAS must not list the same disk a second time under SCSI.
    EXPECT_TRUE(dev::storageControllers(dev::StorageBus::SCSI, tree).empty());

    std::shared_ptr<dev::DiskDescriptionService> service = dev::DiskDescriptionService::connect(tree);
    ASSERT_TRUE(service);
    dev::DiskRef disk = service->diskForBSDName("sda");
    ASSERT_TRUE(disk);
    int error = -1;
    // Only dev and size were written to the disk's sysfs folder, so this name can only come from
    // its udev entry.
    EXPECT_EQ(dev::VolumeInfoService::shared()->deviceName(*disk), "TOSHIBA KSDB4U86");
    // 1875385008 sectors * 512 = 960197124096 bytes.
    EXPECT_EQ(dev::VolumeInfoService::shared()->size(*disk, error), 1875385008LL * 512);
    // The whole disk is an LVM physical volume.
    std::vector<dev::DiskRef> volumes = dev::VolumeInfoService::shared()->childDisks(*disk, error);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(dev::VolumeInfoService::shared()->fileSystem(*volumes[0], error), "LVM2 member");
}

// "KEY=value" lines of libblkid's expected output.
std::map<std::string, std::string> expectedValues(const std::string& file) {
    std::map<std::string, std::string> values;
    // A file that cannot be opened gives an empty map, which the caller's check for emptiness
    // turns into a failure.
    std::ifstream in(file);
    std::string line;
    // The split is at the first equals sign, so a value may hold further ones. Lines without any
    // are skipped.
    while (std::getline(in, line))
        if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    return values;
}

// Turns each \\xHH into the byte it stands for: in \"a\\x20b\" the escape starts at index 1, a
// space is added, and i moves by 3 and then by the loop's own step to the b at index 5. An escape
// cut short by the end of the text, as in \"Disk\\x2\", is copied as it is.
std::string unescaped(const std::string& encoded) {
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded.compare(i, 2, "\\x") == 0 && i + 3 < encoded.size()) {
            out += static_cast<char>(std::stoi(encoded.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += encoded[i];
        }
    }
    return out;
}

std::string decompressed(const std::string& name, const std::string& folder) {
    const std::string target = folder + "/" + name + ".img";
    // The paths go in as the shell's $0 and $1 and are not pasted into the script, so a name such
    // as dos+bsd or a folder with spaces needs no escaping.
    const rgtest::CommandResult result =
        rgtest::runCommand({"sh", "-c", "xz -dc \"$0\" > \"$1\"", blkidCorpus() + "/" + name + ".img.xz", target});
    // The redirection creates the target even when xz fails, so the status decides and not the
    // presence of the file. Empty means failure.
    return result.status == 0 ? target : std::string();
}

TEST(DiskImages, FileSystemsOfTheBlkidCorpus) {
    RG_REQUIRE_PEER("xz");
    RG_REQUIRE_CORPUS("devices/util-linux-blkid");
    rgtest::TempDir folder;
    const char* images[] = {"btrfs", "exfat", "ext4", "fat32_label_64MB", "ntfs", "swap1", "xfs"};
    dev::VolumeInfoService& info = *dev::VolumeInfoService::shared();
    for (const char* name : images) {
        SCOPED_TRACE(name);
        const std::map<std::string, std::string> want = expectedValues(blkidCorpus() + "/expected/low-probe-" + name);
        ASSERT_FALSE(want.empty());
        const std::string file = decompressed(name, folder.path());
        ASSERT_FALSE(file.empty());
        dev::DiskRef disk = dev::DiskDescriptionService::diskForImage(file);
        ASSERT_TRUE(disk);
        int error = -1;
        info.partitionScheme(*disk, error);
        EXPECT_EQ(error, dev::kDiskNoFact) << "a file system on the whole image has no table";
        std::vector<dev::DiskRef> volumes = info.childDisks(*disk, error);
        ASSERT_EQ(volumes.size(), 1u) << "the whole image is its one volume";
        // The return value is the name meant for display, such as \"FAT32\" or \"LVM2 member\".
        // The raw type that libblkid's expected output uses comes through this optional argument.
        std::string type;
        info.fileSystem(*volumes[0], error, &type);
        EXPECT_EQ(type, want.at("ID_FS_TYPE"));
        // ID_FS_LABEL has its spaces replaced; the _ENC form keeps them escaped.
        const auto label = want.find("ID_FS_LABEL_ENC");
        EXPECT_EQ(info.volumeName(*volumes[0], error), label == want.end() ? "" : unescaped(label->second));
        const auto uuid = want.find("ID_FS_UUID");
        // An image whose expected output has no UUID must give an empty string, just as a missing
        // label does above.
        EXPECT_EQ(info.volumeUUID(*volumes[0], error), uuid == want.end() ? "" : uuid->second);
    }
}

TEST(DiskImages, PartitionTablesOfTheBlkidCorpus) {
    RG_REQUIRE_PEER("xz");
    RG_REQUIRE_CORPUS("devices/util-linux-blkid");
    rgtest::TempDir folder;
    dev::VolumeInfoService& info = *dev::VolumeInfoService::shared();
    struct Partition {
        int number;
        std::int64_t start, sectors;
        std::string type, name;
    };
    // lowprobe-pt-*: "#N: start size type name='' type=''"
    auto expectedPartitions = [](const std::string& file) {
        std::vector<Partition> parts;
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            // Partition rows start with a hash sign; blank lines and the lines about the table
            // itself are passed over.
            if (line.empty() || line[0] != '#') continue;
            Partition part{};
            std::istringstream fields(line.substr(1));
            std::string number, code;
            fields >> number >> part.start >> part.sectors >> code;
            // The first field still has its colon, as in \"5:\". stoi stops at the colon and gives
            // 5.
            part.number = std::stoi(number);
            part.type = code;
            // Finds the text between the quotes after a key, or empty when the key is absent. The
            // leading space keeps the key from matching the end of a longer word. The 3 added to
            // the key's length covers that space, the equals sign and the opening quote: for
            // \"name\" the value begins 7 characters after the match.
            auto quoted = [&line](const std::string& key) {
                const auto at = line.find(" " + key + "='");
                if (at == std::string::npos) return std::string();
                const auto begin = at + key.size() + 3;
                return line.substr(begin, line.find('\'', begin) - begin);
            };
            // The type starts out as the code from the fourth field, and a GUID replaces it only
            // when the row has one. Rows with an empty type therefore keep their code.
            if (std::string guid = quoted("type"); !guid.empty()) part.type = guid;
            part.name = quoted("name");
            parts.push_back(part);
        }
        return parts;
    };
    // For dos+bsd the scheme is that of the outer DOS table, 1, although the partitions checked
    // below are all those in the expected list.
    const std::pair<const char*, int> tables[] = {{"gpt", 2}, {"dos+bsd", 1}};
    for (const auto& [name, scheme] : tables) {
        SCOPED_TRACE(name);
        const std::vector<Partition> want = expectedPartitions(blkidCorpus() + "/expected/lowprobe-pt-" + name);
        ASSERT_FALSE(want.empty());
        const std::string file = decompressed(name, folder.path());
        dev::DiskRef disk = dev::DiskDescriptionService::diskForImage(file);
        ASSERT_TRUE(disk);
        int error = -1;
        EXPECT_EQ(info.partitionScheme(*disk, error), scheme);
        EXPECT_EQ(error, kDiskOK);
        std::vector<dev::DiskRef> volumes = info.childDisks(*disk, error);
        // The sizes must agree before the loop, which indexes the volumes by the rows of the
        // expected list.
        ASSERT_EQ(volumes.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            // An image has no kernel name, so its partitions are named after the file without
            // .img: partition 1 of gpt.img is \"gptp1\". The number comes from the table row and
            // not from the loop counter, because partition numbers may have gaps.
            EXPECT_EQ(volumes[i]->bsdName(), std::string(name) + "p" + std::to_string(want[i].number));
            EXPECT_EQ(info.size(*volumes[i], error), want[i].sectors * 512);
            EXPECT_EQ(info.contentHint(*volumes[i], error), want[i].type);
            EXPECT_EQ(info.volumeName(*volumes[i], error), want[i].name);
        }
    }
}

// An image partitioned by sfdisk and formatted by mkfs, then described as a
// report would: names fall back to the disk identifier.
TEST(DiskImages, PartitionedAndFormattedHere) {
    RG_REQUIRE_PEER("sfdisk");
    RG_REQUIRE_PEER("mkfs.ext4");
    RG_REQUIRE_PEER("mkfs.vfat");
    rgtest::TempDir folder;
    const std::string file = folder.path() + "/disk.img";
    // 48 MiB are 98304 sectors. The last partition ends at 75776 + 16384 = 92160, which leaves
    // room for the backup GPT at the end of the image.
    ASSERT_EQ(rgtest::runCommand({"truncate", "-s", "48M", file}).status, 0);
    // Starts and sizes are in sectors of 512 bytes and the partitions touch: 2048 + 32768 = 34816,
    // and 34816 + 40960 = 75776. The mkfs calls below repeat these numbers, so change them
    // together.
    const std::string layout =
        "label: gpt\n"
        "start=2048, size=32768, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=\"EFI\"\n"
        "start=34816, size=40960, type=L\n"
        "start=75776, size=16384, type=L\n";
    ASSERT_EQ(rgtest::runCommand({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", file}, layout).status, 0);
    // The two tools count differently. mkfs.vfat takes its offset in sectors and its size in KiB,
    // so 16384 KiB fill the 32768 sectors of the first partition. mkfs.ext4 takes its offset in
    // bytes, 34816 * 512 = 17825792, and its 20M fill 40960 sectors.
    ASSERT_EQ(rgtest::runCommand({"mkfs.vfat", "-n", "BOOT", "--offset", "2048", file, "16384"}).status, 0);
    ASSERT_EQ(rgtest::runCommand({"mkfs.ext4", "-q", "-F", "-L", "data", "-E", "offset=" + std::to_string(34816 * 512),
                                  file, "20M"})
                  .status,
              0);

    dev::DiskRef disk = dev::DiskDescriptionService::diskForImage(file);
    ASSERT_TRUE(disk);
    dev::VolumeInfoService& info = *dev::VolumeInfoService::shared();
    int error = -1;
    EXPECT_EQ(info.partitionScheme(*disk, error), 2);
    std::vector<dev::DiskRef> volumes = info.childDisks(*disk, error);
    // The third partition was never formatted but still counts as a volume.
    ASSERT_EQ(volumes.size(), 3u);

    rg::PlistValue boot = rg::RGDevice::dictionaryRepresentationForVolume(*volumes[0]);
    EXPECT_EQ(boot.get("_name").stringValue(), "BOOT");
    EXPECT_EQ(boot.get("bsd_name").stringValue(), "diskp1");
    // No FAT width was given to mkfs.vfat, which chooses one by size; for these 16 MiB it is
    // FAT16.
    EXPECT_EQ(boot.get("file_system").stringValue(), "FAT16");
    EXPECT_EQ(boot.get("size_in_bytes").integerValue(), 32768 * 512);
    EXPECT_EQ(boot.get("writable").stringValue(), "yes");
    // A fact that is not known is left out of the dictionary altogether, not stored as an empty
    // value.
    EXPECT_FALSE(boot.contains("mount_point"));
    EXPECT_FALSE(boot.contains("free_space")) << "not mounted";

    rg::PlistValue data = rg::RGDevice::dictionaryRepresentationForVolume(*volumes[1]);
    EXPECT_EQ(data.get("_name").stringValue(), "data");
    EXPECT_EQ(data.get("file_system").stringValue(), "ext4");
    // The layout's type=L is sfdisk's short form for this partition type. Only the start of the
    // GUID is looked for, at any place in the text.
    EXPECT_NE(data.get("iocontent").stringValue().find("0fc63daf-8483-4772-8e79-"), std::string::npos);

    // No label, no mount point, no partition name: named by the identifier.
    rg::PlistValue blank = rg::RGDevice::dictionaryRepresentationForVolume(*volumes[2]);
    EXPECT_EQ(blank.get("_name").stringValue(), "diskp3");
    EXPECT_FALSE(blank.contains("file_system"));

    for (const dev::DiskRef& volume : volumes) {
        rg::PlistValue anonymous = rg::RGDevice::anonymousDictionaryRepresentationForVolume(*volume);
        // The label is personal too, so the volume labelled BOOT is named diskp1 here. Its size
        // stays in the report.
        EXPECT_EQ(anonymous.get("_name").stringValue(), volume->bsdName());
        for (const char* key : {"bsd_name", "mount_point"}) EXPECT_FALSE(anonymous.contains(key)) << key;
        EXPECT_TRUE(anonymous.contains("size"));
    }

    // A missing file and a folder both give a null disk, so callers must test the result before
    // using it.
    EXPECT_FALSE(dev::DiskDescriptionService::diskForImage(folder.path() + "/missing.img"));
    EXPECT_FALSE(dev::DiskDescriptionService::diskForImage(folder.path()));
}

}  // namespace

namespace {

// Malformed attributes, udev entries and mount tables give no fact, never a
// crash or a wrong number; the registry's search stays bounded.
TEST(DiskQueries, HostileTreeGivesFewerFacts) {
    namespace fs = std::filesystem;
    rgtest::TempDir root;
    const fs::path base(root.path());
    // Creates the folders on the way and writes the text exactly as given, without a newline, so
    // that an empty size is really an empty file.
    auto write = [&base](const std::string& path, const std::string& text) {
        fs::create_directories((base / path).parent_path());
        std::ofstream(base / path) << text;
    };
    // The first size is the largest 64-bit count: it parses as a number, but times 512 it no
    // longer fits. The others are negative, followed by letters, and empty. All four must end as
    // kDiskNoFact.
    struct Case {
        const char* name;
        const char* size;
    } sizes[] = {{"sdw", "18446744073709551615"}, {"sdx", "-5"}, {"sdy", "12abc"}, {"sdz", ""}};
    for (const Case& c : sizes) {
        write(std::string("sys/class/block/") + c.name + "/size", c.size);
        write(std::string("sys/class/block/") + c.name + "/removable", "maybe");
        // All four disks share one device number, so they all read the single udev entry written
        // below.
        write(std::string("sys/class/block/") + c.name + "/dev", "8:0");
    }
    // The malformed lines come before the model and the file system type, so those two are found
    // only if reading carries on past a bad line.
    write("run/udev/data/b8:0", "E:\nE:NOEQUALS\nE:=x\nE:ID_MODEL_ENC=Disk\\x2\nE:ID_FS_TYPE=ext4\nQ\n");
    // The last line breaks off right after the device number 8:0, which is that of the disks. A
    // match on the number alone must not produce a mount point.
    write("proc/self/mountinfo", "not a mount line\n\n29 1 8:0\n");
    // A block device deeper than the search goes, and a link back up.
    std::string deep = "sys/devices/deep";
    // Adds d0 to d11, which puts the disk folder 13 levels below sys/devices/deep.
    for (int i = 0; i < 12; ++i) deep += "/d" + std::to_string(i);
    write(deep + "/sdw/size", "1");
    // The target lies inside the root, so the rule against links out of the tree does not stop it.
    // A search that followed it without a limit would go round for ever.
    fs::create_directory_symlink(base / "sys/devices", base / "sys/devices/deep/d0/up");

    const rg::PathContext tree(root.path());
    std::shared_ptr<dev::DiskDescriptionService> service = dev::DiskDescriptionService::connect(tree);
    ASSERT_TRUE(service);
    dev::VolumeInfoService& info = *dev::VolumeInfoService::shared();
    for (const Case& c : sizes) {
        SCOPED_TRACE(c.name);
        dev::DiskRef disk = service->diskForBSDName(c.name);
        ASSERT_TRUE(disk);
        int error = 0;
        info.size(*disk, error);
        EXPECT_EQ(error, dev::kDiskNoFact);
        EXPECT_FALSE(info.isEjectable(*disk, error));
        EXPECT_EQ(info.deviceName(*disk), "Disk\\x2") << "a cut escape stays as written";
        std::vector<dev::DiskRef> volumes = info.childDisks(*disk, error);
        ASSERT_EQ(volumes.size(), 1u) << "udev names a file system on the whole disk";
        info.mountPoint(*volumes[0], error);
        EXPECT_EQ(error, dev::kDiskNoFact);
    }
    dev::DeviceRegistry& registry = dev::DeviceRegistry::shared();
    const dev::RegistryEntry entry = registry.entryForPath("/sys/devices/deep", tree);
    ASSERT_NE(entry, dev::kNoRegistryEntry);
    // The folder is found and does have a disk below it, but the disk is too deep, so the answer
    // is nullopt, the same as for no disk at all.
    EXPECT_EQ(registry.searchProperty(entry, dev::kBSDNameProperty), std::nullopt);
    registry.release(entry);
    // Only the disk with a count of sectors is listed (its size in bytes is
    // left out above); the others have none and are not removable.
    std::vector<dev::StorageControllerInfo> other = dev::storageControllers(dev::StorageBus::Other, tree);
    ASSERT_EQ(other.size(), 1u);
    ASSERT_EQ(other[0].disks.size(), 1u);
    EXPECT_EQ(other[0].disks[0].bsdName, "sdw");
    // Names that begin with sd are not enough to place disks on the SCSI bus.
    EXPECT_TRUE(dev::storageControllers(dev::StorageBus::SCSI, tree).empty());
}

}  // namespace

// Disk objects and the volume queries, over sysfs, libblkid, libmount,
// statvfs, libatasmart and the udev database.
#include "DevicePaths.h"

#include <RGSupport/DeviceServices.h>

#include <atasmart.h>
#include <blkid/blkid.h>
#include <fcntl.h>
#include <libmount/libmount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace rg::devices {

namespace {

constexpr std::uint64_t kSectorBytes = 512;

struct PartitionEntry {
    int number = 0;
    std::uint64_t offset = 0;  // bytes
    std::uint64_t length = 0;
    std::string type;  // GPT type GUID or "0x83"
    std::string name;
    std::string uuid;
};

// What one libblkid run found. The flag opened separates "looked and found nothing" from "could
// not look": most udev fallbacks below apply just when it is false. The flag denied is set for
// refused permission, not for other failures such as a missing node.
struct Probe {
    bool done = false;
    bool opened = false;
    bool denied = false;
    std::string fsType, fsVersion, label, uuid, usage, tableType, entryType, entryName;
    std::vector<PartitionEntry> partitions;
};

// Set once a node's open is refused, for the reporters to say what root would add.
std::atomic<bool> gSmartRefused{false};
// Relaxed order is enough for these flags, as no other data is published through them. Once set
// they stay set for the life of the process.
std::atomic<bool> gProbeRefused{false};

}  // namespace

// The probe, udev and devNumbers members are caches that queries fill without a lock, so one State
// must not be queried from two threads at once. An image partition uses the file of its parent
// image, narrowed by offset and length.
struct Disk::State {
    PathContext context{"/"};
    std::string name;
    std::string sysPath;  // "/sys/class/block/<name>"; "" for an image
    std::string image;    // the file of an image disk
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // 0: the whole file
    bool partition = false;
    int partitionNumber = 0;
    std::optional<PartitionEntry> entry;  // an image partition's table entry
    Probe probe;
    std::optional<std::map<std::string, std::string>> udev;
    std::optional<std::string> devNumbers;

    bool isImage() const { return !image.empty(); }
    const std::string& dev() {
        // A missing attribute is stored as an empty string, so it is not looked up again. An
        // engaged optional means "asked", not "found"; udevDb() does the same with an empty map.
        if (!devNumbers) devNumbers = isImage() ? std::string() : detail::readCached(context, sysPath + "/dev").value_or("");
        return *devNumbers;
    }
    const std::map<std::string, std::string>& udevDb() {
        if (!udev) udev = isImage() ? std::map<std::string, std::string>() : detail::udevProperties(context, dev());
        return *udev;
    }
    std::string udevValue(const char* key) {
        const auto& db = udevDb();
        const auto found = db.find(key);
        return found == db.end() ? std::string() : found->second;
    }
    // The sysfs folder of the whole disk (a partition's parent).
    std::string diskSysPath() const {
        if (!partition) return sysPath;
        // The link has to be resolved before going up: /sys/class/block/sda1 leads to a folder
        // .../block/sda/sda1, whose parent is the disk sda. The parent of the unresolved path
        // would read as the class folder.
        return detail::canonicalMachinePath(context, sysPath) + "/..";
    }
};

namespace {

std::string probeValue(blkid_probe probe, const char* name) {
    const char* value = nullptr;
    std::size_t length = 0;
    if (blkid_probe_lookup_value(probe, name, &value, &length) != 0 || !value) return {};
    // The length that libblkid reports can include the closing null byte, so the text is cut at
    // the first one. Otherwise comparisons such as the one with "linux_raid_member" would fail.
    return std::string(value, strnlen(value, length));
}

// Copies the table out of the probe. The list and its strings belong to libblkid and do not
// outlive the probe, so nothing here may keep a pointer to them.
void readPartitions(blkid_probe probe, Probe& out) {
    blkid_partlist list = blkid_probe_get_partitions(probe);
    if (!list) return;
    // Without a table tableType stays empty, which is what makes runProbe() go on to look for a
    // file system on the whole disk.
    if (blkid_parttable table = blkid_partlist_get_table(list)) {
        if (const char* type = blkid_parttable_get_type(table)) out.tableType = type;
    }
    const int count = blkid_partlist_numof_partitions(list);
    for (int i = 0; i < count; ++i) {
        blkid_partition part = blkid_partlist_get_partition(list, i);
        if (!part) continue;
        PartitionEntry entry;
        entry.number = blkid_partition_get_partno(part);
        const blkid_loff_t start = blkid_partition_get_start(part);
        const blkid_loff_t size = blkid_partition_get_size(part);
        if (start < 0 || size < 0) continue;
        // libblkid counts in 512-byte units whatever the sector size of the disk: a start of 2048
        // becomes byte offset 1048576.
        entry.offset = static_cast<std::uint64_t>(start) * kSectorBytes;
        entry.length = static_cast<std::uint64_t>(size) * kSectorBytes;
        // GPT entries carry their type as a string. A DOS table has just a number, which is
        // written in hexadecimal, so 131 becomes "0x83"; the mask keeps it to two digits, well
        // within the buffer.
        if (const char* type = blkid_partition_get_type_string(part)) {
            entry.type = type;
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(blkid_partition_get_type(part)) & 0xFFu);
            entry.type = code;
        }
        if (const char* name = blkid_partition_get_name(part)) entry.name = name;
        if (const char* uuid = blkid_partition_get_uuid(part)) entry.uuid = uuid;
        out.partitions.push_back(std::move(entry));
    }
}

// Values that the probe did not find become empty strings. The two PART_ENTRY values can appear
// just when runProbe() has asked for entry details.
void readSuperblock(blkid_probe probe, Probe& out) {
    out.fsType = probeValue(probe, "TYPE");
    out.fsVersion = probeValue(probe, "VERSION");
    out.label = probeValue(probe, "LABEL");
    out.uuid = probeValue(probe, "UUID");
    out.usage = probeValue(probe, "USAGE");
    out.entryType = probeValue(probe, "PART_ENTRY_TYPE");
    out.entryName = probeValue(probe, "PART_ENTRY_NAME");
}

// Probes a whole disk for its partition table (and, without one, for a file
// system) or one volume for its file system.
void runProbe(Disk::State& state) {
    Probe& out = state.probe;
    // Set before anything can fail, so that a node that is missing or refused is not opened again
    // by each later query.
    out.done = true;
    std::string file;
    if (state.isImage()) {
        file = state.image;
    } else if (state.context.isHostRoot()) {
        file = "/dev/" + state.name;
    } else {
        return;  // a captured tree has no device nodes
    }
    // O_NONBLOCK lets an optical drive without a medium be opened without waiting for one.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // errno is read straight after the failed open, before another call can change it.
        out.denied = errno == EACCES || errno == EPERM;
        if (out.denied) gProbeRefused.store(true, std::memory_order_relaxed);
        return;
    }
    out.opened = true;
    blkid_probe probe = blkid_new_probe();
    if (!probe) {
        ::close(fd);
        return;
    }
    // A length of 0 tells libblkid to take everything from the offset to the end. That is the case
    // for device nodes, whose State keeps the default length.
    const auto length = static_cast<blkid_loff_t>(state.length);
    if (blkid_probe_set_device(probe, fd, static_cast<blkid_loff_t>(state.offset), length) == 0) {
        const bool wholeDisk = !state.partition;
        // The partition table is looked for first and with superblocks switched off, as a disk
        // with a table is treated as a container and not as a volume.
        if (wholeDisk) {
            blkid_probe_enable_superblocks(probe, 0);
            blkid_probe_enable_partitions(probe, 1);
            readPartitions(probe, out);
            // Puts the probe back to its start, so that the file-system search below does not
            // continue from where the partition search ended.
            blkid_reset_probe(probe);
        }
        // A partition arrives here with an empty tableType and is therefore searched for a file
        // system each time. A whole disk gets here just when no table was found; with one, its
        // fsType, label and uuid stay empty.
        if (out.tableType.empty()) {
            blkid_probe_enable_superblocks(probe, 1);
            // USAGE and VERSION are not among libblkid's default values and have to be requested.
            // Without VERSION, personalityName() could not tell FAT16 from FAT32.
            blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE |
                                                         BLKID_SUBLKS_USAGE | BLKID_SUBLKS_VERSION);
            // A partition device also tells its table entry.
            const bool entryDetails = state.partition && !state.isImage();
            // For a whole disk this switches the partition search off again. An image partition
            // has no device of its own to ask about; childDisks() has already given it its table
            // entry.
            blkid_probe_enable_partitions(probe, entryDetails ? 1 : 0);
            if (entryDetails) blkid_probe_set_partitions_flags(probe, BLKID_PARTS_ENTRY_DETAILS);
            // The safe probe returns 0 just for one clear result. With nothing found, or with
            // several conflicting signatures, the fields stay empty while opened stays true, so
            // callers report no fact and do not turn to udev.
            if (blkid_do_safeprobe(probe) == 0) readSuperblock(probe, out);
        }
    }
    // The probe does not own the descriptor it was given, so both have to be released, the probe
    // first.
    blkid_free_probe(probe);
    ::close(fd);
}

const Probe& probed(Disk::State& state) {
    if (!state.probe.done) runProbe(state);
    return state.probe;
}

// Fails a query with the code that the probe's outcome calls for.
int probeFailure(const Probe& probe) {
    return probe.denied ? kDiskNoAccess : kDiskNoFact;
}

std::string personalityName(const std::string& type, const std::string& version) {
    struct Name {
        const char* type;
        const char* name;
    };
    static constexpr Name kNames[] = {
        {"ntfs", "NTFS"},         {"exfat", "exFAT"},          {"xfs", "XFS"},
        {"btrfs", "Btrfs"},       {"swap", "Linux swap"},       {"iso9660", "ISO 9660"},
        {"udf", "UDF"},           {"crypto_LUKS", "LUKS"},      {"LVM2_member", "LVM2 member"},
        {"linux_raid_member", "Linux RAID member"},             {"zfs_member", "ZFS member"},
        {"f2fs", "F2FS"},         {"hfsplus", "HFS+"},          {"apfs", "APFS"},
        {"squashfs", "SquashFS"}, {"erofs", "EROFS"},
    };
    // For vfat the version is itself the name to show. It is empty when the type came from the
    // mount table, and the plain "FAT" is used then.
    if (type == "vfat") return version.empty() ? "FAT" : version;  // "FAT12", "FAT16", "FAT32"
    for (const Name& name : kNames)
        if (type == name.type) return name.name;
    // A type without an entry in the list, such as "ext4", is shown as it is.
    return type;
}

}  // namespace

// ---- Disk and the description service ---------------------------------------------

Disk::Disk(std::shared_ptr<State> state) : state_(std::move(state)) {}
Disk::~Disk() = default;
const std::string& Disk::bsdName() const { return state_->name; }

DiskDescriptionService::DiskDescriptionService(PathContext context) : context_(std::move(context)) {}

std::shared_ptr<DiskDescriptionService> DiskDescriptionService::connect(const PathContext& context) {
    if (!context.isDirectory("/sys/class/block") && !context.isDirectory("/sys/block")) return nullptr;
    return std::make_shared<DiskDescriptionService>(context);
}

// Empty because the lookups of this service return their answer directly, which leaves nothing to
// schedule.
void DiskDescriptionService::scheduleWithCurrentThread() noexcept {}

DiskRef DiskDescriptionService::diskForBSDName(std::string_view bsdName) const {
    // The name is used as a single path component below. A slash, "." or ".." would lead to some
    // other folder.
    if (bsdName.empty() || bsdName.find('/') != std::string_view::npos || bsdName == "." || bsdName == "..")
        return nullptr;
    std::string sysPath = "/sys/class/block/" + std::string(bsdName);
    // The class folder lists disks and partitions alike. The older /sys/block has just whole disks
    // at its top level, so a partition is not found through this fallback.
    if (!context_.isDirectory(sysPath)) {
        sysPath = "/sys/block/" + std::string(bsdName);
        if (!context_.isDirectory(sysPath)) return nullptr;
    }
    auto state = std::make_shared<Disk::State>();
    state->context = context_;
    state->name = std::string(bsdName);
    state->sysPath = sysPath;
    // The kernel gives a "partition" attribute, holding the number, to partitions and not to whole
    // disks. An unreadable number becomes 0, but the disk still counts as a partition.
    if (context_.exists(sysPath + "/partition")) {
        state->partition = true;
        state->partitionNumber = static_cast<int>(detail::numberAttribute(context_, sysPath + "/partition").value_or(0));
    }
    return std::make_shared<Disk>(std::move(state));
}

DiskRef DiskDescriptionService::diskForImage(const std::string& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(file.c_str(), R_OK) != 0)
        return nullptr;
    auto state = std::make_shared<Disk::State>();
    // The name is the file name without its last extension: "/images/usb.img" gives "usb", and its
    // first partition is later named "usbp1".
    state->name = std::filesystem::path(file).stem().string();
    state->image = file;
    state->length = static_cast<std::uint64_t>(info.st_size);
    return std::make_shared<Disk>(std::move(state));
}

// Takes libblkid's table names, in which "dos" is the MBR table. Other names give
// kPartitionSchemeUnknown, which is still a successful answer in partitionScheme().
int partitionSchemeForTableType(std::string_view type) {
    struct Scheme {
        std::string_view type;
        int code;
    };
    static constexpr Scheme kSchemes[] = {{"dos", 1}, {"gpt", 2}};
    for (const Scheme& scheme : kSchemes)
        if (scheme.type == type) return scheme.code;
    return kPartitionSchemeUnknown;
}

// ---- The mount table --------------------------------------------------------------

struct VolumeInfoService::MountTable {
    struct Mount {
        dev_t devno = 0;
        std::string source, target, type;
        bool readOnly = false;
        bool rootOfFileSystem = false;
    };
    // The root that the table was read from; mounts() compares it to decide whether the cached
    // table fits the caller's context.
    std::string root;
    std::vector<Mount> mounts;

    // Matches by device number or by source, as neither is enough alone. A device-mapper volume is
    // mounted from a /dev/mapper name and not from /dev/dm-0, so the number finds it; btrfs
    // reports an anonymous device number, so the source finds it.
    const Mount* find(const std::string& devNumbers, const std::string& name) const {
        unsigned major = 0, minor = 0;
        // "8:1" gives major 8 and minor 1. An empty or malformed text leaves the source as the one
        // thing to compare.
        const bool haveNumbers = std::sscanf(devNumbers.c_str(), "%u:%u", &major, &minor) == 2;
        const std::string node = "/dev/" + name;
        const Mount* best = nullptr;
        for (const Mount& mount : mounts) {
            const bool same = (haveNumbers && mount.devno == makedev(major, minor)) || mount.source == node;
            if (!same) continue;
            // The mount of the file system's root wins over bind mounts of a folder in it.
            if (!best || (mount.rootOfFileSystem && !best->rootOfFileSystem)) best = &mount;
        }
        // Points into mounts, so it is valid just as long as the caller holds the table. Null
        // means not mounted.
        return best;
    }
};

namespace {

// A file that cannot be parsed gives an empty table and not a null pointer, so callers can use the
// result unchecked. That empty table is cached like a full one, until refresh() or a change of
// root.
std::shared_ptr<const VolumeInfoService::MountTable> readMountTable(const PathContext& context) {
    auto table = std::make_shared<VolumeInfoService::MountTable>();
    table->root = context.root();
    const std::string file = context.resolve("/proc/self/mountinfo");
    libmnt_table* parsed = mnt_new_table();
    if (!parsed) return table;
    if (mnt_table_parse_file(parsed, file.c_str()) == 0) {
        libmnt_iter* iter = mnt_new_iter(MNT_ITER_FORWARD);
        libmnt_fs* fs = nullptr;
        while (iter && mnt_table_next_fs(parsed, iter, &fs) == 0) {
            VolumeInfoService::MountTable::Mount mount;
            mount.devno = mnt_fs_get_devno(fs);
            if (const char* source = mnt_fs_get_source(fs)) mount.source = source;
            if (const char* target = mnt_fs_get_target(fs)) mount.target = target;
            if (const char* type = mnt_fs_get_fstype(fs)) mount.type = type;
            const char* root = mnt_fs_get_root(fs);
            // The root field names the folder inside the file system that is mounted: "/" for an
            // ordinary mount, "/data" for a bind mount of that folder.
            mount.rootOfFileSystem = !root || std::strcmp(root, "/") == 0;
            // These are the options of the mount itself, not of the file system, so a read-only
            // bind mount of a writable file system counts as read-only.
            if (const char* options = mnt_fs_get_vfs_options(fs))
                mount.readOnly = mnt_optstr_get_option(options, "ro", nullptr, nullptr) == 0;
            table->mounts.push_back(std::move(mount));
        }
        mnt_free_iter(iter);
    }
    mnt_unref_table(parsed);
    return table;
}

}  // namespace

// ---- Volume queries -----------------------------------------------------------------

VolumeInfoService::VolumeInfoService() = default;

VolumeInfoService* VolumeInfoService::shared() {
    static VolumeInfoService* service = new VolumeInfoService();  // lives until the process ends
    return service;
}

// Drops the cached attributes and the mount table. Tables already handed out live on through their
// shared_ptr. Disk objects keep their own probe, udev data and device number, so a fresh look at
// those needs a new Disk.
void VolumeInfoService::refresh() {
    detail::forgetReadAttributes();
    std::lock_guard lock(mutex_);
    mounts_.reset();
}

std::shared_ptr<const VolumeInfoService::MountTable> VolumeInfoService::mounts(const PathContext& context) {
    // The lock is held while the table is read, so that threads asking at the same time share one
    // parse.
    std::lock_guard lock(mutex_);
    // One table at a time: the machine's, or a captured tree's while a test reads it.
    if (!mounts_ || mounts_->root != context.root()) mounts_ = readMountTable(context);
    return mounts_;
}

std::string VolumeInfoService::deviceName(const Disk& disk) {
    Disk::State& s = disk.state();
    if (s.isImage()) return {};
    // A partition answers with the model of the disk it lies on.
    const std::string base = s.diskSysPath();
    if (std::optional<std::string> model = detail::readCached(s.context, base + "/device/model")) {
        if (std::string name = detail::trimmed(*model); !name.empty()) return name;
    }
    // The encoded form comes before ID_MODEL because it keeps the original characters:
    // "Flash\x20Disk" decodes to "Flash Disk". ID_MODEL has "Flash_Disk", and turning its
    // underscores into spaces also changes those that were really part of the name.
    if (std::string encoded = s.udevValue("ID_MODEL_ENC"); !encoded.empty())
        if (std::string name = detail::trimmed(detail::udevDecoded(encoded)); !name.empty()) return name;
    if (std::string model = s.udevValue("ID_MODEL"); !model.empty()) {
        std::replace(model.begin(), model.end(), '_', ' ');
        return detail::trimmed(model);
    }
    // Device-mapper volumes have no hardware model, but they do have a name of their own.
    if (std::optional<std::string> dmName = detail::readCached(s.context, base + "/dm/name"))
        return detail::trimmed(*dmName);
    return {};
}

std::int64_t VolumeInfoService::size(const Disk& disk, int& error) {
    Disk::State& s = disk.state();
    if (s.isImage()) {
        error = kDiskOK;
        return static_cast<std::int64_t>(s.length);
    }
    const std::optional<std::uint64_t> sectors = detail::numberAttribute(s.context, s.sysPath + "/size");
    // sysfs counts in 512-byte units, so 2048 means 1048576 bytes. The limit is checked by
    // division before multiplying, as the product could otherwise exceed the signed result.
    if (!sectors || *sectors > static_cast<std::uint64_t>(INT64_MAX) / kSectorBytes) {
        error = kDiskNoFact;
        return 0;
    }
    error = kDiskOK;
    return static_cast<std::int64_t>(*sectors * kSectorBytes);
}

std::string VolumeInfoService::bayName(const Disk& disk, int& error) {
    Disk::State& s = disk.state();
    error = kDiskNoFact;
    if (s.isImage()) return {};
    // An enclosure names the slot of a disk in a link "enclosure_device:<slot>".
    for (const std::string& entry : s.context.listDirectory(s.diskSysPath() + "/device")) {
        constexpr std::string_view kPrefix = "enclosure_device:";
        // The size check skips a link with nothing after the colon. "enclosure_device:Slot 03"
        // gives the bay name "Slot 03".
        if (entry.size() > kPrefix.size() && entry.compare(0, kPrefix.size(), kPrefix) == 0) {
            error = kDiskOK;
            return entry.substr(kPrefix.size());
        }
    }
    return {};
}

bool VolumeInfoService::hasLegacyDrivers(const Disk&, int& error) {
    error = kDiskOK;  // no disk here carries drivers for another maker's system
    return false;
}

bool VolumeInfoService::isRAIDMember(const Disk& disk, int& error) {
    Disk::State& s = disk.state();
    error = kDiskOK;
    // An image has no kernel device that could be held by an array, so its superblock decides.
    // Real disks are judged by their holders, which exist just while the array is assembled.
    if (s.isImage()) return probed(s).fsType == "linux_raid_member";
    auto heldByMD = [&s](const std::string& folder) {
        for (const std::string& holder : s.context.listDirectory(folder + "/holders"))
            if (holder.compare(0, 2, "md") == 0) return true;
        return false;
    };
    if (heldByMD(s.sysPath)) return true;
    // A whole disk also counts as a member when one of its partitions is held by an md device.
    for (const std::string& entry : s.context.listDirectory(s.sysPath))
        if (s.context.exists(s.sysPath + "/" + entry + "/partition") && heldByMD(s.sysPath + "/" + entry)) return true;
    return false;
}

int VolumeInfoService::partitionScheme(const Disk& disk, int& error) {
    Disk::State& s = disk.state();
    if (s.partition) {
        error = kDiskUnsupported;
        return 0;
    }
    const Probe& probe = probed(s);
    std::string type = probe.tableType;
    // udev is asked just when the disk could not be opened. If it was opened, the lack of a table
    // is a finding, and an older udev entry must not override it.
    if (type.empty() && !probe.opened) type = s.udevValue("ID_PART_TABLE_TYPE");
    if (type.empty()) {
        error = probe.opened ? kDiskNoFact : probeFailure(probe);
        return 0;
    }
    error = kDiskOK;
    return partitionSchemeForTableType(type);
}

bool VolumeInfoService::isEjectable(const Disk& disk, int& error) {
    Disk::State& s = disk.state();
    error = kDiskOK;
    if (s.isImage()) return false;
    // The kernel keeps this attribute on the whole disk, so a partition has to ask its parent.
    const std::optional<std::string> removable = detail::readCached(s.context, s.diskSysPath() + "/removable");
    if (!removable) {
        error = kDiskNoFact;
        return false;
    }
    return *removable == "1";
}

VolumeInfoService::Refused VolumeInfoService::refused() {
    return Refused{gSmartRefused.load(std::memory_order_relaxed), gProbeRefused.load(std::memory_order_relaxed)};
}

PlistValue VolumeInfoService::smartStatus(const Disk& disk, int& error) {
    Disk::State& s = disk.state();
    // Set in advance, so that the early returns and a break in the chain of SMART calls below all
    // report "unsupported" with an empty result.
    error = kDiskUnsupported;
    // Only ATA and SCSI disks of this machine answer; libatasmart opens the node.
    if (s.isImage() || s.partition || !s.context.isHostRoot()) return {};
    if (s.name.compare(0, 2, "sd") != 0 && s.name.compare(0, 2, "hd") != 0) return {};
    const std::string node = "/dev/" + s.name;
    SkDisk* handle = nullptr;
    if (sk_disk_open(node.c_str(), &handle) < 0 || !handle) {
        error = errno == EACCES || errno == EPERM ? kDiskNoAccess : kDiskUnsupported;
        if (error == kDiskNoAccess) gSmartRefused.store(true, std::memory_order_relaxed);
        return {};
    }
    PlistValue result;
    // The calls below run in order and stop at the first that fails. If the sleep state cannot be
    // read, the disk is taken to be awake and is still queried.
    SkBool available = FALSE, awake = TRUE, good = FALSE;
    // A sleeping disk is left asleep.
    if (sk_disk_smart_is_available(handle, &available) == 0 && available &&
        (sk_disk_check_sleep_mode(handle, &awake) < 0 || awake) && sk_disk_smart_read_data(handle) == 0 &&
        sk_disk_smart_status(handle, &good) == 0) {
        result = PlistValue::dictionary();
        result.set("Status", PlistValue::string(good ? "Verified" : "Failing"));
        error = kDiskOK;
    }
    sk_disk_free(handle);
    return result;
}

bool VolumeInfoService::isOptical(const Disk& disk, int& error) {
    Disk::State& s = disk.state();
    error = kDiskOK;
    if (s.isImage()) return false;
    if (s.name.compare(0, 2, "sr") == 0) return true;
    const std::optional<std::string> type = detail::readCached(s.context, s.diskSysPath() + "/device/type");
    return (type && *type == "5") || s.udevValue("ID_CDROM") == "1";  // SCSI type 5: CD/DVD
}

std::string VolumeInfoService::volumeName(const Disk& disk, int& error) {
    Disk::State& s = disk.state();
    const Probe& probe = probed(s);
    std::string label = probe.label;
    // Sources are tried from the most to the least specific: the file-system label, then the name
    // in the partition table. In both cases udev fills in just when the probe could not open the
    // device.
    if (label.empty() && !probe.opened) label = detail::udevDecoded(s.udevValue("ID_FS_LABEL_ENC"));
    // Without a file-system label, a GPT partition's own name.
    if (label.empty() && s.entry) label = s.entry->name;
    if (label.empty() && s.partition && !s.isImage()) {
        label = probe.entryName;
        if (label.empty() && !probe.opened) label = detail::udevDecoded(s.udevValue("ID_PART_ENTRY_NAME"));
    }
    error = label.empty() ? kDiskNoFact : kDiskOK;
    return label;
}

std::vector<DiskRef> VolumeInfoService::childDisks(const Disk& disk, int& error) {
    Disk::State& s = disk.state();
    std::vector<DiskRef> children;
    error = kDiskOK;
    if (s.partition) return children;
    if (s.isImage()) {
        const Probe& probe = probed(s);
        if (!probe.opened) {
            error = probeFailure(probe);
            return children;
        }
        for (const PartitionEntry& entry : probe.partitions) {
            // An entry that starts at or beyond the end of the file, as in a truncated image, is
            // left out. This also keeps the subtraction below from wrapping round.
            if (entry.offset >= s.length) continue;
            auto child = std::make_shared<Disk::State>();
            child->name = s.name + "p" + std::to_string(entry.number);
            child->image = s.image;
            child->offset = entry.offset;
            // Cut to what the file really holds: with a file of 1000 bytes, an entry at 800 with
            // length 500 becomes 200.
            child->length = std::min(entry.length, s.length - entry.offset);
            child->partition = true;
            child->partitionNumber = entry.number;
            child->entry = entry;
            children.push_back(std::make_shared<Disk>(std::move(child)));
        }
        // An image without a table but with a file system is its own single volume. The child
        // shares the State, so the finished probe is used again.
        if (children.empty() && !probe.fsType.empty()) children.push_back(std::make_shared<Disk>(disk.sharedState()));
        return children;
    }
    std::vector<std::pair<std::uint64_t, std::string>> partitions;
    for (const std::string& entry : s.context.listDirectory(s.sysPath)) {
        const std::string path = s.sysPath + "/" + entry;
        if (!s.context.exists(path + "/partition")) continue;
        partitions.emplace_back(detail::numberAttribute(s.context, path + "/partition").value_or(0), entry);
    }
    // Sorting by number puts sda2 before sda10, which sorting by name would not.
    std::sort(partitions.begin(), partitions.end());
    DiskDescriptionService service(s.context);
    for (const auto& [number, name] : partitions)
        if (DiskRef child = service.diskForBSDName(name)) children.push_back(std::move(child));
    if (children.empty()) {
        // A file system on the whole disk is the disk's one volume.
        int ignored = 0;
        if (!fileSystem(disk, ignored).empty() || mounts(s.context)->find(s.dev(), s.name))
            children.push_back(service.diskForBSDName(s.name));
    }
    return children;
}

std::string VolumeInfoService::diskIdentifier(const Disk& disk, int& error) {
    error = disk.bsdName().empty() ? kDiskNoFact : kDiskOK;
    return disk.bsdName();
}

std::string VolumeInfoService::mountPoint(const Disk& disk, int& error) {
    Disk::State& s = disk.state();
    error = kDiskNoFact;
    if (s.isImage()) return {};
    // The local shared_ptr keeps the table alive while mount points into it, even if another
    // thread calls refresh() meanwhile.
    const auto table = mounts(s.context);
    const MountTable::Mount* mount = table->find(s.dev(), s.name);
    if (!mount || mount->target.empty()) return {};
    error = kDiskOK;
    return mount->target;
}

bool VolumeInfoService::isWritable(const Disk& disk, int& error) {
    Disk::State& s = disk.state();
    error = kDiskOK;
    if (s.isImage()) return ::access(s.image.c_str(), W_OK) == 0;
    // A device that the kernel holds read-only cannot be written whatever its mount says, so this
    // comes before the mount table.
    if (std::optional<std::string> ro = detail::readCached(s.context, s.sysPath + "/ro"); ro && *ro == "1") return false;
    const auto table = mounts(s.context);
    if (const MountTable::Mount* mount = table->find(s.dev(), s.name)) return !mount->readOnly;
    // With no mount and no "ro" attribute nothing is known; true is still returned, and just the
    // error code tells the difference.
    if (!s.context.exists(s.sysPath + "/ro")) error = kDiskNoFact;
    return true;
}

std::string VolumeInfoService::fileSystem(const Disk& disk, int& error, std::string* rawType) {
    Disk::State& s = disk.state();
    const Probe& probe = probed(s);
    std::string type = probe.fsType;
    std::string version = probe.fsVersion;
    if (type.empty() && !probe.opened) {
        type = s.udevValue("ID_FS_TYPE");
        version = s.udevValue("ID_FS_VERSION");
    }
    // The mount table is the last resort, and unlike udev it is also used when the probe opened
    // the device but recognised nothing.
    if (type.empty() && !s.isImage()) {
        const auto table = mounts(s.context);
        if (const MountTable::Mount* mount = table->find(s.dev(), s.name)) type = mount->type;
    }
    // Receives the type before it is made readable, for instance "vfat" where the returned name is
    // "FAT32". It is written on failure too, then as an empty string.
    if (rawType) *rawType = type;
    if (type.empty()) {
        error = probe.opened ? kDiskNoFact : probeFailure(probe);
        return {};
    }
    error = kDiskOK;
    return personalityName(type, version);
}

std::string VolumeInfoService::opticalMediaType(const Disk& disk, int& error) {
    Disk::State& s = disk.state();
    error = kDiskNoFact;
    int ignored = 0;
    if (!isOptical(disk, ignored)) return {};
    // udev marks the medium with ID_CDROM_MEDIA_<KIND>=1, e.g. ID_CDROM_MEDIA_DVD_RW.
    constexpr std::string_view kPrefix = "ID_CDROM_MEDIA_";
    // These keys share the prefix but hold counts or states. A disc with one track has
    // ID_CDROM_MEDIA_TRACK_COUNT=1, which would otherwise pass as a kind of medium.
    static constexpr std::string_view kNotKinds[] = {"STATE", "SESSION_COUNT", "SESSION_NEXT", "TRACK_COUNT",
                                                     "TRACK_COUNT_AUDIO", "TRACK_COUNT_DATA", "SESSION_LAST_OFFSET"};
    std::string best;
    for (const auto& [key, value] : s.udevDb()) {
        if (key.size() <= kPrefix.size() || key.compare(0, kPrefix.size(), kPrefix) != 0 || value != "1") continue;
        std::string kind = key.substr(kPrefix.size());
        if (std::find(std::begin(kNotKinds), std::end(kNotKinds), kind) != std::end(kNotKinds)) continue;
        std::replace(kind.begin(), kind.end(), '_', '-');
        if (kind.size() > best.size()) best = kind;  // the most specific ("DVD-RW" over "DVD")
    }
    if (!best.empty()) error = kDiskOK;
    return best;
}

std::int64_t VolumeInfoService::freeSpace(const Disk& disk, int& error) {
    Disk::State& s = disk.state();
    error = kDiskNoFact;
    // The mount points of a captured tree belong to another machine; statvfs on the same path
    // would measure a file system of this one.
    if (s.isImage() || !s.context.isHostRoot()) return 0;
    const auto table = mounts(s.context);
    const MountTable::Mount* mount = table->find(s.dev(), s.name);
    if (!mount) return 0;
    struct statvfs info {};
    if (::statvfs(mount->target.c_str(), &info) != 0) {
        error = errno == EACCES ? kDiskNoAccess : kDiskNoFact;
        return 0;
    }
    error = kDiskOK;
    // f_bavail counts the blocks open to ordinary users, without the reserve for root, in units of
    // f_frsize: 1000 blocks of 4096 bytes give 4096000. The cast makes the product 64 bits wide.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize);
}

std::string VolumeInfoService::contentHint(const Disk& disk, int& error) {
    Disk::State& s = disk.state();
    error = kDiskNoFact;
    if (!s.partition) return {};
    // An image partition has its type from the table its parent read, so no probe is needed. The
    // result is a GUID for GPT or a text such as "0x83" for a DOS table.
    if (s.entry) {
        error = s.entry->type.empty() ? kDiskNoFact : kDiskOK;
        return s.entry->type;
    }
    const Probe& probe = probed(s);
    std::string type = probe.entryType;
    // udev is asked here even if the device was opened, since the probe can succeed without giving
    // entry details.
    if (type.empty()) type = s.udevValue("ID_PART_ENTRY_TYPE");
    if (!type.empty()) error = kDiskOK;
    return type;
}

std::string VolumeInfoService::volumeUUID(const Disk& disk, int& error) {
    Disk::State& s = disk.state();
    const Probe& probe = probed(s);
    std::string uuid = probe.uuid;
    // As with the label, the udev value is used just when the probe could not open the device
    // itself.
    if (uuid.empty() && !probe.opened) uuid = s.udevValue("ID_FS_UUID");
    error = uuid.empty() ? kDiskNoFact : kDiskOK;
    return uuid;
}

}  // namespace rg::devices

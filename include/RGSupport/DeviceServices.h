// The device services over sysfs, libblkid, libmount, statvfs and
// libatasmart: a registry of device entries, disk objects by kernel block
// name ("BSD name": sda, nvme0n1, vda, sr0) or over a disk image file, and
// the volume queries that describe a disk or one of its partitions.
//
// Every query sets an error code: kDiskOK (0) when it answered, otherwise
// kDiskNoFact (the disk does not have the fact: no label, not mounted ...),
// kDiskNoAccess (the fact is there but could not be read, e.g. without
// privileges) or kDiskUnsupported (the disk cannot tell, e.g. SMART on a
// virtual disk). Everything is read through the path context of the
// service, so a captured tree replays; device nodes, mounted file systems
// and SMART are only touched when that context is the machine itself.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PathContext.h>
#include <RGSupport/PlistValue.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rg::devices {

inline constexpr int kDiskOK = 0;
inline constexpr int kDiskNoFact = 2;        // ENOENT
inline constexpr int kDiskNoAccess = 13;     // EACCES
inline constexpr int kDiskUnsupported = 95;  // EOPNOTSUPP

// ---- Device registry -------------------------------------------------------

// A registry handle; 0 is no entry.
using RegistryEntry = std::uint32_t;
inline constexpr RegistryEntry kNoRegistryEntry = 0;
inline constexpr std::string_view kBSDNameProperty = "BSD Name";

// Entries are sysfs device folders (machine paths such as
// "/sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda"), counted by
// retain and release; the entry is forgotten when the count reaches 0.
class RG_EXPORT DeviceRegistry {
public:
    static DeviceRegistry& shared();

    // A new entry retained once, or kNoRegistryEntry when the folder does not
    // exist. A link (/sys/class/block/sda) is followed to its device folder.
    RegistryEntry entryForPath(std::string_view machinePath, const PathContext& context = PathContext::system());
    void retain(RegistryEntry entry);
    void release(RegistryEntry entry);
    std::optional<std::string> path(RegistryEntry entry) const;
    std::size_t liveEntries() const;

    // The property of the entry itself or, depth first in name order, of the
    // nearest descendant folder that has it. The one property is
    // kBSDNameProperty: a folder that is a block device has its name.
    std::optional<std::string> searchProperty(RegistryEntry entry, std::string_view property) const;

private:
    struct Record;
    mutable std::mutex mutex_;
    std::vector<Record*> records_;  // index = handle - 1
    std::vector<RegistryEntry> freeHandles_;
};

// ---- Disk objects -----------------------------------------------------------

class RG_EXPORT Disk {
public:
    struct State;
    explicit Disk(std::shared_ptr<State> state);
    ~Disk();
    const std::string& bsdName() const;
    State& state() const { return *state_; }
    const std::shared_ptr<State>& sharedState() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

using DiskRef = std::shared_ptr<Disk>;

// The connection to the disk description service.
class RG_EXPORT DiskDescriptionService {
public:
    // A connection over the process's path context; null when there is no
    // block-device tree to describe (no /sys/class/block under the root).
    static std::shared_ptr<DiskDescriptionService> connect(const PathContext& context = PathContext::system());

    // No run loop drives this service (every query answers at once); kept so
    // a caller states on which thread it uses the connection.
    void scheduleWithCurrentThread() noexcept;

    // The disk object of a block device, or null when there is none of that name.
    DiskRef diskForBSDName(std::string_view bsdName) const;
    // A disk object over a disk image file (a real path), probed by libblkid;
    // its partitions are named "<file stem>p<N>". Null when it cannot be read.
    static DiskRef diskForImage(const std::string& file);

    const PathContext& context() const { return context_; }
    explicit DiskDescriptionService(PathContext context);

private:
    PathContext context_;
};

// The volume queries.
class RG_EXPORT VolumeInfoService {
public:
    // The shared service; the mount table is read on first use.
    static VolumeInfoService* shared();
    // Forgets the mount table, so the next query reads it again (a reporter
    // calls this once per gathering).
    void refresh();

    std::string deviceName(const Disk& disk);  // model, trimmed; "" when unknown
    std::int64_t size(const Disk& disk, int& error);
    std::string bayName(const Disk& disk, int& error);
    bool hasLegacyDrivers(const Disk& disk, int& error);
    bool isRAIDMember(const Disk& disk, int& error);
    // 1 "dos", 2 "gpt" (kPartitionSchemeUnknown for any other table).
    int partitionScheme(const Disk& disk, int& error);
    bool isEjectable(const Disk& disk, int& error);
    // {"Status": "Verified" | "Failing"}.
    PlistValue smartStatus(const Disk& disk, int& error);
    // What this process was refused so far (kDiskNoAccess) when it opened a
    // disk's node: its SMART status, or the probe of its volumes' labels.
    struct Refused {
        bool smartStatus = false;
        bool volumeLabels = false;
    };
    static Refused refused();
    bool isOptical(const Disk& disk, int& error);
    std::string volumeName(const Disk& disk, int& error);
    std::vector<DiskRef> childDisks(const Disk& disk, int& error);
    std::string diskIdentifier(const Disk& disk, int& error);
    std::string mountPoint(const Disk& disk, int& error);
    bool isWritable(const Disk& disk, int& error);
    // The personality name ("ext4", "FAT32", "NTFS" ...); the raw type as probed in rawType.
    std::string fileSystem(const Disk& disk, int& error, std::string* rawType = nullptr);
    std::string opticalMediaType(const Disk& disk, int& error);
    std::int64_t freeSpace(const Disk& disk, int& error);
    std::string contentHint(const Disk& disk, int& error);
    std::string volumeUUID(const Disk& disk, int& error);

    struct MountTable;

private:
    VolumeInfoService();
    std::mutex mutex_;
    std::shared_ptr<const MountTable> mounts_;
    std::shared_ptr<const MountTable> mounts(const PathContext& context);
};

inline constexpr int kPartitionSchemeUnknown = 3;

// The partition scheme code of a libblkid partition-table type.
RG_EXPORT int partitionSchemeForTableType(std::string_view type);

// ---- Storage buses ------------------------------------------------------------

enum class StorageBus { SerialATA, ParallelATA, SCSI, FibreChannel, NVMe, Other };

struct StorageFact {
    std::string key;
    std::string value;
};

struct StorageDiskInfo {
    std::string bsdName;
    std::string registryPath;  // the device folder, for DeviceRegistry::entryForPath
    std::vector<StorageFact> facts;
};

struct StorageControllerInfo {
    std::string name;  // a display name, or a string-table key
    std::string path;  // machine path of the controller folder ("" for groups)
    std::vector<StorageFact> facts;
    std::vector<StorageDiskInfo> disks;
};

// The whole disks of one kind of bus, grouped by their controller, in the
// order of the controllers' paths and of the disks' names. Loop devices that
// are not in use and empty RAM disks are left out.
RG_EXPORT std::vector<StorageControllerInfo> storageControllers(StorageBus bus,
                                                                const PathContext& context = PathContext::system());

}  // namespace rg::devices

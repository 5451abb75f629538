// The storage device tree.
#include <RGSupport/RGDevice.h>
#include <RGSupport/RGVolumeSize.h>
#include <RGSupport/ReportKeys.h>

#include <mutex>

namespace rg {

namespace {

using devices::Disk;
using devices::kDiskOK;
using devices::VolumeInfoService;

std::once_flag gDiskConnectionOnce;
// Stays null for the life of the process if connect() returned null, since call_once counts that
// as done; only an exception would let a later call try again.
std::shared_ptr<devices::DiskDescriptionService> gDiskConnection;

// Gives an empty string for text that is all blanks, which lets the caller leave the name out. For
// "  Disk A\t", first is 2 and last is 7, so 6 characters are kept.
std::string trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

PlistValue yesNo(bool value) { return PlistValue::string(value ? "yes" : "no"); }

// The result is a view into path, so it must be copied before path's storage goes away.
// "/media/usb/" loses its trailing slash and gives "usb"; "/" alone is returned as it is, because
// cutting after its slash would leave nothing.
std::string_view lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || path.size() == 1) return path;
    return path.substr(slash + 1);
}

const char* partitionMapType(int code) {
    switch (code) {
        case 0: return "norvik_partition_map_type";
        case 1: return "master_boot_record_partition_map_type";
        case 2: return "guid_partition_map_type";
        default: return "unknown_partition_map_type";
    }
}

// The facts that both volume forms share, after their names.
void addVolumeFacts(PlistValue& result, const Disk& disk, VolumeInfoService& info) {
    // One variable takes the outcome of each query below, so each check has to come before the
    // next query overwrites it. A fact whose query failed is left out rather than shown as "no" or
    // 0.
    int error = 0;
    const bool writable = info.isWritable(disk, error);
    if (error == kDiskOK) result.set("writable", yesNo(writable));
    const std::int64_t size = info.size(disk, error);
    if (error == kDiskOK) {
        result.set(keys::kSize, PlistValue::string(RGVolumeSize::volumeSizeString(size)));
        result.set(keys::kSizeInBytes, PlistValue::integer(size));
    }
    const std::string fileSystem = info.fileSystem(disk, error);
    if (error == kDiskOK && !fileSystem.empty()) result.set("file_system", PlistValue::string(fileSystem));
    const std::string media = info.opticalMediaType(disk, error);
    if (error == kDiskOK && !media.empty()) result.set("optical_media_type", PlistValue::string(media));
    // There is no test for a positive number here: 0 bytes free is a real answer, that of a full
    // volume.
    const std::int64_t free = info.freeSpace(disk, error);
    if (error == kDiskOK) {
        result.set(keys::kFreeSpace, PlistValue::string(RGVolumeSize::volumeSizeString(free)));
        result.set("free_space_in_bytes", PlistValue::integer(free));
    }
    const std::string hint = info.contentHint(disk, error);
    if (error == kDiskOK && !hint.empty()) result.set("iocontent", PlistValue::string(hint));
}

}  // namespace

// Gives back the reference taken in initWithRegistryEntry; a device that was never given an entry
// has none to release.
RGDevice::~RGDevice() {
    if (entry_ != devices::kNoRegistryEntry) devices::DeviceRegistry::shared().release(entry_);
}

// Takes a reference of its own, so the caller still has to release the one it holds. A second call
// gives up the earlier entry and its children, so that nothing of it shows in the new entry's
// report.
RGDevice& RGDevice::initWithRegistryEntry(devices::RegistryEntry entry) {
    if (entry_ != devices::kNoRegistryEntry) devices::DeviceRegistry::shared().release(entry_);
    entry_ = entry;
    devices::DeviceRegistry::shared().retain(entry_);
    children_.clear();
    return *this;
}

std::shared_ptr<devices::DiskDescriptionService> RGDevice::diskConnection() {
    // Made once for the process, even when reporters ask from several threads.
    std::call_once(gDiskConnectionOnce, [] { gDiskConnection = devices::DiskDescriptionService::connect(); });
    return gDiskConnection;
}

PlistValue RGDevice::dictionaryRepresentation() const {
    PlistValue result = PlistValue::dictionary();
    PlistValue items = PlistValue::array();
    const std::shared_ptr<devices::DiskDescriptionService> connection = diskConnection();
    // Without the connection, or the volume service below, the dictionary comes back empty and the
    // children are not visited; storageItems then fills in the names itself.
    if (!connection) return result;
    // The connection is shared by the whole process but scheduled for the calling thread, so this
    // is done on each call and not when the connection is made.
    connection->scheduleWithCurrentThread();
    VolumeInfoService* info = VolumeInfoService::shared();
    if (!info) return result;

    if (std::optional<std::string> bsdName =
            devices::DeviceRegistry::shared().searchProperty(entry_, devices::kBSDNameProperty)) {
        // The disk can be null although the registry has a name for it; bsd_name is then still
        // reported, without the facts that need the disk.
        devices::DiskRef disk = connection->diskForBSDName(*bsdName);
        if (disk) {
            if (std::string name = trimSpacesAndTabs(info->deviceName(*disk)); !name.empty())
                result.set(keys::kName, PlistValue::string(name));
        }
        result.set("bsd_name", PlistValue::string(*bsdName));
        if (disk) {
            int error = 0;
            const std::int64_t size = info->size(*disk, error);
            // A disk that reports 0 bytes gets no size at all, whereas addVolumeFacts keeps a
            // volume's 0.
            if (error == kDiskOK && size > 0) {
                result.set(keys::kSize, PlistValue::string(RGVolumeSize::volumeSizeString(size)));
                result.set(keys::kSizeInBytes, PlistValue::integer(size));
            }
            const std::string bay = info->bayName(*disk, error);
            if (error == kDiskOK && !bay.empty()) result.set("bay_name", PlistValue::string(bay));
            const bool legacy = info->hasLegacyDrivers(*disk, error);
            if (error == kDiskOK) result.set("retro_drivers", yesNo(legacy));
            const bool raid = info->isRAIDMember(*disk, error);
            // Set only when true, so a missing raid_drive means either "no" or a failed query,
            // unlike the yes/no facts around it.
            if (error == kDiskOK && raid) result.set("raid_drive", PlistValue::string("yes"));
            const int scheme = info->partitionScheme(*disk, error);
            if (error == kDiskOK) result.set("partition_map_type", PlistValue::string(partitionMapType(scheme)));
            const bool ejectable = info->isEjectable(*disk, error);
            if (error == kDiskOK) result.set("removable_media", yesNo(ejectable));
            const PlistValue smart = info->smartStatus(*disk, error);
            if (error == kDiskOK && smart.isDictionary()) {
                // Only the exact text "Verified" goes under smart_status. Other non-empty text,
                // even "verified", goes under smart_status_failing with the text itself as the
                // value.
                const PlistValue status = smart.get("Status");
                if (status.isString() && !status.stringValue().empty())
                    result.set(status.stringValue() == "Verified" ? "smart_status" : "smart_status_failing", status);
            }
            const bool optical = info->isOptical(*disk, error);
            if (error == kDiskOK && optical) {
                const std::string mediaName = info->volumeName(*disk, error);
                if (error == kDiskOK && !mediaName.empty())
                    result.set("media_name", PlistValue::string(mediaName));
            }
            // Both lists are filled in the same pass, so the same index in each is the same
            // volume. The anonymous form leaves out the volume name and the mount point.
            PlistValue named = PlistValue::array();
            PlistValue anonymous = PlistValue::array();
            const std::vector<devices::DiskRef> volumes = info->childDisks(*disk, error);
            if (error == kDiskOK) {
                for (const devices::DiskRef& volume : volumes) {
                    named.append(dictionaryRepresentationForVolume(*volume));
                    anonymous.append(anonymousDictionaryRepresentationForVolume(*volume));
                }
            }
            if (named.size() > 0) result.set("volumes", named);
            if (anonymous.size() > 0) result.set("volumes_anonymous", anonymous);
        }
    }

    // Inserting at the front reverses the order: children A, B, C are listed as C, B, A.
    for (const std::unique_ptr<RGDevice>& child : children_)
        if (child) items.insert(0, child->dictionaryRepresentation());
    if (items.size() > 0) result.set(keys::kItems, items);
    return result;
}

// The name falls back from the volume name to the last part of the mount point, then the disk
// identifier, then "Unknown". An unnamed volume mounted at "/media/usb" is called "usb";
// unmounted, with the identifier "sdb1", it is called "sdb1".
PlistValue RGDevice::dictionaryRepresentationForVolume(const Disk& disk) {
    PlistValue result = PlistValue::dictionary();
    // The service must exist by now; dictionaryRepresentation returns early without it, before it
    // gets to the volumes.
    VolumeInfoService& info = *VolumeInfoService::shared();
    int error = 0;
    const std::string volumeName = info.volumeName(disk, error);
    const std::string mountPoint = info.mountPoint(disk, error);
    const bool mounted = error == kDiskOK && !mountPoint.empty();
    const std::string identifier = info.diskIdentifier(disk, error);
    const bool identified = error == kDiskOK && !identifier.empty();
    std::string name = volumeName;
    if (name.empty() && mounted) name = std::string(lastPathComponent(mountPoint));
    if (name.empty()) name = identifier;
    if (name.empty()) name = "Unknown";
    result.set(keys::kName, PlistValue::string(name));

    if (identified) result.set("bsd_name", PlistValue::string(identifier));
    if (mounted) result.set("mount_point", PlistValue::string(mountPoint));
    addVolumeFacts(result, disk, info);
    return result;
}

PlistValue RGDevice::anonymousDictionaryRepresentationForVolume(const Disk& disk) {
    PlistValue result = PlistValue::dictionary();
    VolumeInfoService& info = *VolumeInfoService::shared();
    int error = 0;
    // The identifier stands in as the name. There is no "Unknown" here: if the query fails, the
    // entry has no name.
    const std::string identifier = info.diskIdentifier(disk, error);
    if (error == kDiskOK && !identifier.empty()) result.set(keys::kName, PlistValue::string(identifier));
    addVolumeFacts(result, disk, info);
    return result;
}

PlistValue RGDevice::storageItems(devices::StorageBus bus) {
    PlistValue items = PlistValue::array();
    // Comes before the first disk is described, because the descriptions below read from this same
    // shared service.
    VolumeInfoService::shared()->refresh();
    auto setFacts = [](PlistValue& item, const std::vector<devices::StorageFact>& facts) {
        for (const devices::StorageFact& fact : facts)
            item.set(fact.key, PlistValue::string(fact.value));
    };
    devices::DeviceRegistry& registry = devices::DeviceRegistry::shared();
    for (const devices::StorageControllerInfo& controller : devices::storageControllers(bus)) {
        PlistValue item = PlistValue::dictionary();
        item.set(keys::kName, PlistValue::string(controller.name));
        setFacts(item, controller.facts);
        PlistValue disks = PlistValue::array();
        for (const devices::StorageDiskInfo& info : controller.disks) {
            // This reference belongs to the loop. It may be released only after the device has
            // taken its own, or the entry could go away in between.
            const devices::RegistryEntry entry = registry.entryForPath(info.registryPath);
            RGDevice device;
            device.initWithRegistryEntry(entry);
            registry.release(entry);  // the device holds its own reference
            PlistValue disk = device.dictionaryRepresentation();
            // Covers a device that described little or nothing: with the bsdName "sdb", an empty
            // dictionary gets "sdb" both as bsd_name and as its name. The disk's own facts are set
            // afterwards, so they win over a value already there under the same key.
            if (!disk.contains("bsd_name")) disk.set("bsd_name", PlistValue::string(info.bsdName));
            if (!disk.contains(keys::kName)) disk.set(keys::kName, PlistValue::string(info.bsdName));
            setFacts(disk, info.facts);
            disks.append(disk);
        }
        // A controller without disks is still listed, just without an items key.
        if (disks.size() > 0) item.set(keys::kItems, disks);
        items.append(item);
    }
    return items;
}

}  // namespace rg

// The whole disks of the machine by kind of bus, grouped by controller.
#include "DevicePaths.h"

#include <RGSupport/DeviceServices.h>
#include <RGSupport/PciDevices.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

namespace rg::devices {

namespace {

// Builds the list of storage controllers, each with its whole disks, for one requested bus kind
// out of sysfs attributes and udev properties. storageControllers walks the block device folder,
// fills a BlockDevice for each whole disk worth showing and lets classify pick its bus from the
// path segments and udev data, so both must be filled first. Disks of another kind are dropped;
// the rest are grouped under a controller path or a fixed group name. A controller is described
// once, when its key first appears, and its disks are appended as they are found.
std::vector<std::string> pathSegments(const std::string& path) {
    std::vector<std::string> segments;
    std::istringstream parts(path);
    // The leading slash and doubled slashes yield empty parts, which are dropped: "/a//b/" gives
    // "a" and "b".
    std::string part;
    while (std::getline(parts, part, '/'))
        if (!part.empty()) segments.push_back(part);
    return segments;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// "ata3", "host0": the prefix followed by digits only.
bool isNumbered(std::string_view segment, std::string_view prefix) {
    // The length test is needed because all_of is true for an empty range, so a bare "ata" would
    // pass. The prefix test also keeps the iterator offset below within the segment.
    if (!startsWith(segment, prefix) || segment.size() == prefix.size()) return false;
    return std::all_of(segment.begin() + static_cast<std::ptrdiff_t>(prefix.size()), segment.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// "0000:00:1f.2"
bool isPCIAddress(std::string_view segment) {
    if (segment.size() != 12) return false;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        const char c = segment[i];
        // Separators sit at fixed places: colons at 4 and 7, the dot at 10. Every other position
        // must be a hex digit.
        const bool sep = i == 4 || i == 7 || i == 10;
        if (sep ? c != (i == 10 ? '.' : ':') : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// count is a number of leading segments, not an index. With {"sys", "devices", "pci0000:00"} and
// count 2 the result is "/sys/devices"; count 0 gives "/".
std::string joinPath(const std::vector<std::string>& segments, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count && i < segments.size(); ++i) path += "/" + segments[i];
    return path.empty() ? "/" : path;
}

// Absent values and values that are blank after trimming add nothing, so callers can pass an
// attribute read straight in without checking it.
void addFact(std::vector<StorageFact>& facts, std::string key, std::optional<std::string> value) {
    if (!value) return;
    std::string text = detail::trimmed(*value);
    if (!text.empty()) facts.push_back({std::move(key), std::move(text)});
}

struct BlockDevice {
    std::string name;
    // Under /sys/block instead when the listing fell back to that folder. Attributes are read
    // through this path.
    std::string sysPath;     // /sys/class/block/<name>
    std::string devicePath;  // the folder the link leads to
    // The parts of devicePath, not of sysPath: the buses and controllers above the device appear
    // only in the resolved path.
    std::vector<std::string> segments;
    std::map<std::string, std::string> udev;
};

// The PCI function above a device, or "".
std::string pciAncestor(const BlockDevice& device) {
    // One past the index of the last match, so 0 can mean none. The loop does not stop early:
    // behind a bridge, ".../0000:00:1c.0/0000:02:00.0/ata1" must give the path ending in
    // 0000:02:00.0, the function nearest the device.
    std::size_t found = 0;
    for (std::size_t i = 0; i < device.segments.size(); ++i)
        if (isPCIAddress(device.segments[i])) found = i + 1;
    return found ? joinPath(device.segments, found) : std::string();
}

std::string driverOf(const PathContext& context, const std::string& folder) {
    // The link's last path component is the driver's name. Without a link the result is empty,
    // which callers take as an unknown driver.
    const std::optional<std::string> link = context.readLink(folder + "/driver");
    return link ? std::string(detail::baseName(*link)) : std::string();
}

// The first matching test wins, and the order matters because one path can satisfy several of
// them.
StorageBus classify(const PathContext& context, const BlockDevice& device) {
    const auto has = [&device](auto predicate) {
        return std::any_of(device.segments.begin(), device.segments.end(), predicate);
    };
    if (startsWith(device.name, "nvme") || has([](const std::string& s) { return s == "nvme"; }))
        return StorageBus::NVMe;
    // Must precede the SCSI test: USB disks also have host and target segments and would be
    // counted as SCSI. The length test asks for more than a bare "usb", as in "usb1".
    if (has([](const std::string& s) { return startsWith(s, "usb") && s.size() > 3; })) return StorageBus::Other;
    const auto bus = device.udev.find("ID_BUS");
    const bool ata = has([](const std::string& s) { return isNumbered(s, "ata"); }) ||
                     (bus != device.udev.end() && bus->second == "ata");
    if (ata) {
        // Only the presence of the property counts, not its value.
        if (device.udev.count("ID_ATA_SATA")) return StorageBus::SerialATA;
        const std::string controller = pciAncestor(device);
        const std::string driver = controller.empty() ? std::string() : driverOf(context, controller);
        // Without the udev property the controller's driver decides: "pata_amd" gives parallel,
        // "ahci" serial. An unknown driver also gives serial.
        return startsWith(driver, "pata_") || driver == "ata_generic" ? StorageBus::ParallelATA
                                                                         : StorageBus::SerialATA;
    }
    // Fibre Channel disks sit below a host and a target too, so the remote port has to be looked
    // for before the general SCSI test.
    if (has([](const std::string& s) { return startsWith(s, "rport-"); })) return StorageBus::FibreChannel;
    if (has([](const std::string& s) { return isNumbered(s, "host"); }) &&
        has([](const std::string& s) { return startsWith(s, "target"); }))
        return StorageBus::SCSI;
    return StorageBus::Other;
}

// Devices that are not storage a user has: idle loop devices, empty RAM disks.
bool isShown(const PathContext& context, const BlockDevice& device) {
    // The attribute exists only while a file is attached. Loop devices are decided here, whatever
    // their size.
    if (startsWith(device.name, "loop")) return context.exists(device.sysPath + "/loop/backing_file");
    // A size that cannot be read counts as 0, leaving the device to the test for removable media
    // below.
    const std::uint64_t sectors = detail::numberAttribute(context, device.sysPath + "/size").value_or(0);
    if (sectors > 0) return true;
    // An optical drive or a card reader without a medium is still a device.
    return detail::readCached(context, device.sysPath + "/removable").value_or("0") == "1" || startsWith(device.name, "sr");
}

// The group of a device that sits on no storage controller.
std::pair<std::string, std::string> otherGroup(const BlockDevice& device) {
    const auto has = [&device](std::string_view prefix) {
        return std::any_of(device.segments.begin(), device.segments.end(),
                           [prefix](const std::string& s) { return startsWith(s, prefix); });
    };
    // Virtual devices are known by name, the others by path. USB is tested ahead of the other two
    // path prefixes, so a path holding both "usb1" and "virtio0" goes to the USB group.
    if (startsWith(device.name, "loop")) return {"loop_devices", ""};
    if (startsWith(device.name, "dm-")) return {"device_mapper_volumes", ""};
    if (startsWith(device.name, "md")) return {"software_raid_volumes", ""};
    if (startsWith(device.name, "zram")) return {"compressed_ram_disks", ""};
    if (startsWith(device.name, "nbd")) return {"network_block_devices", ""};
    if (has("usb")) return {"usb_mass_storage", ""};
    if (has("virtio")) return {"virtio_block_devices", ""};
    if (has("mmc")) return {"memory_card_devices", ""};
    return {"other_block_devices", ""};
}

// Needs controller.path to be set. The name comes from the PCI names, else the driver, else a
// fixed key.
void describeController(const PathContext& context, StorageControllerInfo& controller) {
    const std::string& path = controller.path;
    const std::string driver = driverOf(context, path);
    if (const std::optional<PciFunction> function = readPciFunction(context, path); function && function->deviceId) {
        const PciNames names = pciNames(*function);
        controller.name = names.device.value_or("");
        addFact(controller.facts, "controller_vendor", names.vendor);
    }
    // The path may end in a "host0" folder instead of a PCI function; such a controller gets no
    // slot.
    if (isPCIAddress(detail::baseName(path)))
        addFact(controller.facts, "pci_slot", std::string(detail::baseName(path)));
    addFact(controller.facts, "driver", driver);
    if (controller.name.empty()) controller.name = driver.empty() ? "storage_controller" : driver;
}

void describeNVMeController(const PathContext& context, StorageControllerInfo& controller) {
    const std::string& path = controller.path;
    controller.name = detail::trimmed(detail::readCached(context, path + "/model").value_or(""));
    addFact(controller.facts, "serial_number", detail::readCached(context, path + "/serial"));
    addFact(controller.facts, "firmware_revision", detail::readCached(context, path + "/firmware_rev"));
    addFact(controller.facts, "transport", detail::readCached(context, path + "/transport"));
    if (std::optional<std::string> address = detail::readCached(context, path + "/address")) {
        addFact(controller.facts, "pci_slot", address);
    }
    // Without a model the folder name serves, such as "nvme0".
    if (controller.name.empty()) controller.name = std::string(detail::baseName(path));
}

StorageDiskInfo describeDisk(const PathContext& context, const BlockDevice& device, StorageBus bus) {
    StorageDiskInfo disk;
    disk.bsdName = device.name;
    disk.registryPath = device.devicePath;
    auto udev = [&device](const char* key) -> std::optional<std::string> {
        const auto found = device.udev.find(key);
        return found == device.udev.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    // A SCSI device names its vendor; elsewhere "vendor" is a bus's numeric identifier.
    std::optional<std::string> vendor;
    if (bus != StorageBus::Other && bus != StorageBus::NVMe)
        vendor = detail::readCached(context, device.sysPath + "/device/vendor");
    // Trimmed before comparing, since SCSI vendor names are padded with spaces.
    if (vendor && detail::trimmed(*vendor) == "ATA") vendor.reset();  // libata's placeholder
    addFact(disk.facts, "device_vendor", vendor);
    // The first source that is not empty wins: the device folder, the block folder, then udev.
    std::optional<std::string> serial = detail::readCached(context, device.sysPath + "/device/serial");
    if (!serial || serial->empty()) serial = detail::readCached(context, device.sysPath + "/serial");
    if (!serial || serial->empty()) serial = udev("ID_SERIAL_SHORT");
    addFact(disk.facts, "serial_number", serial);
    std::optional<std::string> revision = detail::readCached(context, device.sysPath + "/device/rev");
    if (!revision) revision = detail::readCached(context, device.sysPath + "/device/firmware_rev");
    if (!revision) revision = udev("ID_REVISION");
    addFact(disk.facts, "device_revision", revision);
    if (bus != StorageBus::Other) {
        // The kernel's flag takes precedence, with "1" meaning rotational. The udev rate is
        // consulted only when the flag cannot be read: "7200" is rotational, "0" solid state.
        if (std::optional<std::string> rotational = detail::readCached(context, device.sysPath + "/queue/rotational"))
            addFact(disk.facts, "medium_type", std::string(*rotational == "1" ? "medium_rotational" : "medium_solid_state"));
        else if (std::optional<std::string> rpm = udev("ID_ATA_ROTATION_RATE_RPM"))
            addFact(disk.facts, "medium_type", std::string(*rpm == "0" ? "medium_solid_state" : "medium_rotational"));
    }
    if (bus == StorageBus::SerialATA) {
        for (const std::string& segment : device.segments)
            if (isNumbered(segment, "ata")) {
                // The link carries the port's number: segment "ata3" leads to link3.
                std::optional<std::string> speed =
                    detail::readCached(context, "/sys/class/ata_link/link" + segment.substr(3) + "/sata_spd");
                // The kernel reports "<unknown>" when no speed has been negotiated, so that text
                // is not a value to show.
                if (speed && *speed != "<unknown>") addFact(disk.facts, "link_speed", speed);
            }
    }
    addFact(disk.facts, "world_wide_name", udev("ID_WWN"));
    if (startsWith(device.name, "loop"))
        addFact(disk.facts, "backing_file", detail::readCached(context, device.sysPath + "/loop/backing_file"));
    if (startsWith(device.name, "md")) addFact(disk.facts, "raid_level", detail::readCached(context, device.sysPath + "/md/level"));
    if (startsWith(device.name, "dm-")) addFact(disk.facts, "mapped_name", detail::readCached(context, device.sysPath + "/dm/name"));
    return disk;
}

}  // namespace

std::vector<StorageControllerInfo> storageControllers(StorageBus bus, const PathContext& context) {
    std::string classFolder = "/sys/class/block";
    std::vector<std::string> names = context.listDirectory(classFolder);
    // The folder must change together with the names, because each sysPath is built from it.
    if (names.empty()) {
        classFolder = "/sys/block";
        names = context.listDirectory(classFolder);
    }
    std::map<std::string, StorageControllerInfo> controllers;  // by path or group key: a stable order
    for (const std::string& name : names) {
        BlockDevice device;
        device.name = name;
        device.sysPath = classFolder + "/" + name;
        // The class folder lists partitions beside disks, and only partitions have this attribute:
        // sda1 is skipped, sda kept.
        if (context.exists(device.sysPath + "/partition")) continue;
        if (!isShown(context, device)) continue;
        // The segments are cut from the resolved path, and the udev data is looked up by the
        // device number in "dev", such as "8:0". classify needs both.
        device.devicePath = detail::canonicalMachinePath(context, device.sysPath);
        device.segments = pathSegments(device.devicePath);
        device.udev = detail::udevProperties(context, detail::readCached(context, device.sysPath + "/dev").value_or(""));
        const StorageBus kind = classify(context, device);
        if (kind != bus) continue;

        std::string key;
        std::string path;
        if (kind == StorageBus::NVMe) {
            path = detail::canonicalMachinePath(context, device.sysPath + "/device");
            // An unchanged path means that the link did not resolve.
            if (path == device.sysPath + "/device") {
                // Without the link, the controller is the folder that holds the namespace.
                path.clear();
                // For ".../nvme/nvme0/nvme0n1" the second last segment is "nvme0", so the path
                // drops the namespace and ends there. The size test keeps the unsigned subtraction
                // from wrapping. If the parent has another form, the path stays empty and the disk
                // joins the shared "nvme" group.
                if (device.segments.size() >= 2 && isNumbered(device.segments[device.segments.size() - 2], "nvme"))
                    path = joinPath(device.segments, device.segments.size() - 1);
            }
            key = path.empty() ? "nvme" : path;
        } else if (kind == StorageBus::Other) {
            key = otherGroup(device).first;
        } else {
            path = pciAncestor(device);
            // A controller that is no PCI function is identified by its host folder, taking the
            // last match in the path.
            if (path.empty()) {
                for (std::size_t i = 0; i < device.segments.size(); ++i)
                    if (isNumbered(device.segments[i], "host")) path = joinPath(device.segments, i + 1);
            }
            key = path.empty() ? "controller" : path;
        }
        // A second disk on the same controller finds the existing entry, so the controller is not
        // described again and only its disk list grows.
        auto [slot, inserted] = controllers.try_emplace(key);
        StorageControllerInfo& controller = slot->second;
        if (inserted) {
            // Must come before the describe calls, which read their attributes below this path.
            controller.path = path;
            if (kind == StorageBus::Other)
                controller.name = key;
            else if (kind == StorageBus::NVMe && !path.empty())
                describeNVMeController(context, controller);
            else if (!path.empty())
                describeController(context, controller);
            else
                controller.name = "storage_controller";
        }
        controller.disks.push_back(describeDisk(context, device, kind));
    }
    std::vector<StorageControllerInfo> result;
    result.reserve(controllers.size());
    // The map is discarded afterwards, so its values can be moved out. The result follows the text
    // order of the keys.
    for (auto& [key, controller] : controllers) result.push_back(std::move(controller));
    return result;
}

}  // namespace rg::devices

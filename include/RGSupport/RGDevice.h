// RGDevice: one storage device of the device registry as a report item,
// with its volumes and its child devices. A storage reporter builds a tree
// of them (one per registry entry, children appended to their parent's
// children()) and stores the dictionary of the root in its record.
#pragma once

#include <RGSupport/DeviceServices.h>
#include <RGSupport/Export.h>
#include <RGSupport/Object.h>
#include <RGSupport/PlistValue.h>

#include <memory>
#include <vector>

namespace rg {

class RG_EXPORT RGDevice : public Object {
public:
    RGDevice() = default;
    ~RGDevice() override;
    RGDevice(const RGDevice&) = delete;
    RGDevice& operator=(const RGDevice&) = delete;

    // Stores and retains the registry handle; the children list starts empty.
    RGDevice& initWithRegistryEntry(devices::RegistryEntry entry);
    devices::RegistryEntry entry() const { return entry_; }

    // The children list itself; callers append child devices to it.
    std::vector<std::unique_ptr<RGDevice>>& children() { return children_; }

    // The item of the device and, recursively, its children ("_items", in
    // reverse order of the list). Empty without the disk services.
    PlistValue dictionaryRepresentation() const;

    // The volume item of a disk, named by its volume name, mount point, disk
    // identifier or "Unknown".
    static PlistValue dictionaryRepresentationForVolume(const devices::Disk& disk);
    // The same without anything that names the volume or where it is mounted.
    static PlistValue anonymousDictionaryRepresentationForVolume(const devices::Disk& disk);

    // The process-wide disk connection, made once (null when the machine
    // has no block devices to describe).
    static std::shared_ptr<devices::DiskDescriptionService> diskConnection();

    // The controllers of one kind of storage bus as report items: each with
    // "_name" and its facts, and its disks in "_items" as RGDevice items
    // with their facts. The two levels that a storage report has.
    static PlistValue storageItems(devices::StorageBus bus);

private:
    devices::RegistryEntry entry_ = devices::kNoRegistryEntry;
    std::vector<std::unique_ptr<RGDevice>> children_;
    PlistValue volumes_;  // kept for subclasses; nothing here fills it
};

}  // namespace rg

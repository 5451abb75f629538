// The PCI functions that the kernel lists in /sys/bus/pci/devices, read
// through a path context: identifiers, class, revision, driver, link state,
// IOMMU group and physical slot. Shared by the reporters that show PCI
// devices, so each reads a function the same way and opens each file once.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PathContext.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rg {

struct PciFunction {
    std::string address;    // "0000:00:1f.6" (domain:bus:device.function)
    std::string sysfsPath;  // the machine path of its sysfs folder
    std::optional<std::uint16_t> vendorId, deviceId, subsystemVendorId, subsystemDeviceId;
    std::optional<std::uint32_t> classCode;  // class, subclass, programming interface (24 bits)
    std::optional<std::uint8_t> revision;
    std::string driver;            // the bound kernel driver; empty when none
    std::string currentLinkSpeed;  // "8.0 GT/s"; empty when not PCI Express or unknown
    std::string maxLinkSpeed;
    int currentLinkWidth = 0;  // lanes; 0 when unknown
    int maxLinkWidth = 0;
    std::string iommuGroup;    // the group number as text; empty when none
    std::string physicalSlot;  // the name of its slot in /sys/bus/pci/slots; empty when none
    std::string label;         // the firmware's label ("Onboard LAN"); empty when none

    bool isPciExpress() const { return !currentLinkSpeed.empty() || currentLinkWidth > 0; }
    std::uint8_t baseClass() const { return classCode ? static_cast<std::uint8_t>(*classCode >> 16) : 0xFF; }
};

// Names of a function from pci.ids (HardwareIds::pci()), each absent when
// the database does not know it.
struct RG_EXPORT PciNames {
    std::optional<std::string> vendor, device, subsystemVendor, subsystem;
    std::optional<std::string> className, subclassName, interfaceName;

    // The subclass name, else the class name, else "Class 0x0c03".
    std::string deviceType(const PciFunction& function) const;
    // The device name, else "<vendor> 0x1234", else "PCI 0x8086:0x1234".
    std::string title(const PciFunction& function) const;
};

RG_EXPORT PciNames pciNames(const PciFunction& function);

// "0x8086" style text of an identifier (four hex digits) or revision (two).
RG_EXPORT std::string pciIdText(std::uint16_t id);
RG_EXPORT std::string pciRevisionText(std::uint8_t revision);

// Every function in /sys/bus/pci/devices, in address order, with their slots.
RG_EXPORT std::vector<PciFunction> listPciFunctions(const PathContext& machine);

// The function whose sysfs folder is machinePath (a /sys/bus/pci/devices
// entry, or a device link such as /sys/class/drm/card0/device); nullopt when
// the folder holds no PCI identifiers.
RG_EXPORT std::optional<PciFunction> readPciFunction(const PathContext& machine, std::string_view machinePath);
// The same with the folder's uevent text already read, so that a caller that
// needs it too reads it once.
RG_EXPORT std::optional<PciFunction> readPciFunction(const PathContext& machine, std::string_view machinePath,
                                                     std::string_view uevent);

// The value of KEY in a uevent text ("KEY=value" lines); empty when absent.
RG_EXPORT std::string ueventField(std::string_view uevent, std::string_view key);

}  // namespace rg

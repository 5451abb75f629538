// Names of PCI and USB vendors, devices, subsystems and classes from the
// hwdata databases (pci.ids, usb.ids). Each database is mapped and indexed
// once per process, on first use; lookups after that touch only the lines
// of one vendor or class.
#pragma once

#include <RGSupport/Export.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rg {

class RG_EXPORT HardwareIds {
public:
    // The process-wide databases. The folder is RIGSCAN_HWDATA_DIR when set,
    // else the first of /usr/share/hwdata and /usr/share/misc that holds the
    // file. A missing or unreadable file gives a database that names nothing.
    static const HardwareIds& pci();
    static const HardwareIds& usb();

    // A database read from one file (tests, other databases of this format).
    explicit HardwareIds(const std::string& path);
    ~HardwareIds();
    HardwareIds(const HardwareIds&) = delete;
    HardwareIds& operator=(const HardwareIds&) = delete;

    bool isLoaded() const noexcept;
    const std::string& path() const noexcept;

    std::optional<std::string> vendorName(std::uint16_t vendor) const;
    std::optional<std::string> deviceName(std::uint16_t vendor, std::uint16_t device) const;
    // PCI only: the subsystem line below the device ("\t\tsubvendor subdevice  name").
    std::optional<std::string> subsystemName(std::uint16_t vendor, std::uint16_t device, std::uint16_t subVendor,
                                             std::uint16_t subDevice) const;

    // Classes ("C" section): class, subclass, programming interface (USB: protocol).
    std::optional<std::string> className(std::uint8_t classCode) const;
    std::optional<std::string> subclassName(std::uint8_t classCode, std::uint8_t subclass) const;
    std::optional<std::string> interfaceName(std::uint8_t classCode, std::uint8_t subclass, std::uint8_t interface) const;

private:
    struct Index;
    std::unique_ptr<Index> index_;
};

}  // namespace rg

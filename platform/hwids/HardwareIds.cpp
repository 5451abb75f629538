// Placeholder until the database reader lands: names nothing.
#include <RGSupport/HardwareIds.h>

namespace rg {

// Answers each name lookup with no value and reports itself as not loaded, keeping only the path
// it was given. Callers therefore need a fallback for names.
struct HardwareIds::Index {
    std::string path;
};

HardwareIds::HardwareIds(const std::string& path) : index_(std::make_unique<Index>(Index{path})) {}
// Defined here because the unique_ptr can destroy Index only where that type is complete.
HardwareIds::~HardwareIds() = default;

const HardwareIds& HardwareIds::pci() {
    // Created on first use and not deleted, so the returned reference stays valid during static
    // destruction at exit; usb() works alike.
    static const HardwareIds* db = new HardwareIds("/usr/share/hwdata/pci.ids");
    return *db;
}
const HardwareIds& HardwareIds::usb() {
    static const HardwareIds* db = new HardwareIds("/usr/share/hwdata/usb.ids");
    return *db;
}
bool HardwareIds::isLoaded() const noexcept { return false; }
const std::string& HardwareIds::path() const noexcept { return index_->path; }
std::optional<std::string> HardwareIds::vendorName(std::uint16_t) const { return std::nullopt; }
std::optional<std::string> HardwareIds::deviceName(std::uint16_t, std::uint16_t) const { return std::nullopt; }
std::optional<std::string> HardwareIds::subsystemName(std::uint16_t, std::uint16_t, std::uint16_t,
                                                      std::uint16_t) const {
    return std::nullopt;
}
std::optional<std::string> HardwareIds::className(std::uint8_t) const { return std::nullopt; }
std::optional<std::string> HardwareIds::subclassName(std::uint8_t, std::uint8_t) const { return std::nullopt; }
std::optional<std::string> HardwareIds::interfaceName(std::uint8_t, std::uint8_t, std::uint8_t) const {
    return std::nullopt;
}

}  // namespace rg

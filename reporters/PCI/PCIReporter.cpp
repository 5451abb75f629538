// The PCI reporter: one item per PCI function that the kernel lists, with
// its names from pci.ids, identifiers, class, revision, driver, PCI Express
// link and IOMMU group. Identifiers and revisions are stored as literal
// texts so that no renderer reads them as numbers.
#include <RGSupport/PathContext.h>
#include <RGSupport/PciDevices.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Makes one dictionary per PCI function and appends it to the report's items in the order that
// listPciFunctions() gives. functionItem() first has the names looked up, then copies names,
// identifiers and link facts, nearly all as text. Values pass through one helper that drops the
// missing and the empty, so a key in an item means that its value was known. Nothing is kept from
// one function to the next.
rg::PlistValue functionItem(const rg::PciFunction& function) {
    const rg::PciNames names = rg::pciNames(function);
    rg::PlistValue item = rg::PlistValue::dictionary();
    // Takes an optional so that plain strings, optional names and the code buffer can all be
    // passed alike.
    auto put = [&item](std::string_view key, const std::optional<std::string>& value) {
        if (value && !value->empty()) item.set(key, rg::PlistValue::string(*value));
    };
    put(rg::keys::kName, names.title(function));
    put("rgpci_device_type", names.deviceType(function));
    if (names.interfaceName && names.subclassName) put("rgpci_programming_interface", names.interfaceName);
    put("rgpci_slot_name", function.address);
    put("rgpci_physical_slot", function.physicalSlot);
    put("rgpci_slot_label", function.label);
    put("rgpci_vendor_name", names.vendor);
    if (function.vendorId) put("rgpci_vendor_id", rg::pciIdText(*function.vendorId));
    put("rgpci_device_name", names.device);
    if (function.deviceId) put("rgpci_device_id", rg::pciIdText(*function.deviceId));
    // A subsystem of 0000:0000 (or ffff) names no board; leave it out.
    const bool subsystem =
        function.subsystemVendorId && *function.subsystemVendorId != 0 && *function.subsystemVendorId != 0xFFFF;
    // The vendor id decides for the whole group: when it is absent, 0 or 0xFFFF, all four keys are
    // left out, even if a subsystem device id is present.
    if (subsystem) {
        put("rgpci_subsystem_vendor_name", names.subsystemVendor);
        put("rgpci_subsystem_vendor_id", rg::pciIdText(*function.subsystemVendorId));
        put("rgpci_subsystem_name", names.subsystem);
        if (function.subsystemDeviceId) put("rgpci_subsystem_id", rg::pciIdText(*function.subsystemDeviceId));
    }
    if (function.classCode) {
        char code[16];
        // Six digits keep the leading zero of the base class: 0x10802 is written as "0x010802".
        std::snprintf(code, sizeof code, "0x%06x", *function.classCode);
        put("rgpci_class_code", code);
    }
    if (function.revision) put("rgpci_revision_id", rg::pciRevisionText(*function.revision));
    put("rgpci_driver", function.driver);
    // A width of 0 means that none is known; 4 becomes "x4".
    if (function.currentLinkWidth > 0) put("rgpci_link_width", "x" + std::to_string(function.currentLinkWidth));
    if (function.maxLinkWidth > 0) put("rgpci_max_link_width", "x" + std::to_string(function.maxLinkWidth));
    put("rgpci_link_speed", function.currentLinkSpeed);
    put("rgpci_max_link_speed", function.maxLinkSpeed);
    put("rgpci_iommu_group", function.iommuGroup);
    return item;
}

class PCIReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        rg::PlistValue items = dictionary.get(rg::keys::kItems);
        for (const rg::PciFunction& function : rg::listPciFunctions(rg::PathContext::system()))
            items.append(functionItem(function));
        return dictionary;
    }
};

}  // namespace

RG_REPORTER_CLASS(PCIReporter)

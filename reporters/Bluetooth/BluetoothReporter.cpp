// The Bluetooth reporter: one item with the Bluetooth version, one unit per
// local controller, the profile layers the kernel offers, the RFCOMM serial
// ports and the paired devices. A machine without a controller gives no
// item, so the section is left out of the report.
#include <RGSupport/Bluetooth.h>
#include <RGSupport/HardwareIds.h>
#include <RGSupport/PathContext.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>

#include <cstdio>
#include <string>

namespace {

namespace bt = rg::bluetooth;

// Wraps a view as a string value. The helpers below build on it, so a fixed key such as
// "bus_virtual" and a text read from the machine enter the report the same way.
rg::PlistValue text(std::string_view value) { return rg::PlistValue::string(value); }
rg::PlistValue yesNo(bool value) { return text(value ? "yes" : "no"); }

// The digits argument is a minimum width, padded with zeros: 15 with 4 digits gives "0x000f", and
// a larger value is written in full. Eight hex digits are the most a 32-bit value needs, which
// leaves room in the buffer.
std::string hex(std::uint32_t value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%0*x", digits, value);
    return buffer;
}

// Leaves the key out for an empty value, so a fact that could not be read gives no blank row.
// Facts that must appear whatever their value go through unit.set directly.
void put(rg::PlistValue& unit, std::string_view key, std::string_view value) {
    if (!value.empty()) unit.set(key, text(value));
}

// An empty bus gives a key rather than a name, and a bus not listed here is shown as it was
// spelled.
std::string busName(const std::string& bus) {
    if (bus.empty()) return "bus_virtual";
    if (bus == "usb") return "USB";
    if (bus == "pci") return "PCI";
    if (bus == "sdio") return "SDIO";
    if (bus == "serial") return "UART";
    return bus;
}

// Settings that describe what the controller can do, in the order shown.
constexpr std::pair<std::uint32_t, const char*> kFeatures[] = {
    {bt::kBrEdr, "feature_br_edr"},
    {bt::kLowEnergy, "feature_le"},
    {bt::kSecureSimplePairing, "feature_ssp"},
    {bt::kSecureConnections, "feature_secure_connections"},
    {bt::kHighSpeed, "feature_high_speed"},
    {bt::kWidebandSpeech, "feature_wideband_speech"},
    {bt::kPrivacy, "feature_privacy"},
};

// Builds the unit from three sources that may each be missing: the controller's info, its radio
// switches and its hardware ids. The interface name is set in any case, so a controller without
// info still gets a unit.
rg::PlistValue controllerUnit(const bt::Controller& controller) {
    rg::PlistValue unit = rg::PlistValue::dictionary();
    unit.set(rg::keys::kName, text(controller.interfaceName));
    if (const auto& info = controller.info) {
        put(unit, "controller_address", info->address);
        put(unit, "controller_name", info->name);
        // An unknown maker is shown by its number, so the row appears whenever there is info.
        if (auto maker = bt::manufacturerName(info->manufacturer))
            put(unit, "controller_manufacturer", *maker);
        else
            put(unit, "controller_manufacturer", hex(info->manufacturer, 4));
        if (std::string version = bt::versionText(info->hciVersion); !version.empty())
            put(unit, "controller_version", version);
        // The current settings tell what is switched on now, the supported ones what the
        // controller is able to do. A masked bit turns into a bool here, whatever its position.
        unit.set("controller_powered", yesNo(info->currentSettings & bt::kPowered));
        unit.set("controller_discoverable", yesNo(info->currentSettings & bt::kDiscoverable));
        unit.set("controller_connectable", yesNo(info->currentSettings & bt::kConnectable));
        // Without support for bonding the row is left out, as a "no" would look like a setting
        // that is merely off.
        if (info->supportedSettings & bt::kBondable)
            unit.set("controller_pairable", yesNo(info->currentSettings & bt::kBondable));
        rg::PlistValue features = rg::PlistValue::array();
        // Tests the supported settings, so a feature that is switched off is still listed. The
        // order of the list is that of the table.
        for (const auto& [bit, key] : kFeatures)
            if (info->supportedSettings & bit) features.append(text(key));
        if (features.size() > 0) unit.set("controller_features", features);
        // A class of device has 24 bits, hence six digits; zero counts as no class.
        if (info->deviceClass != 0) put(unit, "controller_class", hex(info->deviceClass, 6));
    }
    // The order matters: a hard block is reported even when a soft block is set as well. The last
    // branch needs a known soft state of false, so a controller whose soft state is missing and
    // which is not hard blocked gets no radio row.
    if (controller.hardBlocked.value_or(false))
        unit.set("controller_radio", text("radio_hard_blocked"));
    else if (controller.softBlocked.value_or(false))
        unit.set("controller_radio", text("radio_soft_blocked"));
    else if (controller.softBlocked)
        unit.set("controller_radio", text("radio_on"));

    std::string chipset = controller.product;
    if (controller.vendorId && controller.productId) {
        // Only USB and PCI have a table of ids here. On another bus the pointer stays null and the
        // chipset is whatever product text the controller came with.
        const rg::HardwareIds* names = controller.bus == "usb"   ? &rg::HardwareIds::usb()
                                       : controller.bus == "pci" ? &rg::HardwareIds::pci()
                                                                 : nullptr;
        // The controller's own product text wins over the table. A known device with an unknown
        // vendor is shown alone, but a known vendor without its device adds nothing; the raw ids
        // below are written in both cases.
        if (names && chipset.empty()) {
            auto vendor = names->vendorName(*controller.vendorId);
            auto device = names->deviceName(*controller.vendorId, *controller.productId);
            if (device) chipset = vendor ? *vendor + " " + *device : *device;
        }
        put(unit, "controller_vendor_id", hex(*controller.vendorId, 4));
        put(unit, "controller_product_id", hex(*controller.productId, 4));
    }
    put(unit, "controller_chipset", chipset);
    put(unit, "controller_driver", controller.driver);
    put(unit, "controller_bus", busName(controller.bus));
    return unit;
}

// Maps a class of device to the key of its major class. A missing class and a major number beyond
// the table share the unknown key.
std::string majorClassKey(std::optional<std::uint32_t> deviceClass) {
    if (!deviceClass) return "device_major_unknown";
    // The position in this table is the major class number, so entries must not be reordered and a
    // new one goes in at its own number.
    static constexpr const char* kMajor[] = {
        "device_major_misc",     "device_major_computer", "device_major_phone",   "device_major_network",
        "device_major_audio",    "device_major_peripheral", "device_major_imaging", "device_major_wearable",
        "device_major_toy",      "device_major_health",
    };
    // The major class sits in bits 8 to 12: 0x240404 shifted by 8 is 0x2404, and its low five bits
    // are 4, which picks "device_major_audio". Five bits reach 31 while the table ends at 9, hence
    // the bounds check.
    const std::uint32_t major = (*deviceClass >> 8) & 0x1F;
    return major < std::size(kMajor) ? kMajor[major] : "device_major_unknown";
}

// The unit is titled by the kind of device; the device's own name goes under a key of its own and
// may be missing. The snapshot is needed to turn the adapter's address into an interface name.
rg::PlistValue pairedUnit(const bt::PairedDevice& device, const bt::Snapshot& snapshot) {
    rg::PlistValue unit = rg::PlistValue::dictionary();
    unit.set(rg::keys::kName, text(majorClassKey(device.deviceClass)));
    put(unit, "device_name", device.name);
    put(unit, "device_address", device.address);
    if (device.deviceClass) put(unit, "device_class", hex(*device.deviceClass, 6));
    // An unset flag leaves the row out, while a flag set to false is shown as "no".
    if (device.trusted) unit.set("device_trusted", yesNo(*device.trusted));
    if (device.blocked) unit.set("device_blocked", yesNo(*device.blocked));
    if (!device.technologies.empty()) {
        rg::PlistValue technologies = rg::PlistValue::array();
        for (const std::string& technology : device.technologies) technologies.append(text(technology));
        unit.set("device_technologies", technologies);
    }
    if (device.serviceCount > 0) unit.set("device_services", rg::PlistValue::integer(static_cast<std::int64_t>(device.serviceCount)));
    // The pairing knows its adapter by address. The texts are compared exactly, so both must be
    // spelled alike, and a controller without info cannot match.
    for (const bt::Controller& controller : snapshot.controllers)
        if (controller.info && controller.info->address == device.adapterAddress)
            put(unit, "device_controller", controller.interfaceName);
    return unit;
}

// Takes one snapshot and builds the whole section from it, so the controllers, ports and pairings
// shown belong to the same reading.
class BluetoothReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        // The base's result is dropped and the item is later appended through get, so this relies
        // on copies of a PlistValue sharing their contents.
        rg::RGReporter::updateDictionary(dictionary);
        const rg::PathContext& machine = rg::PathContext::system();
        const bt::Snapshot snapshot = bt::snapshot(machine);
        // Comes before the note about root, so a machine without a controller does not ask for
        // more rights.
        if (snapshot.controllers.empty()) return dictionary;
        // The pairings are kept in a folder that only root may read.
        if (snapshot.pairedDevices.empty() && machine.isDenied("/var/lib/bluetooth"))
            noteNeedsRoot(dictionary, "paired devices");

        rg::PlistValue item = rg::PlistValue::dictionary();
        item.set(rg::keys::kName, text("bluetooth_overview"));
        // The machine's version: that of the first powered controller, else the first known.
        std::string version;
        // The first round takes powered controllers, the second any with info. With the first
        // controller off at 5.0 and the second on at 5.3, the result is 5.3; with both off it is
        // 5.0.
        for (bool poweredOnly : {true, false}) {
            for (const bt::Controller& controller : snapshot.controllers) {
                if (!controller.info || (poweredOnly && !(controller.info->currentSettings & bt::kPowered))) continue;
                // An empty version text does not end the search. This break leaves the inner loop
                // only; the check after that loop ends the outer one.
                if (version = bt::versionText(controller.info->hciVersion); !version.empty()) break;
            }
            if (!version.empty()) break;
        }
        if (!version.empty()) item.set("norvik_bluetooth_version", text(version));

        rg::PlistValue controllers = rg::PlistValue::array();
        for (const bt::Controller& controller : snapshot.controllers) controllers.append(controllerUnit(controller));
        item.set("local_device_title", controllers);

        if (!snapshot.protocols.empty()) {
            rg::PlistValue services = rg::PlistValue::array();
            for (const std::string& protocol : snapshot.protocols) {
                rg::PlistValue unit = rg::PlistValue::dictionary();
                unit.set(rg::keys::kName, text("service_" + protocol));
                std::string upperName = protocol;
                // The arithmetic holds for the letters a to z only, so protocol names must be
                // lower-case letters: "rfcomm" becomes "RFCOMM". The key above keeps the
                // lower-case form.
                for (char& c : upperName) c = static_cast<char>(c - 'a' + 'A');
                unit.set("service_protocol", text(upperName));
                services.append(unit);
            }
            item.set("services_title", services);
        }

        if (!snapshot.serialPorts.empty()) {
            rg::PlistValue ports = rg::PlistValue::array();
            for (const bt::SerialPort& port : snapshot.serialPorts) {
                rg::PlistValue unit = rg::PlistValue::dictionary();
                unit.set(rg::keys::kName, text(port.name));
                unit.set("rfcomm_device", text("/dev/" + port.name));
                put(unit, "rfcomm_remote_address", port.address);
                if (port.channel) unit.set("rfcomm_channel", text(std::to_string(*port.channel)));
                ports.append(unit);
            }
            item.set("incoming_serial_ports_title", ports);
        }

        if (!snapshot.pairedDevices.empty()) {
            rg::PlistValue paired = rg::PlistValue::array();
            for (const bt::PairedDevice& device : snapshot.pairedDevices) paired.append(pairedUnit(device, snapshot));
            item.set("paired_devices_title", paired);
        }

        // Appended last, once the nested lists are in place.
        dictionary.get(rg::keys::kItems).append(item);
        return dictionary;
    }
};

}  // namespace

RG_REPORTER_CLASS(BluetoothReporter)

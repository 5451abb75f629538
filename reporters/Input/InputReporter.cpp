// The input reporter: one item per input device of the kernel (keyboards,
// mice, touch pads and screens, tablets, game controllers, buttons and
// switches): its kind by its capabilities, bus, vendor and product ids,
// driver and event device. A Bluetooth device's name is set by its owner
// as often as by its maker, so such a device is titled by its kind and its
// name is kept from basic up.
#include <RGSupport/InputDevices.h>
#include <RGSupport/PathContext.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>

#include <cstdio>
#include <string>

namespace {

constexpr std::uint16_t kBusBluetooth = 0x05;

std::string idText(std::uint16_t vendor, std::uint16_t product) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vendor, product);
    return text;
}

class InputReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        const rg::PathContext& machine = rg::PathContext::system();
        rg::PlistValue items = dictionary.get(rg::keys::kItems);
        for (const rg::InputDevice& device : rg::readInputDevices(machine)) {
            rg::PlistValue item = rg::PlistValue::dictionary();
            const std::string kind = rg::inputDeviceKind(device);
            if (device.bus == kBusBluetooth) {
                item.set(rg::keys::kName, rg::PlistValue::string("bluetooth_" + kind));
                item.set("input_device_name", rg::PlistValue::string(device.name));
            } else {
                // A device without a name (the kernel allows one) is titled by its kind.
                item.set(rg::keys::kName, rg::PlistValue::string(device.name.empty() ? kind : device.name));
            }
            item.set("input_kind", rg::PlistValue::string(kind));
            if (device.bus) {
                const std::optional<std::string> bus = rg::inputBusName(*device.bus);
                item.set("input_bus", rg::PlistValue::string(bus.value_or(idText(0, *device.bus).substr(5))));
            }
            // Identifiers and driver names as the kernel writes them ("_isLiteral" in the properties file).
            if (device.vendor && device.product && (*device.vendor != 0 || *device.product != 0))
                item.set("input_vendor_product", rg::PlistValue::string(idText(*device.vendor, *device.product)));
            if (const std::optional<std::string> driver = driverOf(machine, device.sysfsPath))
                item.set("input_driver", rg::PlistValue::string(*driver));
            for (const std::string& handler : device.handlers)
                if (handler.starts_with("event")) item.set("input_event_device", rg::PlistValue::string(handler));
            items.append(item);
        }
        return dictionary;
    }

private:
    // The driver of the device that the input device belongs to (atkbd, hid-generic, i2c_hid_acpi).
    static std::optional<std::string> driverOf(const rg::PathContext& machine, const std::string& sysfsPath) {
        if (!sysfsPath.starts_with("/devices/") || sysfsPath.find("/../") != std::string::npos) return std::nullopt;
        const std::optional<std::string> link = machine.readLink("/sys" + sysfsPath + "/device/driver");
        if (!link) return std::nullopt;
        return link->substr(link->rfind('/') + 1);
    }
};

}  // namespace

RG_REPORTER_CLASS(InputReporter)

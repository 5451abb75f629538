// The USB reporter: one bus item per root hub (usbN) with its host
// controller, and the devices below it in the order of the hub ports, a hub
// holding the devices attached to it in its own "_items".
//
// Everything comes from /sys/bus/usb/devices through the path context: the
// kernel names a device by its bus and port path ("1-1.5.4": bus 1, port 1
// of the root hub, port 5 of that hub, port 4 of the next), an interface by
// the device's name, configuration and interface ("1-1.5.4:1.0"). That name
// is the device's location: it stays the same across reboots and re-plugs in
// the same port, whatever the device number, and it is the name that the
// kernel log and the other USB tools use, so "g_location_id" is that path.
#include <RGSupport/HardwareIds.h>
#include <RGSupport/Log.h>
#include <RGSupport/PathContext.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/ReportText.h>

#include "../Shared/SysfsFacts.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using rg::sysfs::baseName;
using rg::sysfs::parseDecimal;
using rg::sysfs::parseHex;
using rg::sysfs::trim;

constexpr std::string_view kDevices = "/sys/bus/usb/devices";

// The port path of a device name "B-P.P.P": the bus, then the ports.
std::optional<std::vector<unsigned>> parseDeviceName(std::string_view name) {
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::vector<unsigned> path;
    const auto bus = parseDecimal(name.substr(0, dash));
    if (!bus) return std::nullopt;
    path.push_back(*bus);
    std::string_view ports = name.substr(dash + 1);
    while (true) {
        const auto dot = ports.find('.');
        const auto port = parseDecimal(ports.substr(0, dot));
        if (!port) return std::nullopt;
        path.push_back(*port);
        if (dot == std::string_view::npos) break;
        ports.remove_prefix(dot + 1);
    }
    return path;
}

void logBadValue(std::string_view device, std::string_view attribute, std::string_view value) {
    const std::string shown = rg::deviceText(value.substr(0, 64));
    rg::logFormat("USB device %@: ignoring the unreadable %@ \"%@\"", {rg::deviceText(device), attribute, shown});
}

// The speed attribute, in Mb/s, as a key of the string tables; a rate that
// no USB generation names is shown as its number.
std::optional<std::string> speedText(std::string_view device, const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    struct Speed {
        std::string_view megabits, key;
    };
    static constexpr Speed kSpeeds[] = {
        {"1.5", "usb_speed_low"},          {"12", "usb_speed_full"},
        {"480", "usb_speed_high"},         {"5000", "usb_speed_super"},
        {"10000", "usb_speed_super_plus"}, {"20000", "usb_speed_super_plus_20"},
    };
    const std::string value = trim(*raw);
    for (const Speed& speed : kSpeeds)
        if (value == speed.megabits) return std::string(speed.key);
    if (value.empty() || value == "unknown") return std::nullopt;  // the kernel's word for a port it cannot rate
    if (const auto megabits = parseDecimal(value); megabits && *megabits > 0)
        return std::to_string(*megabits) + " Mb/s";
    logBadValue(device, "speed", value);
    return std::nullopt;
}

// bMaxPower as the kernel writes it ("500mA", "  2mA") to "500 mA".
std::optional<std::string> powerText(std::string_view device, const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    std::string value = trim(*raw);
    std::string_view digits = value;
    if (digits.size() > 2 && digits.substr(digits.size() - 2) == "mA") digits.remove_suffix(2);
    if (const auto milliamps = parseDecimal(digits); milliamps && *milliamps <= 100000)
        return std::to_string(*milliamps) + " mA";
    logBadValue(device, "bMaxPower", value);
    return std::nullopt;
}

// The programming interface of a PCI USB host controller (class 0x0c03xx).
std::optional<std::string> controllerType(std::uint32_t pciClass) {
    if ((pciClass >> 8) != 0x0c03) return std::nullopt;
    switch (pciClass & 0xff) {
    case 0x00: return "UHCI";
    case 0x10: return "OHCI";
    case 0x20: return "EHCI";
    case 0x30: return "xHCI";
    case 0x40: return "USB4";
    default: return std::nullopt;
    }
}

class USBReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        const rg::PathContext& machine = rg::PathContext::system();

        std::map<unsigned, rg::PlistValue> buses;  // by bus number
        struct Device {
            std::vector<unsigned> path;  // bus, then ports
            std::string name;
            rg::PlistValue item;
        };
        std::vector<Device> devices;
        for (const std::string& name : machine.listDirectory(kDevices)) {
            if (name.find(':') != std::string::npos) continue;  // an interface, read with its device
            if (name.rfind("usb", 0) == 0) {
                if (const auto bus = parseDecimal(std::string_view(name).substr(3)))
                    buses[*bus] = busItem(machine, name, *bus);
                else
                    rg::logFormat("USB: ignoring the entry %@, which names no bus", {rg::deviceText(name)});
                continue;
            }
            auto path = parseDeviceName(name);
            if (!path) {
                rg::logFormat("USB: ignoring the entry %@, which names no device", {rg::deviceText(name)});
                continue;
            }
            devices.push_back({std::move(*path), name, deviceItem(machine, name)});
        }

        // Ports in numeric order ("1-2" before "1-10"); a parent's path is a
        // prefix of its children's, so it sorts before them.
        std::sort(devices.begin(), devices.end(),
                  [](const Device& a, const Device& b) { return a.path < b.path; });
        std::map<std::vector<unsigned>, rg::PlistValue> byPath;
        for (Device& device : devices) {
            // The nearest recorded hub above, else the bus (made bare when
            // its root hub is missing from the tree).
            rg::PlistValue parent;
            for (std::size_t length = device.path.size() - 1; length > 1 && parent.isNull(); --length) {
                auto found = byPath.find(std::vector<unsigned>(device.path.begin(), device.path.begin() + length));
                if (found != byPath.end()) parent = found->second;
            }
            if (parent.isNull()) {
                rg::PlistValue& bus = buses[device.path[0]];
                if (bus.isNull()) bus = bareBus(device.path[0]);
                parent = bus;
            }
            rg::PlistValue children = parent.get(rg::keys::kItems);
            if (children.isNull()) {
                children = rg::PlistValue::array();
                parent.set(rg::keys::kItems, children);
            }
            children.append(device.item);
            byPath.emplace(device.path, device.item);
        }

        rg::PlistValue items = dictionary.get(rg::keys::kItems);
        for (auto& [number, bus] : buses) items.append(bus);
        return dictionary;
    }

private:
    static rg::PlistValue bareBus(unsigned number) {
        rg::PlistValue bus = rg::PlistValue::dictionary();
        bus.set(rg::keys::kName, rg::PlistValue::string("usb_bus"));
        bus.set("usb_bus_number", rg::PlistValue::string(std::to_string(number)));
        return bus;
    }

    // The bus title from the root hub's USB version: " 2.00" is "USB 2.0 Bus".
    static std::string busTitle(const std::optional<std::string>& version) {
        static constexpr std::pair<std::string_view, std::string_view> kTitles[] = {
            {"1.00", "usb10_bus"}, {"1.10", "usb11_bus"}, {"2.00", "usb20_bus"}, {"2.10", "usb20_bus"},
            {"3.00", "usb30_bus"}, {"3.10", "usb31_bus"}, {"3.20", "usb32_bus"},
        };
        const std::string value = version ? trim(*version) : std::string();
        for (const auto& [written, title] : kTitles)
            if (value == written) return std::string(title);
        return "usb_bus";
    }

    static rg::PlistValue busItem(const rg::PathContext& machine, const std::string& name, unsigned number) {
        const std::string folder = std::string(kDevices) + "/" + name;
        rg::PlistValue bus = bareBus(number);
        bus.set(rg::keys::kName, rg::PlistValue::string(busTitle(machine.readAttribute(folder + "/version"))));
        auto put = [&bus](std::string_view key, const std::optional<std::string>& value) {
            if (value && !value->empty()) bus.set(key, rg::PlistValue::string(*value));
        };
        put("speed", speedText(name, machine.readAttribute(folder + "/speed")));

        // The host controller is the device above the root hub.
        std::optional<std::string> controllerName;
        if (const auto folderAbove = rg::sysfs::parentOfLinked(machine, folder)) {
            const rg::sysfs::Controller controller = rg::sysfs::readController(machine, *folderAbove);
            put("controller_location", controller.location);
            put("controller_vendor", controller.vendorName);
            if (controller.pciClass) put("controller_type", controllerType(*controller.pciClass));
            put("controller_driver", controller.driver);
            controllerName = controller.deviceName;
        }
        // Without a name database the root hub's product string names the controller type.
        if (!controllerName) {
            if (const auto product = machine.readAttribute(folder + "/product"))
                controllerName = rg::deviceText(*product);
        }
        put("controller", controllerName);
        return bus;
    }

    static rg::PlistValue deviceItem(const rg::PathContext& machine, const std::string& name) {
        const std::string folder = std::string(kDevices) + "/" + name;
        auto attribute = [&](std::string_view file) { return machine.readAttribute(folder + "/" + std::string(file)); };
        rg::PlistValue item = rg::PlistValue::dictionary();
        auto put = [&item](std::string_view key, const std::optional<std::string>& value) {
            if (value && !value->empty()) item.set(key, rg::PlistValue::string(*value));
        };
        auto text = [&](std::string_view file) -> std::optional<std::string> {
            const auto raw = attribute(file);
            if (!raw) return std::nullopt;
            return rg::deviceText(*raw);
        };
        auto id = [&](std::string_view file) -> std::optional<std::uint16_t> {
            const auto raw = attribute(file);
            if (!raw) return std::nullopt;
            const std::string value = trim(*raw);
            const auto parsed = parseHex(value, 4);
            if (!parsed) {
                logBadValue(name, file, value);
                return std::nullopt;
            }
            return static_cast<std::uint16_t>(*parsed);
        };

        const auto vendor = id("idVendor");
        const auto product = id("idProduct");
        const rg::HardwareIds& names = rg::HardwareIds::usb();

        std::optional<std::string> title = text("product");
        if ((!title || title->empty()) && vendor && product) title = names.deviceName(*vendor, *product);
        item.set(rg::keys::kName, rg::PlistValue::string(title && !title->empty() ? *title : "usb_device"));

        std::optional<std::string> manufacturer = text("manufacturer");
        if ((!manufacturer || manufacturer->empty()) && vendor) manufacturer = names.vendorName(*vendor);
        put("manufacturer", manufacturer);
        if (vendor) put("b_vendor_id", rg::sysfs::hexText(*vendor, 4));
        if (product) put("a_product_id", rg::sysfs::hexText(*product, 4));
        put("g_location_id", name);
        put("serial_number", text("serial"));
        put("speed", speedText(name, attribute("speed")));
        put("max_power", powerText(name, attribute("bMaxPower")));
        // bcdDevice and the USB version are versions: kept as the device writes them.
        put("bcd_device", text("bcdDevice"));
        put("usb_version", text("version"));

        // The interfaces of the active configuration: their classes and drivers.
        rg::PlistValue classes = rg::PlistValue::array();
        std::vector<std::string> classNames, drivers;
        const std::string prefix = name + ":";
        for (const std::string& entry : machine.listDirectory(folder)) {
            if (entry.rfind(prefix, 0) != 0) continue;
            const std::string interface = folder + "/" + entry;
            if (const auto raw = machine.readAttribute(interface + "/bInterfaceClass")) {
                const std::string value = trim(*raw);
                if (const auto code = parseHex(value, 2)) {
                    std::string className;
                    if (auto known = names.className(static_cast<std::uint8_t>(*code))) className = *known;
                    else className = rg::sysfs::hexText(*code, 2);
                    rg::sysfs::addUnique(classNames, std::move(className));
                } else {
                    logBadValue(entry, "bInterfaceClass", value);
                }
            }
            if (const auto driver = machine.readLink(interface + "/driver")) {
                rg::sysfs::addUnique(drivers, baseName(*driver));
            }
        }
        for (const std::string& className : classNames) classes.append(rg::PlistValue::string(className));
        if (classes.size() > 0) item.set("interface_classes", classes);
        put("driver", rg::sysfs::joinedList(drivers));
        return item;
    }
};

}  // namespace

RG_REPORTER_CLASS(USBReporter)

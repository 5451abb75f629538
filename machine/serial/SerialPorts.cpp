// Serial ports from sysfs. The port's device is its "device" link, or the
// folder above the "tty" folder that holds it; from there the walk goes up
// past the serial core's own port and controller nodes (kernels from 6.5
// put them between a UART and its PnP or PCI device) to the hardware.
#include "devices/DevicePaths.h"

#include <RGSupport/SerialPorts.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>

namespace rg {

namespace {

using devices::detail::baseName;
using devices::detail::hexIdText;
using devices::detail::isPciAddress;

namespace fs = std::filesystem;

constexpr std::string_view kClass = "/sys/class/tty/";
constexpr int kMaxDepth = 16;

std::optional<unsigned> parseUnsigned(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// "0x3F8", "0xFE03F000": hexadecimal with its prefix, up to 64 bits.
std::optional<std::uint64_t> parseAddress(std::string_view text) {
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
    text.remove_prefix(2);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "2-3", "1-1.4": a USB device (not an interface "2-3:1.0", not a root hub "usb2").
bool isUsbDevice(std::string_view name) {
    return !name.empty() && std::isdigit(static_cast<unsigned char>(name.front())) && name.find('-') != std::string_view::npos &&
           name.find(':') == std::string_view::npos;
}

// The machine path of the port's device, or nullopt for a virtual terminal.
std::optional<fs::path> deviceOf(const PathContext& machine, const std::string& entry) {
    const std::optional<std::string> target = machine.readLink(entry);
    const fs::path real = target ? (fs::path(kClass) / *target).lexically_normal() : fs::path(entry);
    if (const std::optional<std::string> link = machine.readLink(entry + "/device"))
        return (real / *link).lexically_normal();
    if (target && real.parent_path().filename() == "tty" && real.string().find("/devices/virtual/") == std::string::npos)
        return real.parent_path().parent_path();
    return std::nullopt;
}

// What a port's hardware device says about itself, read once per device:
// several ports of one modem or one PCI card share it.
struct Hardware {
    std::string bus, location;
    std::optional<std::string> deviceId;
};
using HardwareCache = std::map<std::string, Hardware, std::less<>>;

const Hardware& hardwareAt(const PathContext& machine, const std::string& path, const std::string& bus,
                           HardwareCache& cache) {
    if (const auto found = cache.find(path); found != cache.end()) return found->second;
    Hardware hardware{bus, std::string(baseName(path)), std::nullopt};
    if (bus == "PnP") {
        // "PNP0501", or several lines of compatible ids: the first is the device's own.
        if (std::optional<std::string> id = machine.readAttribute(path + "/id")) {
            hardware.deviceId = id->substr(0, id->find('\n'));
            if (hardware.deviceId->empty()) hardware.deviceId.reset();
        }
    } else if (bus == "PCI") {
        const std::optional<std::string> vendor = machine.readAttribute(path + "/vendor");
        const std::optional<std::string> product = machine.readAttribute(path + "/device");
        if (vendor && product) hardware.deviceId = hexIdText(*vendor) + ":" + hexIdText(*product);
    } else if (bus == "USB") {
        const std::optional<std::string> vendor = machine.readAttribute(path + "/idVendor");
        const std::optional<std::string> product = machine.readAttribute(path + "/idProduct");
        if (vendor && product) hardware.deviceId = *vendor + ":" + *product;
    }
    return cache.emplace(path, std::move(hardware)).first->second;
}

void describeDevice(const PathContext& machine, const fs::path& device, SerialPort& port, HardwareCache& cache) {
    fs::path folder = device;
    for (int depth = 0; depth < kMaxDepth && folder.has_relative_path() && folder != "/sys/devices"; ++depth) {
        const std::string path = folder.string();
        const std::string name = folder.filename().string();
        const std::optional<std::string> subsystem = machine.readLink(path + "/subsystem");
        const std::string bus = subsystem ? std::string(baseName(*subsystem)) : std::string();
        if (bus != "serial-base" && !port.driver)
            if (const std::optional<std::string> driver = machine.readLink(path + "/driver")) port.driver = std::string(baseName(*driver));
        const std::string parentName = folder.parent_path().filename().string();
        std::string kind;
        if (bus == "pnp" || parentName.starts_with("pnp"))
            kind = "PnP";
        else if (bus == "pci" || isPciAddress(name))
            kind = "PCI";
        else if (isUsbDevice(name) && (bus == "usb" || bus.empty()))
            kind = "USB";
        else if (parentName == "platform" || bus == "platform")
            kind = "Platform";
        if (!kind.empty()) {
            const Hardware& hardware = hardwareAt(machine, path, kind, cache);
            port.bus = hardware.bus;
            port.location = hardware.location;
            port.deviceId = hardware.deviceId;
            return;
        }
        folder = folder.parent_path();
    }
}

}  // namespace

std::optional<std::string> uartTypeName(unsigned type) {
    // The kernel's PORT_* numbers, as its serial core names them.
    static constexpr std::array<std::string_view, 17> kNames = {
        "unknown", "8250", "16450", "16550", "16550A", "Cirrus", "16650", "16650V2", "16750",
        "Startech", "16C950", "16654", "16850", "RSA", "NS16550A", "XScale", "RM9000",
    };
    if (type == 0 || type >= kNames.size()) return std::nullopt;
    return std::string(kNames[type]);
}

std::vector<SerialPort> listSerialPorts(const PathContext& machine) {
    std::vector<SerialPort> ports;
    HardwareCache cache;
    for (const std::string& name : machine.listDirectory(kClass)) {
        const std::string entry = std::string(kClass) + name;
        const std::optional<fs::path> device = deviceOf(machine, entry);
        if (!device) continue;
        SerialPort port;
        port.name = name;
        // A UART's own attributes; USB and other ports have none.
        port.uartType = parseUnsigned(machine.readAttribute(entry + "/type"));
        if (port.uartType == 0u) continue;  // a port the driver reserves but found no chip on
        if (port.uartType) {
            // An I/O port where there is one, else the memory address of a memory-mapped UART.
            for (const char* attribute : {"/port", "/iomem_base"}) {
                const std::optional<std::string> address = machine.readAttribute(entry + attribute);
                if (address && parseAddress(*address).value_or(0) != 0) {
                    port.baseAddress = address;
                    break;
                }
            }
            port.irq = parseUnsigned(machine.readAttribute(entry + "/irq"));
            if (port.irq == 0u) port.irq.reset();
        }
        describeDevice(machine, *device, port, cache);
        ports.push_back(std::move(port));
    }
    return ports;
}

}  // namespace rg

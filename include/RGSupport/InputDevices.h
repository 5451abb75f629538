// The kernel's input devices (/proc/bus/input/devices: keyboards, pointing
// devices, touch pads and screens, tablets, game controllers, buttons and
// switches), read through a path context, with the kind that their
// capabilities make them.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PathContext.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rg {

struct InputDevice {
    std::string name;                        // "AT Translated Set 2 keyboard"; may be empty
    std::optional<std::uint16_t> bus, vendor, product, version;
    std::string sysfsPath;                   // "/devices/platform/i8042/serio0/input/input0"
    std::vector<std::string> handlers;       // "kbd", "event0", ...
    // The capability bitmaps ("EV", "KEY", "ABS", "REL", "SW", "PROP"), lowest word first.
    std::map<std::string, std::vector<std::uint64_t>, std::less<>> capabilities;

    bool has(std::string_view bitmap, unsigned bit) const;
};

// "keyboard", "mouse", "touchpad", "touchscreen", "tablet", "game_controller",
// "switch" or "buttons": what the capabilities say the device is.
RG_EXPORT std::string inputDeviceKind(const InputDevice& device);

// The kernel's name of a bus number ("USB", "I2C", "PS/2"), or nullopt.
RG_EXPORT std::optional<std::string> inputBusName(std::uint16_t bus);

// The devices of a /proc/bus/input/devices text, in its order.
RG_EXPORT std::vector<InputDevice> parseInputDevices(std::string_view text);

RG_EXPORT std::vector<InputDevice> readInputDevices(const PathContext& machine);

}  // namespace rg

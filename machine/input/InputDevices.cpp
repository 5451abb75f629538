// Input devices from /proc/bus/input/devices: one block per device of
// "I:", "N:", "P:", "S:", "U:", "H:" and "B:" lines, blocks parted by blank
// lines. The kinds follow the capabilities the way the kernel's own input
// helpers tell them apart.
#include <RGSupport/InputDevices.h>

#include <algorithm>
#include <charconv>

namespace rg {

namespace {

// Parses the kernel's text list of input devices into InputDevice records and tells what kind of
// device each one is. readInputDevices fetches the text up to this bound, and parseInputDevices
// fills one record at a time from its lines, closing it at a blank line or the end. The capability
// bitmaps stored on the way are what inputDeviceKind later queries through InputDevice::has.
// Malformed numbers and bitmaps become empty values, so one bad line does not lose the rest of the
// device.
constexpr std::size_t kMaxDevicesText = 4u << 20;
constexpr std::size_t kMaxBitmapWords = 16;  // KEY_MAX is 0x2ff: 12 words of 64 bits

// Event types and codes of the kernel's input interface.
constexpr unsigned kEvKey = 0x01, kEvRel = 0x02, kEvAbs = 0x03, kEvSw = 0x05;
constexpr unsigned kRelX = 0x00, kRelY = 0x01, kAbsX = 0x00, kAbsY = 0x01;
// These are bit numbers in the "KEY" bitmap: 0x110 is 272, which is bit 16 of word 4.
constexpr unsigned kBtnLeft = 0x110, kBtnJoystick = 0x120, kBtnToolPen = 0x140,
                   kBtnToolFinger = 0x145, kBtnTouch = 0x14a;
constexpr unsigned kPropPointer = 0x00, kPropDirect = 0x01, kPropButtonpad = 0x02, kPropTopButtonpad = 0x04;
constexpr unsigned kKeyEsc = 1, kKeyD = 32;  // the first row and a half of a keyboard

// The result is a view into the same text, so nothing is copied and the text must outlive it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// All of the text must be hex digits and fit 16 bits: "ab41" gives 0xab41, while "0x11" and
// "12345" give nullopt.
std::optional<std::uint16_t> hex16(std::string_view text) {
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "Bus=0011 Vendor=0001 Product=0001 Version=ab41"
void parseIdentity(std::string_view line, InputDevice& device) {
    while (!line.empty()) {
        line = trimmed(line);
        const std::size_t end = std::min(line.find(' '), line.size());
        const std::string_view field = line.substr(0, end);
        // The field is taken off before the checks below, so a field without "=" is skipped and
        // the loop still moves on.
        line.remove_prefix(end);
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = field.substr(0, equals), value = field.substr(equals + 1);
        if (key == "Bus") device.bus = hex16(value);
        if (key == "Vendor") device.vendor = hex16(value);
        if (key == "Product") device.product = hex16(value);
        if (key == "Version") device.version = hex16(value);
    }
}

// "KEY=1000 0 0 e520": hexadecimal words, the highest first.
std::vector<std::uint64_t> parseBitmap(std::string_view text) {
    std::vector<std::uint64_t> words;
    while (!text.empty()) {
        text = trimmed(text);
        const std::size_t end = std::min(text.find(' '), text.size());
        std::uint64_t word = 0;
        const std::string_view digits = text.substr(0, end);
        const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), word, 16);
        // One bad word voids the whole bitmap. Words are placed by counting from the last, so
        // leaving one out would shift the bits of those before it.
        if (digits.empty() || error != std::errc() || stop != digits.data() + digits.size()) return {};
        words.push_back(word);
        if (words.size() > kMaxBitmapWords) return {};
        text.remove_prefix(end);
    }
    // With the lowest word in front, bit n is in word n / 64. In the example above, 0xe520 becomes
    // word 0 and 0x1000 word 3, which sets bit 3 * 64 + 12 = 204.
    std::reverse(words.begin(), words.end());
    return words;
}

}  // namespace

// A bitmap that is absent, or too short to reach the bit, reads as not set; this also covers one
// that parseBitmap rejected.
bool InputDevice::has(std::string_view bitmap, unsigned bit) const {
    const auto found = capabilities.find(bitmap);
    if (found == capabilities.end() || bit / 64 >= found->second.size()) return false;
    return (found->second[bit / 64] >> (bit % 64)) & 1u;
}

// The first match wins, so the order of the tests matters: the narrower kinds come first, and
// "switch" and "buttons" take what is left.
std::string inputDeviceKind(const InputDevice& device) {
    const bool keys = device.has("EV", kEvKey);
    const bool absolute = device.has("EV", kEvAbs) && device.has("ABS", kAbsX) && device.has("ABS", kAbsY);
    if (absolute && keys) {
        // The pen is tested before finger and touch, so a tablet that also reports those is still
        // a tablet.
        if (device.has("KEY", kBtnToolPen)) return "tablet";
        // A pad has buttons under its surface or points indirectly; a finger tool alone is no pad.
        const bool pad = device.has("PROP", kPropPointer) || device.has("PROP", kPropButtonpad) ||
                         device.has("PROP", kPropTopButtonpad) || !device.has("PROP", kPropDirect);
        if (device.has("KEY", kBtnToolFinger) && pad) return "touchpad";
        if (device.has("KEY", kBtnTouch) || device.has("PROP", kPropDirect)) return "touchscreen";
        if (device.has("PROP", kPropPointer)) return "touchpad";
    }
    // Joysticks and gamepads have axes besides their buttons.
    if (keys && device.has("EV", kEvAbs)) {
        // Covers codes 0x120 to 0x13e. One such button is enough, and the axes need not be X and
        // Y.
        for (unsigned button = kBtnJoystick; button < kBtnJoystick + 0x1f; ++button)
            if (device.has("KEY", button)) return "game_controller";
    }
    // A mouse moves relative to where it was; a pointer that tells absolute places (a virtual
    // machine's tablet) without touch or pen is one too.
    const bool relative = device.has("EV", kEvRel) && device.has("REL", kRelX) && device.has("REL", kRelY);
    if (keys && device.has("KEY", kBtnLeft) && (relative || absolute)) return "mouse";
    if (keys) {
        bool keyboard = true;
        // Every key from 1 to 32 must be present, so a power button or a small remote with a few
        // keys is no keyboard.
        for (unsigned key = kKeyEsc; key <= kKeyD && keyboard; ++key) keyboard = device.has("KEY", key);
        if (keyboard) return "keyboard";
    }
    if (device.has("EV", kEvSw)) return "switch";
    return "buttons";
}

std::optional<std::string> inputBusName(std::uint16_t bus) {
    switch (bus) {
    case 0x01: return "PCI";
    case 0x02: return "ISA PnP";
    case 0x03: return "USB";
    case 0x05: return "Bluetooth";
    case 0x06: return "Virtual";
    case 0x10: return "ISA";
    case 0x11: return "PS/2";
    case 0x13: return "Serial";
    case 0x14: return "Game Port";
    case 0x18: return "I2C";
    case 0x19: return "Host";
    case 0x1C: return "SPI";
    case 0x1D: return "RMI";
    case 0x1E: return "CEC";
    default: return std::nullopt;
    }
}

std::vector<InputDevice> parseInputDevices(std::string_view text) {
    std::vector<InputDevice> devices;
    InputDevice device;
    bool open = false;
    // Blank lines in a row add nothing, since only an open record is stored. The assignment gives
    // the next block a fresh record instead of the moved-from one.
    auto finish = [&] {
        if (open) devices.push_back(std::move(device));
        device = InputDevice{};
        open = false;
    };
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = trimmed(text.substr(0, end));
        // The last line may lack a newline; end is then the text's size, and the bound keeps the
        // removal within the text.
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.empty()) {
            finish();
            continue;
        }
        if (line.size() < 3 || line[1] != ':') continue;
        // Any line of this form opens a record, even one whose letter is not kept below.
        open = true;
        const std::string_view value = trimmed(line.substr(2));
        switch (line[0]) {
        case 'I': parseIdentity(value, device); break;
        case 'N':
            if (value.starts_with("Name=")) {
                std::string_view name = value.substr(5);
                // The size check keeps a lone quote from being taken as both the opening and the
                // closing one.
                if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
                device.name = std::string(name);
            }
            break;
        case 'S':
            if (value.starts_with("Sysfs=")) device.sysfsPath = std::string(value.substr(6));
            break;
        case 'H':
            if (value.starts_with("Handlers=")) {
                std::string_view handlers = value.substr(9);
                // Trimming in the condition puts a handler's first letter in front, so stop is
                // above 0 and each pass takes one name: "sysrq kbd event0" gives three.
                while (!(handlers = trimmed(handlers)).empty()) {
                    const std::size_t stop = std::min(handlers.find(' '), handlers.size());
                    device.handlers.emplace_back(handlers.substr(0, stop));
                    handlers.remove_prefix(stop);
                }
            }
            break;
        case 'B':
            // A bitmap name that comes twice in a block keeps the later value.
            if (const std::size_t equals = value.find('='); equals != std::string_view::npos)
                device.capabilities.insert_or_assign(std::string(value.substr(0, equals)), parseBitmap(value.substr(equals + 1)));
            break;
        default: break;  // "P:" and "U:" (the physical path and unique id may name an address): not kept
        }
    }
    // The last block may end with the text instead of a blank line.
    finish();
    return devices;
}

// A list that cannot be read gives the same empty result as a machine without input devices.
std::vector<InputDevice> readInputDevices(const PathContext& machine) {
    const std::optional<std::string> text = machine.readFile("/proc/bus/input/devices", kMaxDevicesText);
    return text ? parseInputDevices(*text) : std::vector<InputDevice>{};
}

}  // namespace rg

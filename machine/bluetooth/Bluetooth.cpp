// The Bluetooth snapshot: management replies decoded, the replay backend,
// sysfs facts of each controller, the paired-device store, profile layers
// and RFCOMM ports.
#include <RGSupport/Bluetooth.h>
#include <RGSupport/Log.h>

#include "text/DeviceText.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>
#include <sstream>

namespace rg::bluetooth {

// Callers hold backends as unique_ptr<ManagementBackend>, so destruction goes through this virtual
// destructor to the derived class.
ManagementBackend::~ManagementBackend() = default;

namespace {

// The fixed part of a controller information reply, 280 bytes: address at 0, HCI version at 6,
// manufacturer at 7, supported settings at 9, current settings at 13, class at 17, name at 20 and
// short name at 269. decodeControllerInfo uses these offsets, so a change here must be matched
// there.
constexpr std::size_t kInfoLength = 6 + 1 + 2 + 4 + 4 + 3 + 249 + 11;
constexpr std::size_t kMaxName = 248;  // the longest name a controller or device carries

// The caller must have checked that at + 1 lies within b. The casts to unsigned char keep bytes
// from 0x80 up from being sign-extended over the other byte.
std::uint16_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// With fewer than four bytes the upper part stays zero; the device class is read with bytes = 3.
// The caller checks the range, as for le16.
std::uint32_t le32(std::string_view b, std::size_t at, std::size_t bytes = 4) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return value;
}

// Returns a copy, so the result may outlive text; input of nothing but whitespace gives an empty
// string.
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Text from a device: invalid UTF-8 becomes U+FFFD, control characters a
// space, and the result is trimmed and at most kMaxName bytes long (never
// cutting a character).
std::string cleanText(std::string_view raw) {
    return detail::cleanDeviceText(raw, detail::ControlCharacters::AsSpace, kMaxName);
}

// A C string in a fixed field: up to the first NUL.
std::string fieldText(std::string_view field) { return cleanText(field.substr(0, field.find('\0'))); }

// Accepts six pairs of hex digits, in either case, with colons at positions 2, 5, 8, 11 and 14.
// Callers also use it to tell address folders from other entries.
bool isAddress(std::string_view text) {
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i % 3 == 2 ? c != ':' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// The whole text must be a number, apart from whitespace at its end: "12\n" gives 12, while "12a",
// " 12" and an empty text give nothing. In base 16 a "0x" prefix is dropped first, since
// from_chars does not accept one.
std::optional<std::uint64_t> parseNumber(std::string_view text, int base = 10) {
    // If no other character is found, npos + 1 wraps to 0 and the text becomes empty, which is
    // rejected below.
    text = std::string_view(text).substr(0, text.find_last_not_of(" \t\r\n") + 1);
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Anything but the two exact words gives nothing, so a value that is not understood stays distinct
// from false.
std::optional<bool> parseTruth(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

// Trailing slashes go first, or "a/b/" would give an empty name instead of "b".
std::string baseName(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// --- Replay of a recorded management dump --------------------------------------

std::optional<std::string> decodeHex(std::string_view hex) {
    // Each byte takes two digits, so an odd length means a damaged record. Empty text is valid and
    // decodes to no bytes.
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        // from_chars succeeds after one good digit, so "1g" is caught only by checking that both
        // characters were used.
        if (error != std::errc() || end != hex.data() + i + 2) return std::nullopt;
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

// Answers management commands from a recorded dump. The constructor reads and decodes the whole
// dump, so command() is a plain lookup and the path context is not needed afterwards.
class ReplayBackend : public ManagementBackend {
public:
    explicit ReplayBackend(const PathContext& machine) {
        std::optional<std::string> dump = machine.readFile(kManagementDumpPath, 1u << 20);
        if (!dump) return;  // no dump: the tree has no management interface
        const std::string where = machine.resolve(kManagementDumpPath);
        std::istringstream lines(*dump);
        std::string line;
        // The loop header counts each line, including blank, comment and rejected ones, so that
        // the log messages name the right line of the dump.
        for (unsigned number = 1; std::getline(lines, line); ++number) {
            std::istringstream fields(line);
            std::string word, hex, extra;
            if (!(fields >> word) || word[0] == '#') continue;
            // The index list belongs to no controller, so it is stored under kNoIndex, the same
            // index that snapshot() passes when it asks for the list.
            std::uint16_t index = kNoIndex;
            bool valid = true;
            std::uint16_t opcode = 0;
            if (word == "index-list") {
                opcode = kReadIndexList;
            } else if (word == "info") {
                opcode = kReadControllerInfo;
                std::string indexText;
                fields >> indexText;
                const std::optional<std::uint64_t> parsed = parseNumber(indexText);
                // kNoIndex itself is refused as a controller number: it marks requests without a
                // controller. The bound also makes the cast to 16 bits lossless.
                valid = parsed && *parsed < kNoIndex;
                if (valid) index = static_cast<std::uint16_t>(*parsed);
            } else {
                logFormat("Bluetooth dump %@: line %@: unknown record \"%@\"",
                          {where, std::to_string(number), cleanText(word)});
                continue;
            }
            fields >> hex;
            std::optional<std::string> bytes = valid ? decodeHex(hex) : std::nullopt;
            // A bad index, undecodable hex or a further word after the hex rejects this record
            // alone; the records after it are still read.
            if (!bytes || (fields >> extra)) {
                logFormat("Bluetooth dump %@: line %@: malformed \"%@\" record", {where, std::to_string(number), word});
                continue;
            }
            // When an opcode and index occur twice, the later record replaces the earlier one.
            replies_[{opcode, index}] = std::move(*bytes);
        }
    }

    // A command that was not recorded answers nothing, just as a live command that fails does, so
    // snapshot() handles both alike.
    std::optional<std::string> command(std::uint16_t opcode, std::uint16_t index) override {
        auto found = replies_.find({opcode, index});
        if (found == replies_.end()) return std::nullopt;
        return found->second;
    }

private:
    // Reply bytes by opcode and controller index.
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::string> replies_;
};

// --- sysfs ------------------------------------------------------------------------

void readDeviceFacts(const PathContext& machine, Controller& controller) {
    const std::string base = "/sys/class/bluetooth/" + controller.interfaceName;
    const std::string device = base + "/device";
    if (!machine.exists(device)) return;  // a virtual controller
    // The link's target ends in the name of the bus, for example ".../bus/usb" gives "usb". That
    // name decides below where the ids are looked for.
    if (auto bus = machine.readLink(device + "/subsystem")) controller.bus = baseName(*bus);
    if (auto driver = machine.readLink(device + "/driver")) controller.driver = baseName(*driver);
    // Values that are missing, malformed or wider than 16 bits become nothing rather than being
    // cut down to a wrong id.
    auto hex16 = [](const std::optional<std::string>& text) -> std::optional<std::uint16_t> {
        if (!text) return std::nullopt;
        auto value = parseNumber(*text, 16);
        if (!value || *value > 0xFFFF) return std::nullopt;
        return static_cast<std::uint16_t>(*value);
    };
    if (controller.bus == "usb") {
        // The controller hangs off a USB interface; the ids are its device's.
        const std::string usbDevice = device + "/..";
        controller.vendorId = hex16(machine.readAttribute(usbDevice + "/idVendor"));
        controller.productId = hex16(machine.readAttribute(usbDevice + "/idProduct"));
        if (auto product = machine.readAttribute(usbDevice + "/product")) controller.product = cleanText(*product);
    } else if (controller.bus == "pci" || controller.bus == "sdio") {
        // For these buses the ids are attributes of the device folder itself, not of its parent.
        controller.vendorId = hex16(machine.readAttribute(device + "/vendor"));
        controller.productId = hex16(machine.readAttribute(device + "/device"));
    }
    for (const std::string& entry : machine.listDirectory(base)) {
        if (!entry.starts_with("rfkill")) continue;
        const std::string rfkill = base + "/" + entry;
        // An unreadable attribute becomes empty text, which parseNumber rejects, so the field
        // keeps its initial value instead of claiming that the radio is not blocked.
        if (auto soft = parseNumber(machine.readAttribute(rfkill + "/soft").value_or(""))) controller.softBlocked = *soft != 0;
        if (auto hard = parseNumber(machine.readAttribute(rfkill + "/hard").value_or(""))) controller.hardBlocked = *hard != 0;
        // Only the first rfkill entry that is listed counts.
        break;
    }
}

// --- The paired-device store --------------------------------------------------------

std::vector<std::string> splitList(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // After the last part start is size + 1, which ends the loop. Empty parts are skipped, so
    // "A;B;" gives "A" and "B".
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        if (std::string part = trim(text.substr(start, end - start)); !part.empty()) parts.push_back(cleanText(part));
        start = end + 1;
    }
    return parts;
}

// The [General] group of an info file. Only the keys below are read: the
// other groups hold link keys, which never leave the store.
std::optional<PairedDevice> readDeviceInfo(std::string_view text) {
    PairedDevice device;
    // sawGeneral stays set once the group has been seen, whereas inGeneral follows the current
    // group, so a later group does not undo the result.
    bool inGeneral = false, sawGeneral = false;
    std::string alias;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            inGeneral = line == "[General]";
            sawGeneral = sawGeneral || inGeneral;
            continue;
        }
        if (!inGeneral) continue;
        // Splits at the first "=", so a value may contain further ones.
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(std::string_view(line).substr(0, eq));
        const std::string value = trim(std::string_view(line).substr(eq + 1));
        if (key == "Name") {
            device.name = cleanText(value);
        } else if (key == "Alias") {
            // Held aside because the keys may come in any order; whether the alias is needed is
            // known only after the last line.
            alias = cleanText(value);
        } else if (key == "Class") {
            // A device class has 24 bits; a larger or malformed value leaves the field unset.
            if (auto cls = parseNumber(value, 16); cls && *cls <= 0xFFFFFF) device.deviceClass = static_cast<std::uint32_t>(*cls);
        } else if (key == "Trusted") {
            device.trusted = parseTruth(value);
        } else if (key == "Blocked") {
            device.blocked = parseTruth(value);
        } else if (key == "SupportedTechnologies") {
            device.technologies = splitList(value);
        } else if (key == "Services") {
            device.serviceCount = splitList(value).size();
        }
    }
    // Without the group the file says nothing about the device, and the caller logs and skips it.
    // A group without known keys still gives a device.
    if (!sawGeneral) return std::nullopt;
    if (device.name.empty()) device.name = alias;
    return device;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Walks the store as adapter folder, then device folder, then its info file. A store that yields
// no entries adds no devices.
void readPairedDevices(const PathContext& machine, Snapshot& snapshot) {
    constexpr std::string_view store = "/var/lib/bluetooth";
    for (const std::string& adapter : machine.listDirectory(store)) {
        if (!isAddress(adapter)) continue;
        const std::string adapterPath = std::string(store) + "/" + adapter;
        for (const std::string& entry : machine.listDirectory(adapterPath)) {
            if (!isAddress(entry)) continue;  // "cache", "settings", ...
            const std::string path = adapterPath + "/" + entry + "/info";
            std::optional<std::string> text = machine.readFile(path, 64u << 10);
            if (!text) continue;  // readable by root only
            std::optional<PairedDevice> device = readDeviceInfo(*text);
            if (!device) {
                logFormat("Bluetooth: %@ has no [General] group; skipped", {machine.resolve(path)});
                continue;
            }
            // Both addresses come from the folder names, not from the file, and are put in upper
            // case to match the form that decodeControllerInfo writes.
            device->adapterAddress = upper(adapter);
            device->address = upper(entry);
            snapshot.pairedDevices.push_back(std::move(*device));
        }
    }
}

void readSerialPorts(const PathContext& machine, Snapshot& snapshot) {
    for (const std::string& name : machine.listDirectory("/sys/class/tty")) {
        if (!name.starts_with("rfcomm")) continue;
        const std::string base = "/sys/class/tty/" + name;
        SerialPort port;
        port.name = name;
        // A missing or malformed address or channel leaves that field at its default; the port is
        // listed either way.
        if (auto address = machine.readAttribute(base + "/address"); address && isAddress(*address))
            port.address = upper(*address);
        // RFCOMM channels run from 1 to 30, so 0 and 31 are not taken.
        if (auto channel = parseNumber(machine.readAttribute(base + "/channel").value_or(""));
            channel && *channel >= 1 && *channel <= 30)
            port.channel = static_cast<unsigned>(*channel);
        snapshot.serialPorts.push_back(std::move(port));
    }
}

}  // namespace

// --- Decoders --------------------------------------------------------------------------

std::optional<std::vector<std::uint16_t>> decodeIndexList(std::string_view reply) {
    // The count in the first two bytes must be there before it can be read.
    if (reply.size() < 2) return std::nullopt;
    const std::size_t count = le16(reply, 0);
    // The length must match the count exactly: two controllers need 2 + 2 * 2 = 6 bytes. This also
    // keeps the reads below within the reply.
    if (reply.size() != 2 + 2 * count) return std::nullopt;
    std::vector<std::uint16_t> indices;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t index = le16(reply, 2 + 2 * i);
        // Drops kNoIndex and repeated entries, so callers query each controller once.
        if (index != kNoIndex && std::find(indices.begin(), indices.end(), index) == indices.end()) indices.push_back(index);
    }
    std::sort(indices.begin(), indices.end());
    return indices;
}

std::optional<ControllerInfo> decodeControllerInfo(std::string_view reply) {
    // A longer reply is accepted and its extra bytes ignored; a shorter one would make the fixed
    // offsets below run past the end.
    if (reply.size() < kInfoLength) return std::nullopt;
    ControllerInfo info;
    char address[18];
    // The address arrives with its lowest byte first, so it is printed from byte 5 down to byte 0.
    // The buffer of 18 holds 17 characters and the final NUL.
    std::snprintf(address, sizeof address, "%02X:%02X:%02X:%02X:%02X:%02X", static_cast<unsigned char>(reply[5]),
                  static_cast<unsigned char>(reply[4]), static_cast<unsigned char>(reply[3]),
                  static_cast<unsigned char>(reply[2]), static_cast<unsigned char>(reply[1]),
                  static_cast<unsigned char>(reply[0]));
    info.address = address;
    info.hciVersion = static_cast<std::uint8_t>(reply[6]);
    info.manufacturer = le16(reply, 7);
    info.supportedSettings = le32(reply, 9);
    info.currentSettings = le32(reply, 13);
    info.deviceClass = le32(reply, 17, 3);
    info.name = fieldText(reply.substr(20, 249));
    info.shortName = fieldText(reply.substr(269, 11));
    return info;
}

// --- The snapshot -----------------------------------------------------------------------

Snapshot snapshot(const PathContext& machine, ManagementBackend& management) {
    Snapshot result;
    // Merges the controllers seen in sysfs with those that the management interface reports, one
    // entry per index. The map's order also sorts the result by index.
    std::map<unsigned, Controller> controllers;
    for (const std::string& name : machine.listDirectory("/sys/class/bluetooth")) {
        // hciN only: the class also lists connections ("hci0:256").
        if (!name.starts_with("hci")) continue;
        // For "hci0:256" the rest is "0:256", which is not a number as a whole, so connections
        // drop out here.
        auto index = parseNumber(std::string_view(name).substr(3));
        if (!index || *index >= kNoIndex) continue;
        controllers[static_cast<unsigned>(*index)].interfaceName = name;
    }
    if (std::optional<std::string> list = management.command(kReadIndexList, kNoIndex)) {
        std::optional<std::vector<std::uint16_t>> indices = decodeIndexList(*list);
        if (!indices) logMessage("Bluetooth: the controller index list is malformed; ignoring it");
        for (std::uint16_t index : indices.value_or(std::vector<std::uint16_t>{})) {
            // Creates the entry if sysfs did not show this controller; its interface name is then
            // built from the index.
            Controller& controller = controllers[index];
            if (controller.interfaceName.empty()) controller.interfaceName = "hci" + std::to_string(index);
            std::optional<std::string> reply = management.command(kReadControllerInfo, index);
            // The controller stays in the snapshot without info, since its other facts can still
            // be read.
            if (!reply) continue;
            controller.info = decodeControllerInfo(*reply);
            if (!controller.info) logFormat("Bluetooth: the information of %@ is malformed", {controller.interfaceName});
        }
    }
    for (auto& [index, controller] : controllers) {
        controller.index = index;
        // Must follow the loops above: it builds its sysfs paths from interfaceName.
        readDeviceFacts(machine, controller);
        result.controllers.push_back(std::move(controller));
    }
    readPairedDevices(machine, result);
    // A protocol is listed when its entry exists under /proc/net; the content is not read.
    for (const char* protocol : {"rfcomm", "bnep", "hidp", "cmtp"})
        if (machine.exists(std::string("/proc/net/") + protocol)) result.protocols.emplace_back(protocol);
    readSerialPorts(machine, result);
    return result;
}

// Writes the text that ReplayBackend reads. A list reply with one controller, number 0, becomes
// "index-list 01000000", followed by an "info 0 ..." line. If the list gets no answer the dump is
// empty; a controller that gives no answer gets no line.
std::string recordManagementDump(ManagementBackend& management) {
    auto hexText = [](std::string_view bytes) {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        // c is unsigned, so c >> 4 stays within 0 to 15 for bytes from 0x80 up.
        for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
        return out;
    };
    std::optional<std::string> list = management.command(kReadIndexList, kNoIndex);
    if (!list) return {};
    std::string dump = "index-list " + hexText(*list) + "\n";
    for (std::uint16_t index : decodeIndexList(*list).value_or(std::vector<std::uint16_t>{}))
        if (std::optional<std::string> info = management.command(kReadControllerInfo, index))
            dump += "info " + std::to_string(index) + " " + hexText(*info) + "\n";
    return dump;
}

std::unique_ptr<ManagementBackend> makeReplayManagementBackend(const PathContext& machine) {
    return std::make_unique<ReplayBackend>(machine);
}

// The live backend talks to the running kernel, so it is used only when the context is the host's
// own root; any other tree is answered from its recorded dump.
Snapshot snapshot(const PathContext& machine) {
    std::unique_ptr<ManagementBackend> backend =
        machine.isHostRoot() ? makeLiveManagementBackend() : makeReplayManagementBackend(machine);
    return snapshot(machine, *backend);
}

// The HCI version number is the index into the table: 6 gives "4.0" and 14 gives "6.0". Numbers
// past the end give an empty string. New versions must be appended in order.
std::string versionText(std::uint8_t hciVersion) {
    static constexpr const char* kVersions[] = {"1.0b", "1.1", "1.2", "2.0", "2.1", "3.0", "4.0", "4.1",
                                                "4.2",  "5.0", "5.1", "5.2", "5.3", "5.4", "6.0"};
    return hciVersion < std::size(kVersions) ? kVersions[hciVersion] : std::string();
}

// Codes are the Bluetooth SIG's company identifiers. An unlisted code gives nothing, so the caller
// can tell it from a known name.
std::optional<std::string> manufacturerName(std::uint16_t code) {
    switch (code) {
    case 0x0000: return "Ericsson";
    case 0x0002: return "Intel";
    case 0x000A: return "Qualcomm (CSR)";
    case 0x000D: return "Texas Instruments";
    case 0x000F: return "Broadcom";
    case 0x001D: return "Qualcomm";
    case 0x0030: return "STMicroelectronics";
    case 0x0046: return "MediaTek";
    case 0x0048: return "Marvell";
    case 0x0059: return "Nordic Semiconductor";
    case 0x005D: return "Realtek";
    case 0x0131: return "Cypress Semiconductor";
    case 0x05F1: return "The Linux Foundation";
    default: return std::nullopt;
    }
}

}  // namespace rg::bluetooth

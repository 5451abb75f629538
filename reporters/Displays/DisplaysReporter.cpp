// The displays reporter: one item per graphics device (each DRM card, and
// each PCI display controller that no DRM driver has taken), with its names,
// bus, memory, driver and video BIOS, and a list of its connectors. A
// connector with a monitor shows the monitor's name, serial, resolution and
// refresh rate from its EDID, or the first mode the kernel lists when the
// EDID gives none. A broken EDID is logged and leaves its facts out.
#include <RGSupport/Edid.h>
#include <RGSupport/Log.h>
#include <RGSupport/PathContext.h>
#include <RGSupport/PciDevices.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/RGVolumeSize.h>
#include <RGSupport/ReportKeys.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// DRM connector types as the kernel names them, and what a user calls them.
struct ConnectorKind {
    // Compared exactly, case included, with what connectorType returns.
    std::string_view drmName;
    std::string_view shown;
};
// Searched from the start for an exact match, so the order of the entries has no effect. A type
// missing here still appears, under the kernel's spelling.
constexpr ConnectorKind kConnectorKinds[] = {
    {"DP", "DisplayPort"},  {"eDP", "Embedded DisplayPort"},
    {"HDMI-A", "HDMI"},     {"HDMI-B", "HDMI (type B)"},
    {"DVI-D", "DVI-D"},     {"DVI-I", "DVI-I"},
    {"DVI-A", "DVI-A"},     {"VGA", "VGA"},
    {"LVDS", "LVDS"},       {"DSI", "DSI"},
    {"DPI", "DPI"},         {"Composite", "Composite video"},
    {"SVIDEO", "S-Video"},  {"Component", "Component video"},
    {"DIN", "Mini-DIN"},    {"TV", "TV"},
    {"Virtual", "Virtual"}, {"Writeback", "Writeback"},
    {"SPI", "SPI"},         {"USB", "USB"},
    {"Unknown", "Unknown"},
};

// Tells the cards from the other entries of the DRM folder: "card0" passes, while "card0-HDMI-A-1"
// fails at the dash and "renderD128" at the prefix. A bare "card" is too short.
bool isCardName(std::string_view name) {
    if (name.size() <= 4 || name.substr(0, 4) != "card") return false;
    for (char c : name.substr(4))
        if (c < '0' || c > '9') return false;
    return true;
}

// "HDMI-A-1" -> "HDMI-A": the connector's type is its name without the index.
std::string_view connectorType(std::string_view connector) {
    // Searches from the end because a type may hold a dash itself.
    const auto dash = connector.rfind('-');
    if (dash == std::string_view::npos) return connector;
    // Only digits count as an index. "HDMI-A" without one stays whole, since "A" after the dash
    // belongs to the type.
    for (char c : connector.substr(dash + 1))
        if (c < '0' || c > '9') return connector;
    return connector.substr(0, dash);
}

// The result points either into the table or into the argument, so the caller must keep the
// argument's text alive while using it.
std::string_view shownConnectorType(std::string_view type) {
    for (const ConnectorKind& kind : kConnectorKinds)
        if (kind.drmName == type) return kind.shown;
    return type;
}

// Shared by the EDID and the mode list, so both sources give the same form: 1920, 1080 and
// interlaced become "1920 x 1080i".
std::string resolutionText(int width, int height, bool interlaced) {
    return std::to_string(width) + " x " + std::to_string(height) + (interlaced ? "i" : "");
}

std::string refreshText(double hertz) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f Hz", hertz);
    return text;
}

// The first line of the "modes" attribute: "1920x1080" or "1920x1080i".
std::optional<std::string> firstModeResolution(const std::string& modes) {
    // Without a line break, find returns npos and substr takes the whole text. An empty file gives
    // an empty line, which the next check turns away.
    const std::string line = modes.substr(0, modes.find('\n'));
    const auto x = line.find('x');
    if (x == std::string::npos || x == 0) return std::nullopt;
    char* end = nullptr;
    const long width = std::strtol(line.c_str(), &end, 10);
    // The width must run right up to the "x"; anything else between them means the line is not a
    // mode.
    if (end != line.c_str() + x) return std::nullopt;
    const long height = std::strtol(line.c_str() + x + 1, &end, 10);
    // An end that has not moved means there are no digits after the "x". The upper bound also
    // keeps both numbers within int for the casts below.
    if (end == line.c_str() + x + 1 || width <= 0 || height <= 0 || width > 65535 || height > 65535)
        return std::nullopt;
    // After the second strtol, end stands just behind the height, where an "i" marks an interlaced
    // mode. Other trailing text is ignored.
    return resolutionText(static_cast<int>(width), static_cast<int>(height), *end == 'i');
}

// Collects the facts of one report entry. Text goes through put, which drops what is missing or
// empty, so callers can hand over what they read without checking it first; set stores its value
// as it is.
class Item {
public:
    Item() : value_(rg::PlistValue::dictionary()) {}
    void put(std::string_view key, const std::optional<std::string>& text) {
        if (text && !text->empty()) value_.set(key, rg::PlistValue::string(*text));
    }
    void set(std::string_view key, rg::PlistValue value) { value_.set(key, std::move(value)); }
    rg::PlistValue value() const { return value_; }

private:
    rg::PlistValue value_;
};

// Writes what the EDID tells into the connector's unit. The resolution comes from the preferred
// timing alone, and connectorUnit tests that same field to decide whether the kernel's mode list
// is still needed.
void addMonitorFacts(Item& unit, const rg::Edid& edid) {
    std::string name = edid.displayName();
    std::optional<std::string> vendor;
    if (!edid.manufacturerId.empty()) vendor = rg::pnpVendorName(edid.manufacturerId);
    // A monitor without a name of its own is called by its vendor and product code, with the
    // manufacturer id in place of a vendor that is not known. Without an id the name stays empty
    // and put drops it.
    if (name.empty() && !edid.manufacturerId.empty())
        name = vendor.value_or(edid.manufacturerId) + " " + rg::pciIdText(edid.productCode);
    unit.put("rgdisplays_monitor_name", name);
    unit.put("rgdisplays_monitor_vendor", vendor ? vendor : std::optional<std::string>(edid.manufacturerId));
    // A product code means something only together with its manufacturer, so it is left out when
    // the id is empty.
    if (!edid.manufacturerId.empty()) unit.put("rgdisplays_monitor_product_id", rg::pciIdText(edid.productCode));
    // The serial text wins over the number; both go under one key, so at most one is shown.
    if (edid.serialString)
        unit.put("rgdisplays_monitor_serial", *edid.serialString);
    else if (edid.serialNumber)
        unit.put("rgdisplays_monitor_serial", std::to_string(*edid.serialNumber));
    if (edid.year != 0) {
        // A model year and a year of manufacture get different keys, and the week is used only
        // with the latter.
        if (edid.isModelYear) {
            unit.put("rgdisplays_model_year", std::to_string(edid.year));
        } else {
            char date[16];
            // Week 0 stands for no week: year 2021 with week 7 gives "2021-W07", with week 0 just
            // "2021".
            if (edid.week != 0)
                std::snprintf(date, sizeof date, "%d-W%02d", edid.year, edid.week);
            else
                std::snprintf(date, sizeof date, "%d", edid.year);
            unit.put("rgdisplays_manufacture_date", date);
        }
    }
    unit.put("rgdisplays_edid_version", edid.version());
    if (const std::optional<rg::EdidTiming>& timing = edid.preferredTiming) {
        unit.put("rgdisplays_resolution", resolutionText(timing->width, timing->height, timing->interlaced));
        if (timing->refreshHz > 0) unit.put("rgdisplays_refresh_rate", refreshText(timing->refreshHz));
    }
    const rg::EdidTiming* timing = edid.preferredTiming ? &*edid.preferredTiming : nullptr;
    // The timing's size is taken first as it is in millimetres, finer than the whole centimetres
    // of the fallback, where 60 by 34 cm becomes "600 x 340 mm". A zero in either dimension makes
    // that source count as having no size.
    if (timing && timing->widthMm > 0 && timing->heightMm > 0)
        unit.put("rgdisplays_physical_size",
                 std::to_string(timing->widthMm) + " x " + std::to_string(timing->heightMm) + " mm");
    else if (edid.widthCm > 0 && edid.heightCm > 0)
        unit.put("rgdisplays_physical_size",
                 std::to_string(edid.widthCm * 10) + " x " + std::to_string(edid.heightCm * 10) + " mm");
    if (edid.bitsPerColor > 0) unit.set("rgdisplays_bits_per_color", rg::PlistValue::integer(edid.bitsPerColor));
    std::string extensions;
    // The separator goes before each extension but the first, so there is none to trim at the end.
    // An empty list gives an empty text, which put leaves out.
    for (const std::string& extension : edid.extensions) extensions += (extensions.empty() ? "" : ", ") + extension;
    unit.put("rgdisplays_edid_extensions", extensions);
}

// The entry must start with the card's name and a dash, which the caller checks before the call;
// the substr below depends on it. The unit starts with what sysfs says of the connector, then adds
// the monitor's facts unless the connector is known to be empty.
rg::PlistValue connectorUnit(const rg::PathContext& machine, const std::string& card, const std::string& entry) {
    const std::string folder = "/sys/class/drm/" + card + "/" + entry + "/";
    // Cuts off the card and the dash: "card0-HDMI-A-1" becomes "HDMI-A-1".
    const std::string connector = entry.substr(card.size() + 1);
    Item unit;
    unit.put(rg::keys::kName, connector);
    unit.put("rgdisplays_connection_type", std::string(shownConnectorType(connectorType(connector))));
    const std::optional<std::string> status = machine.readAttribute(folder + "status");
    // The word becomes part of a key, so only the three known ones are let through.
    if (status == "connected" || status == "disconnected" || status == "unknown")
        unit.put("rgdisplays_status", "rgdisplays_status_" + *status);
    if (std::optional<std::string> enabled = machine.readAttribute(folder + "enabled"))
        if (*enabled == "enabled" || *enabled == "disabled")
            unit.put("rgdisplays_enabled", std::string(*enabled == "enabled" ? "rgdisplays_yes" : "rgdisplays_no"));
    // Only a clear "disconnected" stops here. With an unknown or unreadable status the EDID and
    // modes are still tried, as a monitor may be there.
    if (status == "disconnected") return unit.value();

    bool haveResolution = false;
    const std::string bytes = machine.readFile(folder + "edid", 1u << 16).value_or(std::string());
    // Some drivers show a zero-filled EDID where no monitor answered: no EDID, not a damaged one.
    if (bytes.find_first_not_of('\0') != std::string::npos) {
        rg::EdidParseResult parsed = rg::parseEdid(bytes);
        // Problems and a result do not exclude each other: an EDID with logged problems still
        // gives its facts if the parser returned any.
        if (!parsed.problems.empty()) {
            std::string problems;
            for (const std::string& problem : parsed.problems) problems += (problems.empty() ? "" : "; ") + problem;
            // The name comes from a folder name: printable ASCII only, so the log stays one line.
            std::string where = entry;
            for (char& c : where)
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
            rg::logFormat("Displays: the EDID of %@ is damaged: %@", {where, problems});
        }
        if (parsed.edid) {
            addMonitorFacts(unit, *parsed.edid);
            // An EDID without a preferred timing leaves this false, so its other facts are kept
            // while the resolution comes from the mode list.
            haveResolution = parsed.edid->preferredTiming.has_value();
        }
    }
    // The mode list gives a resolution but no refresh rate, so a unit filled from here lacks that
    // row.
    if (!haveResolution)
        if (std::optional<std::string> modes = machine.readFile(folder + "modes", 1u << 16))
            unit.put("rgdisplays_resolution", firstModeResolution(*modes));
    return unit.value();
}

// Returns a view into the path it is given, so the path must outlive the result. Trailing slashes
// are dropped first, as they would otherwise give an empty name.
std::string_view baseName(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The facts of a PCI graphics device that every GPU item carries.
void addPciFacts(Item& item, const rg::PathContext& machine, const rg::PciFunction& function) {
    const rg::PciNames names = rg::pciNames(function);
    const std::string model = names.title(function);
    // pci.ids writes the product name in brackets after the chip's code name.
    std::string shown = model;
    // Takes the text between the last "[" and a closing "]" at the very end: "Chip X1 [Board 200]"
    // has its bracket at 8 and 19 characters, so 9 are taken from position 9, "Board 200". The
    // length check keeps an empty "[]" from giving an empty name, and a model without brackets is
    // shown whole.
    if (const auto open = model.rfind('['); open != std::string::npos && model.back() == ']' && open + 2 < model.size())
        shown = model.substr(open + 1, model.size() - open - 2);
    // Only the title is shortened; the full text stays under the model key. The nvidia branch
    // below may set the title once more.
    item.put(rg::keys::kName, shown);
    item.put("rgpci_model", model);
    item.put("rgpci_bus", std::string(function.isPciExpress() ? "rgpci_bus_pcie" : "rgpci_bus_pci"));
    item.put("rgpci_slot_name", function.address);
    item.put("rgpci_vendor_name", names.vendor);
    if (function.vendorId) item.put("rgpci_vendor_id", rg::pciIdText(*function.vendorId));
    if (function.deviceId) item.put("rgpci_device_id", rg::pciIdText(*function.deviceId));
    // Ids of 0 and 0xFFFF are taken as no subsystem, so no names are shown for them.
    if (function.subsystemVendorId && *function.subsystemVendorId != 0 && *function.subsystemVendorId != 0xFFFF) {
        item.put("rgpci_subsystem_vendor_name", names.subsystemVendor);
        item.put("rgpci_subsystem_name", names.subsystem);
    }
    if (function.revision) item.put("rgpci_revision_id", rg::pciRevisionText(*function.revision));
    item.put("rgdisplays_driver", function.driver);
    // A width of 16 is shown as "x16"; zero means it is not known.
    if (function.currentLinkWidth > 0) item.put("rgpci_link_width", "x" + std::to_string(function.currentLinkWidth));
    item.put("rgpci_link_speed", function.currentLinkSpeed);

    const std::string device = function.sysfsPath + "/";
    // amdgpu tells its dedicated memory; other drivers leave it out.
    if (std::optional<std::string> vram = machine.readAttribute(device + "mem_info_vram_total")) {
        char* end = nullptr;
        const unsigned long long bytes = std::strtoull(vram->c_str(), &end, 10);
        // The whole attribute must be a number above zero. Even a line break after the digits
        // would fail the test, so the text has to arrive trimmed.
        if (end != vram->c_str() && *end == '\0' && bytes > 0) {
            // As sizes are kept: the count, which the report shows, and its
            // text for readers of the raw record (the micro report).
            const rg::PlistValue count = rg::PlistValue::unsignedInteger(bytes);
            item.set("rgdisplays_vram_in_bytes", count);
            item.set("rgdisplays_vram", rg::PlistValue::string(rg::RGVolumeSize::base2SizeString(count)));
        }
        // Stands outside the size check, so the memory's vendor is shown even if the size cannot
        // be read as a number.
        item.put("rgdisplays_vram_vendor", machine.readAttribute(device + "mem_info_vram_vendor"));
    }
    if (std::optional<std::string> vbios = machine.readAttribute(device + "vbios_version"))
        item.put("rgdisplays_vbios_version", *vbios);
    // NVIDIA's own driver keeps its sysfs bare and tells the product and video
    // BIOS in procfs, one "Key: value" line each.
    if (function.driver == "nvidia") {
        // The driver's folders are named by PCI address, so this works only while function.address
        // has the same spelling. Without the file, the facts set above stay as they are.
        if (std::optional<std::string> text =
                machine.readFile("/proc/driver/nvidia/gpus/" + function.address + "/information", 1u << 16)) {
            // Returns the value of the first line with this key, or an empty text when there is
            // none. It reads the file's text by reference and copies the value out, so the result
            // does not depend on that text.
            auto field = [&text](std::string_view key) -> std::string {
                std::size_t at = 0;
                while (at < text->size()) {
                    std::size_t end = text->find('\n', at);
                    // The last line may lack a line break and then ends with the text.
                    if (end == std::string::npos) end = text->size();
                    std::string_view line(text->data() + at, end - at);
                    // The colon must follow the key at once, so a longer key that merely starts
                    // the same does not match. The length is tested before the colon is looked up,
                    // as the line may end with the key.
                    if (line.substr(0, key.size()) == key && line.size() > key.size() && line[key.size()] == ':') {
                        // Skips the blanks that pad the value; a line with nothing else after the
                        // colon gives an empty text.
                        const auto first = line.find_first_not_of(" \t", key.size() + 1);
                        return first == std::string_view::npos ? std::string() : std::string(line.substr(first));
                    }
                    at = end + 1;
                }
                return {};
            };
            // Replaces the title taken from the ids. The check for an empty text is put's own as
            // well, so a file without the field leaves the earlier title.
            if (std::string product = field("Model"); !product.empty()) item.put(rg::keys::kName, product);
            item.put("rgdisplays_vbios_version", field("Video BIOS"));
        }
    }
    // Any value but "1" reads as no; without the attribute the row is left out.
    if (std::optional<std::string> bootVga = machine.readAttribute(device + "boot_vga"))
        item.put("rgdisplays_boot_display", std::string(*bootVga == "1" ? "rgdisplays_yes" : "rgdisplays_no"));
}

// Lists the graphics devices in two passes that share the set of PCI addresses: first the DRM
// cards with their connectors, then the PCI display controllers the first pass did not meet. The
// order matters, since the second pass shows no connectors and would otherwise claim a device
// before its card.
class DisplaysReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        const rg::PathContext& machine = rg::PathContext::system();
        // The list is filled through this value and not set back, which relies on it sharing its
        // contents with the dictionary's own.
        rg::PlistValue items = dictionary.get(rg::keys::kItems);
        std::set<std::string> seen;  // PCI addresses already shown

        std::vector<std::string> cards;
        for (const std::string& entry : machine.listDirectory("/sys/class/drm"))
            if (isCardName(entry)) cards.push_back(entry);
        // card2 before card10.
        std::sort(cards.begin(), cards.end(), [](const std::string& a, const std::string& b) {
            // Comparing lengths first puts the numbers in order without parsing them, as the names
            // differ only in their digits; plain text order would put "card10" before "card2".
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        for (const std::string& card : cards) {
            Item item;
            const std::string device = "/sys/class/drm/" + card + "/device";
            const std::string uevent = machine.readFile(device + "/uevent", 1u << 16).value_or(std::string());
            // The uevent text is read once and serves both branches: the PCI reader gets it, and
            // the other branch takes its fields from it.
            if (std::optional<rg::PciFunction> function = rg::readPciFunction(machine, device, uevent)) {
                // Records the address for the second pass. A further card on the same PCI function
                // is skipped whole, its connectors included.
                if (!seen.insert(function->address).second) continue;
                addPciFacts(item, machine, *function);
            } else {
                // A card on no PCI bus (a system-on-chip display engine, a
                // firmware framebuffer): its device-tree name says what it is.
                const std::optional<std::string> link = machine.readLink(device);
                // baseName returns a view into the link or the card's name, so the result is
                // copied into a string at once. Without a link the card's own name is used.
                const std::string deviceName(link ? baseName(*link) : std::string_view(card));
                const std::string compatible = rg::ueventField(uevent, "OF_COMPATIBLE_0");
                item.put(rg::keys::kName, deviceName);
                // The model falls back to the device name, so it repeats the title when the device
                // tree gives nothing.
                item.put("rgpci_model", compatible.empty() ? deviceName : compatible);
                item.put("rgpci_bus", std::string("rgpci_bus_builtin"));
                item.put("rgdisplays_driver", rg::ueventField(uevent, "DRIVER"));
            }
            item.put("rgdisplays_drm_card", card);
            rg::PlistValue connectors = rg::PlistValue::array();
            for (const std::string& entry : machine.listDirectory("/sys/class/drm/" + card)) {
                // The card's folder holds other entries besides connectors. The dash in the prefix
                // marks a connector, and the length check turns away a name with nothing after it,
                // which would give a connector without a name.
                if (entry.size() <= card.size() + 1 || entry.compare(0, card.size() + 1, card + "-") != 0) continue;
                // A writeback connector feeds frames back to memory: no display hangs on it.
                if (connectorType(std::string_view(entry).substr(card.size() + 1)) == "Writeback") continue;
                connectors.append(connectorUnit(machine, card, entry));
            }
            if (connectors.size() > 0) item.set("rgdisplays_connectors", connectors);
            items.append(item.value());
        }
        // Display controllers that no DRM driver has taken (no driver, or a
        // VM's): only their class is read until one turns out to be a display.
        for (const std::string& address : machine.listDirectory("/sys/bus/pci/devices")) {
            // Compares a folder name with the addresses the PCI reader returned, so both must use
            // one spelling for a card's device to be recognised here.
            if (seen.count(address) != 0) continue;
            const std::string folder = "/sys/bus/pci/devices/" + address;
            const std::optional<std::string> classCode = machine.readAttribute(folder + "/class");
            // The leading 03 is the PCI base class for display controllers, so "0x030000" and
            // "0x030200" both pass; rfind from position 0 tests the start of the text only.
            if (!classCode || classCode->rfind("0x03", 0) != 0) continue;
            std::optional<rg::PciFunction> function = rg::readPciFunction(machine, folder);
            // The address is entered as the reader reports it, so a function already shown under
            // that address is not listed again.
            if (!function || !seen.insert(function->address).second) continue;
            Item item;
            addPciFacts(item, machine, *function);
            items.append(item.value());
        }
        return dictionary;
    }
};

}  // namespace

// The class lives in the unnamed namespace, so it can be named in this source file only and this
// line has to stay here with it.
RG_REPORTER_CLASS(DisplaysReporter)

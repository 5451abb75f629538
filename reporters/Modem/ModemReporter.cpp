// The modem reporter: one item per modem, found in sysfs as the USB or PCI
// device behind a WWAN port (/sys/class/wwan), a mobile-broadband network
// interface (cdc_mbim, qmi_wwan, mhi_net; cdc_ncm beside a control port),
// a cdc-wdm control port, or a serial port that udev marked as a modem
// candidate. The ports and interfaces of one device make one item.
#include <RGSupport/HardwareIds.h>
#include <RGSupport/PathContext.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Walks the sysfs class directories and folds what it finds into one Modem record per USB or PCI
// device, then turns the qualifying records into report items. Each class entry passes through
// modemFor(), which resolves its link and climbs to the hardware device; that device's path is the
// map key, so ports and interfaces of one device meet in one record. The reporter makes a fresh
// Scanner per update and must call scan() before items(), which only reads what the scan
// collected. Names, ids and revision are read at the item stage, so unreported devices cost no
// such reads.
std::string baseName(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Accepts a whole hexadecimal number with or without "0x", since PCI id files carry the prefix and
// USB ones do not: "0x8086" and "8086" both give 0x8086. Missing text, stray characters and values
// above 0xFFFF give no value.
std::optional<std::uint16_t> hex16(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    if (digits.starts_with("0x")) digits.remove_prefix(2);
    unsigned value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // from_chars stops at the first foreign character without an error, so only the comparison
    // with the end rejects text like "12g4".
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value > 0xFFFF)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Printable text of a device string: control characters dropped.
std::string printable(std::string_view raw) {
    std::string out;
    // The cast keeps UTF-8 bytes from 0x80 up; as a signed char they would be negative and fail
    // the comparison with 0x20.
    for (char c : raw)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    const auto first = out.find_first_not_of(' ');
    // Text of spaces alone must leave here, because substr() throws when its start is npos.
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

// Sum of all class entries that lead to one device. A record can exist without being reported: a
// plain USB serial adapter gets one, but its qualifies stays false.
struct Modem {
    std::string bus;  // "usb" or "pci"
    // Set by the passes and never cleared, so one sufficient sign is enough whatever the other
    // entries say.
    bool qualifies = false;
    bool hasControlPort = false;  // a cdc-wdm port
    bool broadband = false;       // more than a serial line: WWAN ports, MBIM, QMI or a data interface
    // A set, so four serial ports with the same driver name it once.
    std::set<std::string> drivers;
    std::vector<std::string> ports;       // "cdc-wdm0 (MBIM)"
    std::vector<std::string> interfaces;  // network interfaces
};

class Scanner {
public:
    explicit Scanner(const rg::PathContext& machine) : machine_(machine) {}

    // The machine path that a class entry leads to, links followed inside the root.
    std::optional<std::string> devicePath(const std::string& path) const {
        std::error_code error;
        const fs::path real = fs::canonical(machine_.resolve(path), error);
        if (error) return std::nullopt;
        std::string text = real.string();
        if (!machine_.isHostRoot()) {
            const std::string& root = machine_.root();
            // The prefix test alone would accept a sibling: with root "/tmp/cap", the path
            // "/tmp/capture/sys" also starts with it, but the next character is "t", not "/".
            // Links that lead out of the root are dropped here too.
            if (!text.starts_with(root) || (text.size() > root.size() && text[root.size()] != '/')) return std::nullopt;
            // Makes it a machine path again, the form that hardwareParent() passes back to
            // machine_: "/tmp/cap/sys/devices/x" becomes "/sys/devices/x".
            text.erase(0, root.size());
        }
        return text;
    }

    // The nearest USB or PCI device above a sysfs device, with its bus.
    std::optional<std::pair<std::string, std::string>> hardwareParent(std::string path) const {
        // 13 is the length of "/sys/devices/". Each turn cuts the last component, and the loop
        // ends once the path is down to "/sys/devices".
        while (path.starts_with("/sys/devices/") && path.size() > 13) {
            // Climbing from the bottom finds a USB device before the PCI controller it hangs on;
            // the other way round, all USB modems of one controller would share a record. An
            // interface directory such as "1-2:1.0" has no id files, so the climb goes on to
            // "1-2".
            if (machine_.exists(path + "/idVendor") && machine_.exists(path + "/idProduct")) return {{path, "usb"}};
            if (auto subsystem = machine_.readLink(path + "/subsystem"); subsystem && baseName(*subsystem) == "pci")
                return {{path, "pci"}};
            path.erase(path.rfind('/'));
        }
        return std::nullopt;
    }

    // Finds or creates the record of the device behind a class entry. Null means that the link did
    // not resolve or that no USB or PCI device lies above it, as for a virtual interface, and
    // callers skip the entry. The pointer stays valid as further records are added, because
    // std::map does not move its elements.
    Modem* modemFor(const std::string& classPath) {
        std::optional<std::string> real = devicePath(classPath);
        if (!real) return nullptr;
        auto parent = hardwareParent(*real);
        if (!parent) return nullptr;
        // try_emplace leaves an existing record alone, so what earlier passes collected is kept.
        auto entry = modems_.try_emplace(std::move(parent->first)).first;
        entry->second.bus = std::move(parent->second);
        return &entry->second;
    }

    // Reads the driver bound to the entry's own device, for USB usually an interface, so entries
    // of one modem can give different drivers. Empty when there is no driver link.
    std::string driverOf(const std::string& classPath) const {
        auto driver = machine_.readLink(classPath + "/device/driver");
        return driver ? baseName(*driver) : std::string();
    }

    // Fills modems_ class by class. The NCM decision has to follow both the usbmisc and the net
    // pass, since it joins their results. Meant to run once per Scanner: a second run would append
    // the same ports and interfaces again.
    void scan() {
        for (const std::string& name : machine_.listDirectory("/sys/class/wwan")) {
            const std::string path = "/sys/class/wwan/" + name;
            Modem* modem = modemFor(path);
            if (!modem) continue;
            modem->qualifies = modem->broadband = true;
            // An entry without a type attribute still qualifies its device but is not listed as a
            // port.
            if (auto type = machine_.readAttribute(path + "/type")) modem->ports.push_back(name + " (" + printable(*type) + ")");
        }
        for (const std::string& name : machine_.listDirectory("/sys/class/usbmisc")) {
            if (!name.starts_with("cdc-wdm")) continue;
            const std::string path = "/sys/class/usbmisc/" + name;
            Modem* modem = modemFor(path);
            if (!modem) continue;
            const std::string driver = driverOf(path);
            const char* protocol = driver == "cdc_mbim" ? "MBIM" : driver == "qmi_wwan" ? "QMI" : "WDM";
            modem->ports.push_back(name + " (" + protocol + ")");
            modem->hasControlPort = true;
            // Under another driver the control port alone does not qualify the device; it only
            // counts later, beside an NCM interface.
            if (driver == "cdc_mbim" || driver == "qmi_wwan") modem->qualifies = modem->broadband = true;
        }
        for (const std::string& name : machine_.listDirectory("/sys/class/net")) {
            const std::string path = "/sys/class/net/" + name;
            const std::string driver = driverOf(path);
            std::optional<std::string> real = devicePath(path);
            const bool wwanLink = real && real->find("/wwan/") != std::string::npos;
            static const std::set<std::string> kBroadband = {"cdc_mbim", "qmi_wwan", "mhi_net", "mhi_wwan_mbim"};
            const bool broadband = kBroadband.count(driver) != 0;
            const bool ncm = driver == "cdc_ncm" || driver == "huawei_cdc_ncm";
            // Decided before modemFor(), so an ordinary Ethernet card gets no record from this
            // pass.
            if (!wwanLink && !broadband && !ncm) continue;
            Modem* modem = modemFor(path);
            if (!modem) continue;
            if (wwanLink || broadband) modem->qualifies = modem->broadband = true;
            // Only remembered here. A device with two NCM interfaces is stored twice, which does
            // no harm as the later loop only sets flags.
            if (ncm) ncmCandidates_.push_back(modem);
            modem->interfaces.push_back(name);
            if (!driver.empty()) modem->drivers.insert(driver);
        }
        // A plain NCM adapter is an Ethernet dongle; beside a control port it is a modem.
        for (Modem* modem : ncmCandidates_)
            if (modem->hasControlPort) modem->qualifies = modem->broadband = true;
        for (const std::string& name : machine_.listDirectory("/sys/class/tty")) {
            if (!name.starts_with("ttyUSB") && !name.starts_with("ttyACM") && !name.starts_with("ttyHS")) continue;
            const std::string path = "/sys/class/tty/" + name;
            Modem* modem = modemFor(path);
            if (!modem) continue;
            // The dev attribute holds "major:minor"; "188:0" leads to the udev database file
            // "/run/udev/data/c188:0", where "c" means a character device.
            if (auto numbers = machine_.readAttribute(path + "/dev")) {
                std::optional<std::string> udev = machine_.readFile("/run/udev/data/c" + *numbers, 64u << 10);
                if (udev && udev->find("E:ID_MM_CANDIDATE=1") != std::string::npos) modem->qualifies = true;
            }
            // Added with or without the udev mark, so a modem that qualified through another port
            // still lists its serial ports.
            modem->ports.push_back(name);
            if (std::string driver = driverOf(path); !driver.empty()) modem->drivers.insert(driver);
        }
    }

    rg::PlistValue items() const {
        rg::PlistValue items = rg::PlistValue::array();
        for (const auto& [path, modem] : modems_)
            if (modem.qualifies) items.append(item(path, modem));
        return items;
    }

private:
    rg::PlistValue item(const std::string& path, const Modem& modem) const {
        rg::PlistValue item = rg::PlistValue::dictionary();
        // Skips empty values, so a fact that could not be read leaves no key in the item.
        auto put = [&item](std::string_view key, const std::string& value) {
            if (!value.empty()) item.set(key, rg::PlistValue::string(value));
        };
        const bool usb = modem.bus == "usb";
        const rg::HardwareIds& names = usb ? rg::HardwareIds::usb() : rg::HardwareIds::pci();
        const auto vendor = hex16(machine_.readAttribute(path + (usb ? "/idVendor" : "/vendor")));
        const auto product = hex16(machine_.readAttribute(path + (usb ? "/idProduct" : "/device")));
        // The strings of a USB device take precedence, and the id database fills only the gaps. A
        // PCI device has no such strings here and depends on the database.
        std::string maker = usb ? printable(machine_.readAttribute(path + "/manufacturer").value_or("")) : std::string();
        std::string model = usb ? printable(machine_.readAttribute(path + "/product").value_or("")) : std::string();
        if (vendor && maker.empty()) maker = names.vendorName(*vendor).value_or("");
        if (vendor && product && model.empty()) model = names.deviceName(*vendor, *product).value_or("");
        // Set directly, not through put(), so that every item has a name even when no model is
        // known.
        item.set(rg::keys::kName, rg::PlistValue::string(model.empty() ? "modem" : model));
        put("rgmodem_model", model);
        put("rgmodem_manufacturer", maker);
        if (vendor && product) {
            char ids[16];
            std::snprintf(ids, sizeof ids, "%04x:%04x", *vendor, *product);
            put("rgmodem_skuname", ids);
        }
        // The micro report shows this value untranslated, so it is English text
        // (translated for the report through the string tables).
        if (modem.broadband) put("rgmodem_modulation", std::string("Mobile broadband"));
        if (usb) {
            // bcdDevice: binary-coded decimal "0318" is release 3.18.
            if (auto release = machine_.readAttribute(path + "/bcdDevice"); release && release->size() == 4 &&
                                                                             std::all_of(release->begin(), release->end(), ::isxdigit)) {
                // Parsing and printing both in base 16 keeps the decimal digits and drops only a
                // leading zero: "0318" gives "3.18" and "1000" gives "10.00".
                const int major = std::stoi(release->substr(0, 2), nullptr, 16);
                char text[16];
                std::snprintf(text, sizeof text, "%x.%s", major, release->substr(2).c_str());
                put("rgmodem_hwversion", text);
            }
        } else if (auto revision = machine_.readAttribute(path + "/revision")) {
            put("rgmodem_hwversion", printable(*revision));
        }
        put("rgmodem_bus", usb ? "USB" : "PCI");
        auto list = [&item](std::string_view key, const auto& values) {
            if (values.empty()) return;
            rg::PlistValue array = rg::PlistValue::array();
            for (const std::string& value : values) array.append(rg::PlistValue::string(value));
            item.set(key, array);
        };
        // A copy, because the record is const here; for PCI the driver of the function itself
        // joins those of its ports and interfaces.
        std::set<std::string> drivers = modem.drivers;
        if (modem.bus == "pci")
            if (auto driver = machine_.readLink(path + "/driver")) drivers.insert(baseName(*driver));
        list("rgmodem_drivers", drivers);
        list("rgmodem_ports", modem.ports);
        list("rgmodem_interfaces", modem.interfaces);
        return item;
    }

    const rg::PathContext& machine_;
    std::map<std::string, Modem> modems_;
    // Points into modems_, whose elements are never erased while the Scanner lives.
    std::vector<Modem*> ncmCandidates_;
};

class ModemReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        Scanner scanner(rg::PathContext::system());
        scanner.scan();
        rg::PlistValue items = dictionary.get(rg::keys::kItems);
        const rg::PlistValue found = scanner.items();
        for (const rg::PlistValue& item : found.elements()) items.append(item);
        return dictionary;
    }
};

}  // namespace

RG_REPORTER_CLASS(ModemReporter)

// The network snapshot: lookups, the dump form, the replay backend and the
// wireless helpers. The live backend is in LiveBackend.cpp.
#include <RGSupport/HardwareIds.h>
#include <RGSupport/Log.h>
#include <RGSupport/NetworkInfo.h>
#include <RGSupport/PciDevices.h>
#include <RGSupport/PlistCodec.h>

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

namespace rg::net {

namespace {

// The first entry whose member equals the key, or null.
template <class Entry, class Member, class Key>
const Entry* findEntry(const std::vector<Entry>& entries, Member Entry::*member, const Key& key) {
    auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) { return entry.*member == key; });
    return found == entries.end() ? nullptr : &*found;
}

}  // namespace

const Link* Snapshot::link(int index) const { return findEntry(links, &Link::index, index); }
const Link* Snapshot::link(std::string_view name) const { return findEntry(links, &Link::name, name); }
const Wiphy* Snapshot::wiphy(int index) const { return findEntry(wiphys, &Wiphy::index, index); }
const WirelessInterface* Snapshot::wirelessInterface(std::string_view name) const {
    return findEntry(wireless, &WirelessInterface::name, name);
}
const DriverInfo* Snapshot::driver(std::string_view linkName) const {
    return findEntry(drivers, &DriverInfo::linkName, linkName);
}

bool nameCarriesHardwareAddress(std::string_view name) {
    if (name.size() != 15 || name[2] != 'x') return false;
    return std::all_of(name.begin() + 3, name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::optional<int> channelForFrequency(unsigned mhz) {
    if (mhz == 2484) return 14;
    if (mhz >= 2412 && mhz < 2484 && (mhz - 2407) % 5 == 0) return static_cast<int>((mhz - 2407) / 5);
    if (mhz == 5935) return 2;  // the one 6 GHz channel off the 5 MHz grid of 5950
    if (mhz >= 5955 && mhz <= 7115 && (mhz - 5950) % 5 == 0) return static_cast<int>((mhz - 5950) / 5);
    if (mhz >= 4910 && mhz <= 4980 && (mhz - 4000) % 5 == 0) return static_cast<int>((mhz - 4000) / 5);
    if (mhz >= 5150 && mhz <= 5925 && (mhz - 5000) % 5 == 0) return static_cast<int>((mhz - 5000) / 5);
    if (mhz >= 58320 && mhz <= 70200 && (mhz - 56160) % 2160 == 0) return static_cast<int>((mhz - 56160) / 2160);
    return std::nullopt;
}

std::string bandForFrequency(unsigned mhz) {
    if (mhz >= 2400 && mhz < 2500) return "2.4 GHz";
    if (mhz >= 4900 && mhz < 5930) return "5 GHz";
    if (mhz >= 5930 && mhz <= 7125) return "6 GHz";
    if (mhz >= 57000 && mhz <= 71000) return "60 GHz";
    if (mhz >= 750 && mhz < 1000) return "900 MHz";
    return {};
}

std::string standardsText(const Wiphy& wiphy) {
    bool has24 = false, has5 = false, has6 = false, has60 = false, has900 = false;
    for (const std::string& band : wiphy.bands) {
        has24 |= band == "2.4 GHz";
        has5 |= band == "5 GHz";
        has6 |= band == "6 GHz";
        has60 |= band == "60 GHz";
        has900 |= band == "900 MHz";
    }
    std::vector<std::string_view> names;
    if (has5) names.push_back("a");
    if (has24) names.push_back("b"), names.push_back("g");
    if (wiphy.ht) names.push_back("n");
    if (wiphy.vht) names.push_back("ac");
    if (wiphy.he) names.push_back("ax");
    if (wiphy.eht) names.push_back("be");
    if (has60) names.push_back("ad");
    if (has900) names.push_back("ah");
    (void)has6;  // 6 GHz is HE or later only
    if (names.empty()) return {};
    std::string text = "802.11 ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) text += '/';
        text += names[i];
    }
    return text;
}

// --- The dump form ----------------------------------------------------------

namespace {

constexpr std::int64_t kDumpVersion = 1;

const char* familyName(Family family) { return family == Family::IPv6 ? "inet6" : "inet"; }

PlistValue stringArray(const std::vector<std::string>& texts) {
    PlistValue array = PlistValue::array();
    for (const std::string& text : texts) array.append(PlistValue::string(text));
    return array;
}

void putString(PlistValue& dict, std::string_view key, const std::string& text) {
    if (!text.empty()) dict.set(key, PlistValue::string(text));
}

// Field readers that take only the expected type and report anything else.
struct Reader {
    std::string_view where;
    bool bad = false;

    std::string text(const PlistValue& dict, std::string_view key, std::size_t maxBytes = 4096) {
        const PlistValue* value = dict.find(key);
        if (!value) return {};
        if (!value->isString() || value->stringValue().size() > maxBytes) {
            complain(key);
            return {};
        }
        return std::string(value->stringValue());
    }
    std::int64_t integer(const PlistValue& dict, std::string_view key, std::int64_t low, std::int64_t high,
                         std::int64_t fallback = 0) {
        const PlistValue* value = dict.find(key);
        if (!value) return fallback;
        if (!value->isInteger() || value->integerValue() < low || value->integerValue() > high ||
            (value->isUnsignedInteger() && value->unsignedValue() > static_cast<std::uint64_t>(high))) {
            complain(key);
            return fallback;
        }
        return value->integerValue();
    }
    bool flag(const PlistValue& dict, std::string_view key) {
        const PlistValue* value = dict.find(key);
        if (!value) return false;
        if (!value->isBoolean()) {
            complain(key);
            return false;
        }
        return value->boolValue();
    }
    std::vector<std::string> texts(const PlistValue& dict, std::string_view key) {
        std::vector<std::string> result;
        const PlistValue* value = dict.find(key);
        if (!value) return result;
        if (!value->isArray()) {
            complain(key);
            return result;
        }
        for (const PlistValue& element : value->elements()) {
            if (element.isString() && element.stringValue().size() <= 256)
                result.emplace_back(element.stringValue());
            else
                complain(key);
        }
        return result;
    }
    // The dictionaries of an array; other elements are reported and skipped.
    std::vector<PlistValue> dictionaries(const PlistValue& dict, std::string_view key) {
        std::vector<PlistValue> result;
        const PlistValue* value = dict.find(key);
        if (!value) return result;
        if (!value->isArray()) {
            complain(key);
            return result;
        }
        for (const PlistValue& element : value->elements()) {
            if (element.isDictionary())
                result.push_back(element);
            else
                complain(key);
        }
        return result;
    }
    void complain(std::string_view key) {
        if (!bad) logFormat("Network dump: ignoring a malformed \"%@\" in %@", {key, where});
        bad = true;
    }
};

std::optional<Family> familyFromName(std::string_view name) {
    if (name == "inet") return Family::IPv4;
    if (name == "inet6") return Family::IPv6;
    return std::nullopt;
}

}  // namespace

PlistValue snapshotToPlist(const Snapshot& snapshot) {
    PlistValue dump = PlistValue::dictionary();
    dump.set("version", PlistValue::integer(kDumpVersion));
    PlistValue links = PlistValue::array();
    for (const Link& link : snapshot.links) {
        PlistValue entry = PlistValue::dictionary();
        entry.set("index", PlistValue::integer(link.index));
        entry.set("name", PlistValue::string(link.name));
        entry.set("hardware_type", PlistValue::integer(link.hardwareType));
        putString(entry, "kind", link.kind);
        entry.set("flags", PlistValue::integer(link.flags));
        putString(entry, "operstate", link.operState);
        entry.set("mtu", PlistValue::integer(link.mtu));
        putString(entry, "address", link.hardwareAddress);
        if (link.masterIndex > 0) entry.set("master", PlistValue::integer(link.masterIndex));
        putString(entry, "alias", link.alias);
        PlistValue addresses = PlistValue::array();
        for (const Address& address : link.addresses) {
            PlistValue a = PlistValue::dictionary();
            a.set("family", PlistValue::string(familyName(address.family)));
            a.set("address", PlistValue::string(address.address));
            a.set("prefix", PlistValue::integer(address.prefixLength));
            putString(a, "scope", address.scope);
            if (!address.flags.empty()) a.set("flags", stringArray(address.flags));
            if (address.dynamic) a.set("dynamic", PlistValue::boolean(true));
            addresses.append(a);
        }
        entry.set("addresses", addresses);
        links.append(entry);
    }
    dump.set("links", links);

    PlistValue routes = PlistValue::array();
    for (const DefaultRoute& route : snapshot.defaultRoutes) {
        PlistValue entry = PlistValue::dictionary();
        entry.set("family", PlistValue::string(familyName(route.family)));
        putString(entry, "gateway", route.gateway);
        entry.set("link", PlistValue::integer(route.linkIndex));
        entry.set("metric", PlistValue::integer(route.metric));
        routes.append(entry);
    }
    dump.set("default_routes", routes);

    PlistValue wiphys = PlistValue::array();
    for (const Wiphy& wiphy : snapshot.wiphys) {
        PlistValue entry = PlistValue::dictionary();
        entry.set("index", PlistValue::integer(wiphy.index));
        putString(entry, "name", wiphy.name);
        entry.set("bands", stringArray(wiphy.bands));
        for (auto [key, on] : {std::pair{"ht", wiphy.ht}, {"vht", wiphy.vht}, {"he", wiphy.he}, {"eht", wiphy.eht}})
            if (on) entry.set(key, PlistValue::boolean(true));
        wiphys.append(entry);
    }
    dump.set("wiphys", wiphys);

    PlistValue wireless = PlistValue::array();
    for (const WirelessInterface& interface : snapshot.wireless) {
        PlistValue entry = PlistValue::dictionary();
        entry.set("link", PlistValue::integer(interface.linkIndex));
        entry.set("name", PlistValue::string(interface.name));
        entry.set("wiphy", PlistValue::integer(interface.wiphy));
        putString(entry, "mode", interface.mode);
        putString(entry, "ssid", interface.ssid);
        putString(entry, "bssid", interface.bssid);
        if (interface.frequency) entry.set("frequency", PlistValue::integer(interface.frequency));
        wireless.append(entry);
    }
    dump.set("wireless", wireless);

    PlistValue drivers = PlistValue::array();
    for (const DriverInfo& info : snapshot.drivers) {
        PlistValue entry = PlistValue::dictionary();
        entry.set("link", PlistValue::string(info.linkName));
        putString(entry, "driver", info.driver);
        putString(entry, "version", info.version);
        putString(entry, "firmware_version", info.firmwareVersion);
        putString(entry, "bus_info", info.busInfo);
        drivers.append(entry);
    }
    dump.set("drivers", drivers);
    putString(dump, "regulatory_domain", snapshot.regulatoryDomain);
    return dump;
}

Snapshot snapshotFromPlist(const PlistValue& dump) {
    Snapshot snapshot;
    if (!dump.isDictionary()) {
        logMessage("Network dump: the root is not a dictionary");
        return snapshot;
    }
    Reader top{"the dump"};
    if (const std::int64_t version = top.integer(dump, "version", 0, INT32_MAX, kDumpVersion); version > kDumpVersion)
        logFormat("Network dump: version %@ is newer than this reader; reading what it knows",
                  {std::to_string(version)});
    constexpr std::int64_t kMaxIndex = INT32_MAX;
    for (const PlistValue& entry : top.dictionaries(dump, "links")) {
        Reader r{"a link"};
        Link link;
        link.index = static_cast<int>(r.integer(entry, "index", 1, kMaxIndex));
        link.name = r.text(entry, "name", 64);
        if (link.index <= 0 || link.name.empty()) {
            r.complain(link.name.empty() ? "name" : "index");
            continue;
        }
        link.hardwareType = static_cast<unsigned>(r.integer(entry, "hardware_type", 0, UINT16_MAX));
        link.kind = r.text(entry, "kind", 64);
        link.flags = static_cast<unsigned>(r.integer(entry, "flags", 0, UINT32_MAX));
        link.operState = r.text(entry, "operstate", 64);
        link.mtu = static_cast<unsigned>(r.integer(entry, "mtu", 0, UINT32_MAX));
        link.hardwareAddress = r.text(entry, "address", 256);
        link.masterIndex = static_cast<int>(r.integer(entry, "master", 0, kMaxIndex));
        link.alias = r.text(entry, "alias", 256);
        for (const PlistValue& a : r.dictionaries(entry, "addresses")) {
            Reader ar{"an address"};
            Address address;
            std::optional<Family> family = familyFromName(ar.text(a, "family", 16));
            address.address = ar.text(a, "address", 64);
            if (!family || address.address.empty()) {
                ar.complain(family ? "address" : "family");
                continue;
            }
            address.family = *family;
            address.prefixLength =
                static_cast<int>(ar.integer(a, "prefix", 0, address.family == Family::IPv4 ? 32 : 128));
            address.scope = ar.text(a, "scope", 32);
            address.flags = ar.texts(a, "flags");
            address.dynamic = ar.flag(a, "dynamic");
            link.addresses.push_back(std::move(address));
        }
        snapshot.links.push_back(std::move(link));
    }
    for (const PlistValue& entry : top.dictionaries(dump, "default_routes")) {
        Reader r{"a default route"};
        std::optional<Family> family = familyFromName(r.text(entry, "family", 16));
        if (!family) {
            r.complain("family");
            continue;
        }
        DefaultRoute route;
        route.family = *family;
        route.gateway = r.text(entry, "gateway", 64);
        route.linkIndex = static_cast<int>(r.integer(entry, "link", 0, kMaxIndex));
        route.metric = static_cast<int>(r.integer(entry, "metric", 0, INT32_MAX));
        snapshot.defaultRoutes.push_back(std::move(route));
    }
    for (const PlistValue& entry : top.dictionaries(dump, "wiphys")) {
        Reader r{"a wiphy"};
        Wiphy wiphy;
        wiphy.index = static_cast<int>(r.integer(entry, "index", 0, kMaxIndex, -1));
        if (wiphy.index < 0) {
            r.complain("index");
            continue;
        }
        wiphy.name = r.text(entry, "name", 64);
        wiphy.bands = r.texts(entry, "bands");
        wiphy.ht = r.flag(entry, "ht");
        wiphy.vht = r.flag(entry, "vht");
        wiphy.he = r.flag(entry, "he");
        wiphy.eht = r.flag(entry, "eht");
        snapshot.wiphys.push_back(std::move(wiphy));
    }
    for (const PlistValue& entry : top.dictionaries(dump, "wireless")) {
        Reader r{"a wireless interface"};
        WirelessInterface interface;
        interface.name = r.text(entry, "name", 64);
        if (interface.name.empty()) {
            r.complain("name");
            continue;
        }
        interface.linkIndex = static_cast<int>(r.integer(entry, "link", 0, kMaxIndex));
        interface.wiphy = static_cast<int>(r.integer(entry, "wiphy", 0, kMaxIndex, -1));
        interface.mode = r.text(entry, "mode", 32);
        interface.ssid = r.text(entry, "ssid", 256);
        interface.bssid = r.text(entry, "bssid", 64);
        interface.frequency = static_cast<unsigned>(r.integer(entry, "frequency", 0, 1000000));
        snapshot.wireless.push_back(std::move(interface));
    }
    for (const PlistValue& entry : top.dictionaries(dump, "drivers")) {
        Reader r{"a driver"};
        DriverInfo info;
        info.linkName = r.text(entry, "link", 64);
        if (info.linkName.empty()) {
            r.complain("link");
            continue;
        }
        info.driver = r.text(entry, "driver", 64);
        info.version = r.text(entry, "version", 64);
        info.firmwareVersion = r.text(entry, "firmware_version", 64);
        info.busInfo = r.text(entry, "bus_info", 64);
        snapshot.drivers.push_back(std::move(info));
    }
    snapshot.regulatoryDomain = top.text(dump, "regulatory_domain", 8);
    return snapshot;
}

// --- The replay backend -------------------------------------------------------

namespace {

std::optional<std::int64_t> parseNumber(const std::optional<std::string>& text, int base = 10) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view digits = *text;
    if (base == 16 && digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits.remove_prefix(2);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string baseName(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Links as the captured /sys/class/net shows them: no addresses or routes
// (those live only in the kernel's tables).
Snapshot snapshotFromSysfs(const PathContext& machine) {
    Snapshot snapshot;
    std::vector<std::pair<std::size_t, std::string>> masters;
    for (const std::string& name : machine.listDirectory("/sys/class/net")) {
        const std::string base = "/sys/class/net/" + name;
        if (!machine.isDirectory(base)) continue;
        Link link;
        link.name = name;
        std::optional<std::int64_t> index = parseNumber(machine.readAttribute(base + "/ifindex"));
        if (!index || *index <= 0 || *index > INT32_MAX) continue;
        link.index = static_cast<int>(*index);
        if (auto type = parseNumber(machine.readAttribute(base + "/type")); type && *type >= 0 && *type <= UINT16_MAX)
            link.hardwareType = static_cast<unsigned>(*type);
        if (auto flags = parseNumber(machine.readAttribute(base + "/flags"), 16);
            flags && *flags >= 0 && *flags <= UINT32_MAX)
            link.flags = static_cast<unsigned>(*flags);
        if (auto mtu = parseNumber(machine.readAttribute(base + "/mtu")); mtu && *mtu >= 0 && *mtu <= UINT32_MAX)
            link.mtu = static_cast<unsigned>(*mtu);
        link.operState = machine.readAttribute(base + "/operstate").value_or("");
        link.hardwareAddress = machine.readAttribute(base + "/address").value_or("");
        link.alias = machine.readAttribute(base + "/ifalias").value_or("");
        if (machine.isDirectory(base + "/bridge"))
            link.kind = "bridge";
        else if (machine.isDirectory(base + "/bonding"))
            link.kind = "bond";
        else if (machine.exists(base + "/tun_flags"))
            link.kind = "tun";
        if (auto master = machine.readLink(base + "/master"))
            masters.emplace_back(snapshot.links.size(), baseName(*master));
        if (machine.isDirectory(base + "/wireless") || machine.exists(base + "/phy80211")) {
            WirelessInterface interface;
            interface.linkIndex = link.index;
            interface.name = name;
            auto phy = parseNumber(machine.readAttribute(base + "/phy80211/index"));
            if (!phy)  // older kernels lack "index"; the device is named phyN
                if (auto target = machine.readLink(base + "/phy80211"); target && baseName(*target).starts_with("phy"))
                    phy = parseNumber(baseName(*target).substr(3));
            if (phy && *phy >= 0 && *phy <= INT32_MAX) interface.wiphy = static_cast<int>(*phy);
            snapshot.wireless.push_back(std::move(interface));
        }
        snapshot.links.push_back(std::move(link));
    }
    for (const auto& [position, masterName] : masters)
        if (const Link* master = snapshot.link(masterName)) snapshot.links[position].masterIndex = master->index;
    for (const std::string& name : machine.listDirectory("/sys/class/ieee80211")) {
        Wiphy wiphy;
        wiphy.name = name;
        auto index = parseNumber(machine.readAttribute("/sys/class/ieee80211/" + name + "/index"));
        if (!index && name.starts_with("phy")) index = parseNumber(name.substr(3));  // older kernels lack "index"
        if (!index || *index < 0 || *index > INT32_MAX) continue;
        wiphy.index = static_cast<int>(*index);
        snapshot.wiphys.push_back(std::move(wiphy));
    }
    return snapshot;
}

class ReplayBackend : public Backend {
public:
    explicit ReplayBackend(PathContext machine) : machine_(std::move(machine)) {}

    Snapshot snapshot() override {
        std::optional<std::string> bytes = machine_.readFile(kDumpPath, 4u << 20);
        if (!bytes) return snapshotFromSysfs(machine_);
        PlistParseResult parsed = parsePlist(*bytes, kPlistFormsDocument, PlistMutability::Immutable);
        if (!parsed.ok()) {
            logFormat("Network dump %@ unreadable: %@", {machine_.resolve(kDumpPath), parsed.error});
            return snapshotFromSysfs(machine_);
        }
        return snapshotFromPlist(parsed.value);
    }

private:
    PathContext machine_;
};

}  // namespace

std::unique_ptr<Backend> makeReplayBackend(const PathContext& machine) {
    return std::make_unique<ReplayBackend>(machine);
}

std::unique_ptr<Backend> makeBackend(const PathContext& machine) {
    if (machine.isHostRoot()) return makeLiveBackend();
    return makeReplayBackend(machine);
}

}  // namespace rg::net

// --- Device facts from sysfs ----------------------------------------------------

namespace rg::net {

namespace {

std::optional<std::uint16_t> hexId(const std::optional<std::string>& text) {
    std::optional<std::int64_t> value = parseNumber(text, 16);
    if (!value || *value < 0 || *value > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// The vendor and device names of a link's PCI function, as the PCI reporter gives them.
void pciNames(const PciFunction& function, LinkDevice& facts) {
    const PciNames names = rg::pciNames(function);
    facts.vendorName = names.vendor.value_or("");
    if (function.deviceId) facts.deviceName = names.device.value_or("");
}

}  // namespace

LinkDevice linkDevice(const PathContext& machine, std::string_view linkName) {
    LinkDevice facts;
    if (linkName.empty() || linkName.find('/') != std::string_view::npos || linkName == "." || linkName == "..")
        return facts;
    const std::string base = "/sys/class/net/" + std::string(linkName);
    facts.devType = ueventField(machine.readFile(base + "/uevent", 64 * 1024).value_or(""), "DEVTYPE");
    facts.wireless = machine.isDirectory(base + "/wireless") || machine.exists(base + "/phy80211");
    if (auto speed = parseNumber(machine.readAttribute(base + "/speed")); speed && *speed > 0) facts.speedMbps = speed;
    if (auto duplex = machine.readAttribute(base + "/duplex"); duplex && (*duplex == "full" || *duplex == "half"))
        facts.duplex = *duplex;

    const std::string device = base + "/device";
    if (!machine.isDirectory(device)) return facts;
    if (auto driver = machine.readLink(device + "/driver")) facts.driver = baseName(*driver);
    if (auto subsystem = machine.readLink(device + "/subsystem")) facts.bus = baseName(*subsystem);
    if (auto target = machine.readLink(device)) facts.busAddress = baseName(*target);
    if (facts.bus == "virtio") {
        // A virtio device sits on a transport (PCI, MMIO); report the transport's device.
        if (auto parent = machine.readLink(device + "/../subsystem"); parent && baseName(*parent) == "pci") {
            facts.bus = "pci";
            const std::string transport = device + "/..";
            const std::string uevent = machine.readFile(transport + "/uevent", 64 * 1024).value_or("");
            facts.busAddress = ueventField(uevent, "PCI_SLOT_NAME");
            if (const auto function = readPciFunction(machine, transport, uevent)) pciNames(*function, facts);
            return facts;
        }
    }
    if (facts.bus == "pci") {
        if (const auto function = readPciFunction(machine, device)) pciNames(*function, facts);
    } else if (facts.bus == "usb") {
        // The link hangs off a USB interface; the device with its identifiers is its parent.
        auto vendor = hexId(machine.readAttribute(device + "/../idVendor"));
        auto product = hexId(machine.readAttribute(device + "/../idProduct"));
        if (vendor) facts.vendorName = HardwareIds::usb().vendorName(*vendor).value_or("");
        if (vendor && product) facts.deviceName = HardwareIds::usb().deviceName(*vendor, *product).value_or("");
        if (facts.deviceName.empty()) facts.deviceName = machine.readAttribute(device + "/../product").value_or("");
        if (facts.vendorName.empty())
            facts.vendorName = machine.readAttribute(device + "/../manufacturer").value_or("");
    }
    return facts;
}

// --- The resolver configuration ----------------------------------------------------

constexpr std::string_view kStubResolver = "127.0.0.53";
constexpr std::size_t kMaxResolvConf = 64 * 1024;

namespace {

bool isAddress(const std::string& text) {
    if (text.find('\0') != std::string::npos) return false;  // inet_pton would stop at it
    unsigned char buffer[16];
    if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return true;
    // An IPv6 server may carry a zone ("fe80::1%eth0").
    const std::string bare = text.substr(0, text.find('%'));
    return inet_pton(AF_INET6, bare.c_str(), buffer) == 1;
}

bool isDomainName(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';  // names outside ASCII appear as punycode
    });
}

}  // namespace

// resolv.conf: "nameserver ADDRESS" lines, and "search"/"domain" lines of
// which the last one wins. Comments start with '#' or ';'. Malformed entries
// are skipped.
ResolverConfig parseResolvConf(std::string_view text) {
    ResolverConfig config;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (const auto comment = line.find_first_of("#;"); comment != std::string_view::npos)
            line = line.substr(0, comment);
        std::vector<std::string> words;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
            std::size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
            if (i > start) words.emplace_back(line.substr(start, i - start));
        }
        if (words.empty()) continue;
        if (words[0] == "nameserver" && words.size() >= 2 && isAddress(words[1])) {
            if (std::find(config.servers.begin(), config.servers.end(), words[1]) == config.servers.end())
                config.servers.push_back(words[1]);
        } else if (words[0] == "search" || words[0] == "domain") {
            config.searchDomains.clear();
            for (std::size_t w = 1; w < words.size(); ++w)
                if (isDomainName(words[w])) config.searchDomains.push_back(words[w]);
        }
    }
    return config;
}

ResolverConfig readResolver(const rg::PathContext& machine) {
    std::optional<std::string> text = machine.readFile("/etc/resolv.conf", kMaxResolvConf);
    if (!text) return {};
    ResolverConfig config = parseResolvConf(*text);
    // The local stub of systemd-resolved hides the real servers; its own file names them.
    const bool stub = std::find(config.servers.begin(), config.servers.end(), kStubResolver) != config.servers.end();
    if (stub) {
        if (std::optional<std::string> upstream =
                machine.readFile("/run/systemd/resolve/resolv.conf", kMaxResolvConf)) {
            ResolverConfig real = parseResolvConf(*upstream);
            if (!real.servers.empty()) config.servers = std::move(real.servers);
            if (config.searchDomains.empty()) config.searchDomains = std::move(real.searchDomains);
        }
    }
    return config;
}

}  // namespace rg::net

// The IEEE 1394 reporter: one bus item per controller card, with the
// facts of its local node, and the other nodes on that bus below it.
//
// The kernel's IEEE 1394 stack lists every node it sees as fwN in
// /sys/bus/firewire/devices, each under the device folder of the card that
// sees it, with the node's units as fwN.M below the node. A node's
// attributes are texts (vendor, model, guid, units, is_local, names from its
// configuration ROM) and the configuration ROM itself (config_rom: quadlets
// in host byte order). The kernel exports no negotiated speed; the speed of
// a node's link layer is in its bus information block, and a connection is
// never faster than the slower of the two links, so "connected_speed" is the
// lower of the node's and the local node's link speeds.
#include <RGSupport/Log.h>
#include <RGSupport/PathContext.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/ReportText.h>

#include "../Shared/SysfsFacts.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using rg::sysfs::parseDecimal;
using rg::sysfs::parseHex;
using rg::sysfs::trim;

constexpr std::string_view kDevices = "/sys/bus/firewire/devices";

// The link speed code of a bus information block (S100 to S3200).
constexpr std::string_view kSpeedKeys[] = {"linkbus_s100", "linkbus_s200", "linkbus_s400",
                                           "linkbus_s800", "linkbus_s1600", "linkbus_s3200"};

// Unit directories by specifier identifier and version; the version mask
// lets one entry stand for a family of versions.
struct UnitKind {
    std::uint32_t specifier, version, versionMask;
    std::string_view key;
};
constexpr UnitKind kUnitKinds[] = {
    {0x00609e, 0x010483, 0xffffff, "linkbus_unit_sbp2"},     // storage, SBP-2
    {0x00a02d, 0x010001, 0xffffff, "linkbus_unit_avc"},      // audio and video devices, AV/C
    {0x00a02d, 0x000100, 0xffff00, "linkbus_unit_camera"},   // digital cameras, IIDC
    {0x00005e, 0x000001, 0xffffff, "linkbus_unit_ipv4"},     // IPv4 over IEEE 1394
    {0x00005e, 0x000002, 0xffffff, "linkbus_unit_ipv6"},     // IPv6 over IEEE 1394
};

void logBadValue(std::string_view node, std::string_view attribute, std::string_view value) {
    rg::logFormat("IEEE 1394 node %@: ignoring the unreadable %@ \"%@\"",
                  {node, attribute, rg::deviceText(value.substr(0, 64))});
}

// The link speed code from the bus information block at the start of a
// configuration ROM: quadlet 1 is "1394", quadlet 2 ends in the 3-bit code.
std::optional<unsigned> linkSpeed(std::string_view node, const std::optional<std::string>& rom) {
    if (!rom) return std::nullopt;
    constexpr std::uint32_t kMagic = 0x31333934;  // "1394"
    std::uint32_t quadlets[3] = {};
    if (rom->size() >= sizeof quadlets) std::memcpy(quadlets, rom->data(), sizeof quadlets);
    std::uint32_t busOptions = quadlets[2];
    if (quadlets[1] != kMagic) {
        // A tree captured on a machine of the other byte order.
        if (__builtin_bswap32(quadlets[1]) != kMagic) {
            rg::logFormat("IEEE 1394 node %@: the configuration ROM holds no bus information block", {node});
            return std::nullopt;
        }
        busOptions = __builtin_bswap32(busOptions);
    }
    const unsigned code = busOptions & 0x7;
    if (code >= std::size(kSpeedKeys)) {
        logBadValue(node, "link speed", std::to_string(code));
        return std::nullopt;
    }
    return code;
}

struct Node {
    std::string name;
    unsigned number = 0;
    bool local = false;
    std::optional<unsigned> speed;
    rg::PlistValue item;
};

class LinkbusReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        const rg::PathContext& machine = rg::PathContext::system();

        // Nodes grouped by the card that sees them; a plain folder (no link)
        // joins the group of the empty card.
        std::map<std::string, std::vector<Node>> cards;
        std::map<std::string, std::vector<std::string>> unitsOf;  // node name -> unit entries
        const std::vector<std::string> entries = machine.listDirectory(kDevices);
        for (const std::string& entry : entries) {
            const auto dot = entry.find('.');
            if (entry.rfind("fw", 0) == 0 && dot != std::string::npos) unitsOf[entry.substr(0, dot)].push_back(entry);
        }
        for (const std::string& entry : entries) {
            if (entry.find('.') != std::string::npos) continue;  // a unit, read with its node
            const auto number =
                entry.rfind("fw", 0) == 0 ? parseDecimal(std::string_view(entry).substr(2)) : std::nullopt;
            if (!number) {
                rg::logFormat("IEEE 1394: ignoring the entry %@, which names no node", {rg::deviceText(entry)});
                continue;
            }
            const std::string link = std::string(kDevices) + "/" + entry;
            const std::string card = rg::sysfs::parentOfLinked(machine, link).value_or(std::string());
            cards[card].push_back(readNode(machine, entry, *number, unitsOf[entry]));
        }

        rg::PlistValue items = dictionary.get(rg::keys::kItems);
        for (auto& [card, nodes] : cards) {
            std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.number < b.number; });
            const auto local = std::find_if(nodes.begin(), nodes.end(), [](const Node& node) { return node.local; });
            rg::PlistValue bus = busItem(machine, card, local == nodes.end() ? nullptr : &*local);
            rg::PlistValue devices = rg::PlistValue::array();
            for (Node& node : nodes) {
                if (node.local) continue;
                std::optional<unsigned> speed = node.speed;
                if (speed && local != nodes.end() && local->speed) speed = std::min(*speed, *local->speed);
                node.item.set("connected_speed",
                              rg::PlistValue::string(speed ? kSpeedKeys[*speed] : "linkbus_speed_unknown"));
                devices.append(node.item);
            }
            if (devices.size() > 0) bus.set(rg::keys::kItems, devices);
            items.append(bus);
        }
        return dictionary;
    }

private:
    static rg::PlistValue busItem(const rg::PathContext& machine, const std::string& card, const Node* local) {
        rg::PlistValue bus = rg::PlistValue::dictionary();
        bus.set(rg::keys::kName, rg::PlistValue::string("linkbus_bus"));
        auto put = [&bus](std::string_view key, const std::optional<std::string>& value) {
            if (value && !value->empty()) bus.set(key, rg::PlistValue::string(*value));
        };
        if (!card.empty()) {
            const rg::sysfs::Controller controller = rg::sysfs::readController(machine, card);
            put("controller", controller.deviceName);
            put("controller_vendor", controller.vendorName);
            put("controller_driver", controller.driver);
            put("controller_location", controller.location);
        }
        if (local) {
            if (local->speed) put("link_speed", std::string(kSpeedKeys[*local->speed]));
            if (rg::PlistValue guid = local->item.get("guid"); !guid.isNull()) bus.set("guid", guid);
        }
        return bus;
    }

    static Node readNode(const rg::PathContext& machine, const std::string& name, unsigned number,
                         const std::vector<std::string>& units) {
        const std::string folder = std::string(kDevices) + "/" + name;
        auto attribute = [&](std::string_view file) { return machine.readAttribute(folder + "/" + std::string(file)); };
        Node node;
        node.name = name;
        node.number = number;
        node.item = rg::PlistValue::dictionary();
        rg::PlistValue& item = node.item;
        auto put = [&item](std::string_view key, const std::optional<std::string>& value) {
            if (value && !value->empty()) item.set(key, rg::PlistValue::string(*value));
        };
        auto text = [&](std::string_view file) -> std::optional<std::string> {
            const auto raw = attribute(file);
            return raw ? std::optional<std::string>(rg::deviceText(*raw)) : std::nullopt;
        };
        // A 24-bit identifier (vendor, model) as "0x00d04b".
        auto id = [&](std::string_view file) -> std::optional<std::string> {
            const auto raw = attribute(file);
            if (!raw) return std::nullopt;
            const std::string value = trim(*raw);
            if (const auto parsed = parseHex(value, 6)) return rg::sysfs::hexText(*parsed, 6);
            logBadValue(name, file, value);
            return std::nullopt;
        };

        if (const auto isLocal = attribute("is_local")) node.local = trim(*isLocal) == "1";
        node.speed = linkSpeed(name, machine.readFile(folder + "/config_rom", 4096));

        const auto vendorId = id("vendor");
        const auto vendorName = text("vendor_name");
        const auto modelName = text("model_name");
        item.set(rg::keys::kName, rg::PlistValue::string(modelName && !modelName->empty() ? *modelName
                                                                                          : "linkbus_device"));
        put("device_manufacturer", vendorName && !vendorName->empty() ? vendorName : vendorId);
        put("device_vendor_id", vendorId);
        put("device_model_id", id("model"));
        if (const auto guid = attribute("guid")) {
            const std::string value = trim(*guid);
            // Sixteen hexadecimal digits after "0x" (an EUI-64).
            const bool valid = value.size() == 18 && value.rfind("0x", 0) == 0 &&
                               std::all_of(value.begin() + 2, value.end(),
                                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
            if (valid) put("guid", value);
            else logBadValue(name, "guid", value);
        }

        // "specifier:version" pairs, one per unit directory.
        if (const auto raw = attribute("units")) {
            rg::PlistValue kinds = rg::PlistValue::array();
            std::istringstream pairs(*raw);
            std::string pair;
            while (pairs >> pair) {
                const auto colon = pair.find(':');
                const auto specifier = colon == std::string::npos ? std::nullopt : parseHex(pair.substr(0, colon), 6);
                const auto version = colon == std::string::npos ? std::nullopt : parseHex(pair.substr(colon + 1), 6);
                if (!specifier || !version) {
                    logBadValue(name, "units", pair);
                    continue;
                }
                std::string kind = pair;
                for (const UnitKind& known : kUnitKinds)
                    if (known.specifier == *specifier && known.version == (*version & known.versionMask))
                        kind = std::string(known.key);
                kinds.append(rg::PlistValue::string(kind));
            }
            if (kinds.size() > 0) item.set("units", kinds);
        }

        std::vector<std::string> drivers;
        for (const std::string& unit : units) {
            if (const auto driver = machine.readLink(std::string(kDevices) + "/" + unit + "/driver")) {
                rg::sysfs::addUnique(drivers, rg::sysfs::baseName(*driver));
            }
        }
        put("driver", rg::sysfs::joinedList(drivers));
        return node;
    }
};

}  // namespace

RG_REPORTER_CLASS(LinkbusReporter)

// The network reporter: one item per network interface with its
// configuration: type, addresses per family with their default routers,
// DNS, hardware address, MTU, link state and speed, driver and parent
// device. Links, addresses and routes come from the network service (live
// netlink on this machine, a recorded dump under a captured tree); the
// resolver configuration and device facts are read through the path context.
#include <RGSupport/NetworkInfo.h>
#include <RGSupport/PathContext.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/ReportText.h>

#include "../Shared/ServiceTitles.h"

#include <net/if.h>
#include <net/if_arp.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using rg::PlistValue;
namespace net = rg::net;

// Turns a snapshot of the machine's links, addresses and routes into one item per link.
// updateDictionary() works in two rounds: it first sorts the links by index and gives each a type
// and a numbered title, then builds the items. The second round needs the complete list of
// services, because a bridge or bond refers to its members by title and they refer back to it.
// serviceItem() joins the snapshot with device facts and the resolver configuration, and leaves
// out most facts that are unknown. Services hold pointers into the snapshot, which must therefore
// outlive them.
PlistValue strings(const std::vector<std::string>& texts) {
    PlistValue array = PlistValue::array();
    for (const std::string& text : texts) array.append(PlistValue::string(text));
    return array;
}

// The first match wins, so the order carries meaning. Many kinds of link report ARPHRD_ETHER,
// among them Wi-Fi, bridges and VLANs; the plain "Ethernet" test stands near the end so that it
// gets only what no earlier test claimed.
std::string serviceType(const net::Link& link, const net::LinkDevice& device, bool wireless) {
    const std::string& kind = link.kind;
    if (link.hardwareType == ARPHRD_LOOPBACK || (link.flags & IFF_LOOPBACK)) return "Loopback";
    if (wireless || device.devType == "wlan") return "Wi-Fi";
    if (kind == "bridge" || device.devType == "bridge") return "Bridge";
    if (kind == "bond" || device.devType == "bond") return "Bond";
    if (kind == "team") return "Team";
    if (kind == "vlan" || device.devType == "vlan") return "VLAN";
    // A tap shares the kind "tun" with layer 3 tunnels and differs by its Ethernet hardware type,
    // so it must be caught before the next test calls every "tun" a VPN.
    if (kind == "tun" && link.hardwareType == ARPHRD_ETHER) return "Virtual Ethernet";  // a tap, mostly for guests
    // ARPHRD_NONE also covers cellular interfaces that carry bare IP packets, hence the look at
    // devType before the answer is "VPN".
    if (kind == "wireguard" || kind == "tun" || kind == "xfrm" || kind == "vti" || kind == "vti6" ||
        link.hardwareType == ARPHRD_NONE)
        return device.devType == "wwan" ? "Cellular" : "VPN";
    // Some of these kinds, such as gretap and vxlan, carry Ethernet frames, so the kind has to
    // decide before the hardware type does.
    if (kind == "ipip" || kind == "gre" || kind == "gretap" || kind == "ip6gre" || kind == "ip6gretap" ||
        kind == "sit" || kind == "ip6tnl" || kind == "vxlan" || kind == "geneve" || link.hardwareType == ARPHRD_SIT ||
        link.hardwareType == ARPHRD_TUNNEL || link.hardwareType == ARPHRD_TUNNEL6 || link.hardwareType == ARPHRD_IPGRE)
        return "Tunnel";
    if (kind == "veth" || kind == "macvlan" || kind == "macvtap" || kind == "ipvlan") return "Virtual Ethernet";
    if (kind == "dummy" || kind == "ifb" || kind == "nlmon") return "Virtual";
    // Takes the cellular interfaces whose hardware type is not ARPHRD_NONE; an Ethernet-like one
    // would otherwise end as "Ethernet".
    if (device.devType == "wwan") return "Cellular";
    if (link.hardwareType == ARPHRD_PPP) return "PPP";
    if (link.hardwareType == ARPHRD_INFINIBAND) return "InfiniBand";
    if (link.hardwareType == ARPHRD_CAN) return "CAN";
    if (link.hardwareType == ARPHRD_ETHER) return "Ethernet";
    return "Other";
}

// Returns a key for the string tables. Only listed states are built into a key, "up" giving
// "link_state_up"; an unexpected state becomes "link_state_unknown" and not a key made from
// foreign text.
std::string operStateKey(const std::string& state) {
    for (std::string_view known : {"up", "down", "dormant", "lowerlayerdown", "notpresent", "testing"})
        if (state == known) return "link_state_" + state;
    return "link_state_unknown";
}

// Unlike operStateKey(), a bus that is not listed comes back as its raw name and is shown as such.
std::string busKey(const std::string& bus) {
    for (std::string_view known : {"pci", "usb", "sdio", "platform", "virtio", "vmbus", "xen"})
        if (bus == known) return "bus_" + bus;
    return bus;
}

// Matches "00:00:00:00:00:00" at any length. Empty text also counts as zero, since all_of is true
// for an empty range.
bool isZeroAddress(std::string_view mac) {
    return std::all_of(mac.begin(), mac.end(), [](char c) { return c == '0' || c == ':'; });
}

// The IPv4 or IPv6 unit of a link: its addresses with prefix, its default
// router and how the addresses were configured.
PlistValue familyUnit(const net::Snapshot& snapshot, const net::Link& link, net::Family family) {
    PlistValue addresses = PlistValue::array();
    bool dynamic = false, manual = false;
    for (const net::Address& address : link.addresses) {
        if (address.family != family) continue;
        addresses.append(PlistValue::string(address.address + "/" + std::to_string(address.prefixLength)));
        // The conditional picks which of the two flags is set. Link-local addresses are listed but
        // set neither, so a link that has only an fe80:: address gets no configuration method.
        if (address.scope == "global" || address.scope == "site") (address.dynamic ? dynamic : manual) = true;
    }
    std::vector<std::string> routers;
    // Keeps the order of the snapshot and drops repeats, so one gateway reached by two routes is
    // listed once. A route without a gateway, as on a point-to-point link, names no router.
    for (const net::DefaultRoute& route : snapshot.defaultRoutes)
        if (route.family == family && route.linkIndex == link.index && !route.gateway.empty() &&
            std::find(routers.begin(), routers.end(), route.gateway) == routers.end())
            routers.push_back(route.gateway);
    // With neither addresses nor routers the default value goes back, and the caller's test on it
    // leaves out the whole unit.
    if (addresses.empty() && routers.empty()) return {};
    PlistValue unit = PlistValue::dictionary();
    if (!addresses.empty()) unit.set("addresses", addresses);
    if (!routers.empty()) unit.set("router", PlistValue::string(routers.front()));
    // For gateways A, B and C, "router" is A and this list holds B and C.
    if (routers.size() > 1) unit.set("additional_routers", strings({routers.begin() + 1, routers.end()}));
    // A single dynamic address is enough to hide manual ones beside it. Dynamic IPv4 is put down
    // as DHCP; dynamic IPv6 gets the wider "automatic", since router advertisements can supply
    // addresses too.
    if (dynamic || manual)
        unit.set("configuration_method",
                 PlistValue::string(
                     dynamic ? (family == net::Family::IPv4 ? "configuration_dhcp" : "configuration_automatic")
                             : "configuration_manual"));
    return unit;
}

class NetworkReporter : public rg::RGReporter {
public:
    PlistValue updateDictionary(PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        const rg::PathContext& machine = rg::PathContext::system();
        const net::Snapshot snapshot = net::makeBackend(machine)->snapshot();
        const net::ResolverConfig resolver = net::readResolver(machine);
        std::vector<const net::Link*> links;
        for (const net::Link& link : snapshot.links) links.push_back(&link);
        // Sorts pointers, so the const snapshot stays as it is. The order decides the numbers in
        // the titles and the sequence of the items.
        std::sort(links.begin(), links.end(),
                  [](const net::Link* a, const net::Link* b) { return a->index < b->index; });
        // Each link's kind, and its title: the kind and a number counted per kind in index order.
        std::vector<Service> services;
        std::map<std::string, std::size_t> counts;
        for (const net::Link* link : links) {
            Service service{link, net::linkDevice(machine, link->name), {}, {}};
            // Either source is enough to make the link Wi-Fi: the device facts or the snapshot's
            // list of wireless interfaces.
            const bool wireless = service.device.wireless || snapshot.wirelessInterface(link->name) != nullptr;
            service.type = serviceType(*link, service.device, wireless);
            // A new counter starts at zero and is raised before use. Ethernet, Wi-Fi and Ethernet
            // at indexes 2, 3 and 4 become Ethernet 1, Wi-Fi 1 and Ethernet 2.
            service.title = rg::titles::numbered(service.type, ++counts[service.type]);
            services.push_back(std::move(service));
        }
        PlistValue items = dictionary.get(rg::keys::kItems);
        for (const Service& service : services) items.append(serviceItem(snapshot, resolver, service, services));
        return dictionary;
    }

    // "Ethernet 1" in the reader's language; every other key as the tables have it.
    std::string localizedStringForKey(std::string_view key) override {
        // Names the base class explicitly, so looking up the kind does not come back into this
        // override.
        auto localize = [this](std::string_view kind) { return rg::RGReporter::localizedStringForKey(kind); };
        if (std::optional<std::string> title = rg::titles::localizedNumbered(key, localize)) return *title;
        return rg::RGReporter::localizedStringForKey(key);
    }

private:
    struct Service {
        // Not owned: points into snapshot.links in updateDictionary().
        const net::Link* link;
        net::LinkDevice device;
        std::string type, title;
    };

    // Finds a title by link index, not by position in the list. An empty result means that no
    // service has that index, and the caller then leaves out the key.
    static std::string titleOf(const std::vector<Service>& services, int index) {
        for (const Service& service : services)
            if (service.link->index == index) return service.title;
        return {};
    }

    // Builds the item of one link. It needs the list of all services besides its own, to name the
    // master and the members.
    static PlistValue serviceItem(const net::Snapshot& snapshot, const net::ResolverConfig& resolver,
                                  const Service& service, const std::vector<Service>& services) {
        const net::Link& link = *service.link;
        const net::LinkDevice& device = service.device;
        const std::string& type = service.type;
        PlistValue item = PlistValue::dictionary();
        // The title is shown at every level, so it names the kind, never the interface: a name may carry a
        // person's or a company's name or the hardware address. The name itself is a property from basic up.
        item.set(rg::keys::kName, PlistValue::string(service.title));
        item.set("type", PlistValue::string(type));
        item.set("interface", PlistValue::string(link.name));

        // An address counts as assigned when it reaches beyond the link itself.
        std::vector<std::string> assigned;
        for (const net::Address& address : link.addresses)
            if (address.scope == "global" || address.scope == "site") assigned.push_back(address.address);
        // A link with only link-local addresses says "no" here, while its "ipv6" unit still lists
        // them, because familyUnit() takes every scope.
        item.set("ip_assigned", PlistValue::string(assigned.empty() ? "no" : "yes"));
        if (!assigned.empty()) item.set("ip_address", strings(assigned));
        if (PlistValue v4 = familyUnit(snapshot, link, net::Family::IPv4)) item.set("ipv4", v4);
        if (PlistValue v6 = familyUnit(snapshot, link, net::Family::IPv6)) item.set("ipv6", v6);
        // The resolver configuration is read once for the machine, so each link with an assigned
        // address repeats the same servers. Loopback is excluded by type, since an assigned
        // address alone would let it in.
        if (!assigned.empty() && type != "Loopback" && (!resolver.servers.empty() || !resolver.searchDomains.empty())) {
            PlistValue dns = PlistValue::dictionary();
            if (!resolver.servers.empty()) dns.set("server_addresses", strings(resolver.servers));
            if (!resolver.searchDomains.empty()) dns.set("search_domains", strings(resolver.searchDomains));
            item.set("dns", dns);
        }

        // Loopback reports an all-zero address, which identifies nothing.
        if (!link.hardwareAddress.empty() && !isZeroAddress(link.hardwareAddress))
            item.set("hardware_address", PlistValue::string(link.hardwareAddress));
        if (link.mtu > 0) item.set("mtu", PlistValue::integer(link.mtu));
        if (!link.operState.empty()) item.set("link_state", PlistValue::string(operStateKey(link.operState)));
        if (device.speedMbps) {
            const std::int64_t mbps = *device.speedMbps;
            // Only whole gigabits change unit: 1000 gives "1 Gbit/s", but 2500 leaves a remainder
            // of 500 and stays "2500 Mbit/s".
            item.set("link_speed",
                     PlistValue::string(mbps >= 1000 && mbps % 1000 == 0 ? std::to_string(mbps / 1000) + " Gbit/s"
                                                                         : std::to_string(mbps) + " Mbit/s"));
        }
        if (!device.duplex.empty()) item.set("duplex", PlistValue::string("duplex_" + device.duplex));
        if (!link.kind.empty()) item.set("link_kind", PlistValue::string(link.kind));
        // The master and the members by name from basic up, and by title at mini.
        if (link.masterIndex > 0)
            if (const net::Link* master = snapshot.link(link.masterIndex)) {
                // Reached only if the snapshot knows the master; an index that it cannot resolve
                // adds neither name nor title.
                item.set("master_interface", PlistValue::string(master->name));
                if (std::string title = titleOf(services, master->index); !title.empty())
                    item.set("master_service", PlistValue::string(title));
            }

        PlistValue members = PlistValue::array();  // the ports of a bridge, the slaves of a bond
        PlistValue memberTitles = PlistValue::array();
        // Membership is stored on the member alone, so a master finds its ports by going through
        // all services. Both lists grow together in index order, and the n-th title belongs to the
        // n-th name.
        for (const Service& other : services)
            if (other.link->masterIndex == link.index) {
                members.append(PlistValue::string(other.link->name));
                memberTitles.append(PlistValue::string(other.title));
            }
        if (!members.empty()) item.set("member_interfaces", members);
        if (!memberTitles.empty()) item.set("member_services", memberTitles);

        // Null when the snapshot has no driver record for this name, hence the test before each
        // use.
        const net::DriverInfo* driver = snapshot.driver(link.name);
        std::string driverName = device.driver;
        // The device facts come first; the driver record only fills a gap.
        if (driverName.empty() && driver) driverName = driver->driver;
        if (!driverName.empty()) item.set("driver", PlistValue::string(driverName));
        // The version is given only when its record names the driver being reported, so that one
        // driver's version never stands beside another's name.
        if (driver && !driver->version.empty() && (driver->driver == driverName || driverName.empty()))
            item.set("driver_version", PlistValue::string(driver->version));
        if (driver && !driver->firmwareVersion.empty())
            item.set("firmware_version", PlistValue::string(driver->firmwareVersion));
        // The location depends on the bus being known, as an address without its bus would be hard
        // to read.
        if (!device.bus.empty()) {
            item.set("bus", PlistValue::string(busKey(device.bus)));
            if (!device.busAddress.empty())
                item.set("bus_location", PlistValue::string(device.busAddress));
        }
        if (!device.vendorName.empty()) item.set("device_vendor", PlistValue::string(device.vendorName));
        if (!device.deviceName.empty()) item.set("device_name", PlistValue::string(device.deviceName));
        return item;
    }
};

}  // namespace

RG_REPORTER_CLASS(NetworkReporter)

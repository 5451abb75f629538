// The network service: links, addresses and default routes from rtnetlink,
// wireless facts from nl80211, and driver facts from the ethtool ioctl.
// A snapshot comes from a backend: the live one asks this machine's kernel;
// the replay one reads a recorded dump (a property list) beside a captured
// tree, and without a dump falls back to the tree's /sys/class/net.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PathContext.h>
#include <RGSupport/PlistValue.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rg::net {

enum class Family { IPv4, IPv6 };

struct Address {
    Family family = Family::IPv4;
    std::string address;  // numeric text, without the prefix
    int prefixLength = 0;
    std::string scope;               // "global", "site", "link", "host", "nowhere"
    std::vector<std::string> flags;  // "permanent", "temporary", "tentative", "deprecated", ...
    bool dynamic = false;            // a finite valid lifetime (DHCP, SLAAC)
};

struct Link {
    int index = 0;
    std::string name;
    unsigned hardwareType = 0;  // ARPHRD_*
    std::string kind;           // IFLA_INFO_KIND: "bridge", "veth", "tun", "wireguard", ...
    unsigned flags = 0;         // IFF_*
    std::string operState;      // "up", "down", "unknown", "dormant", "lowerlayerdown", ...
    unsigned mtu = 0;
    std::string hardwareAddress;  // "aa:bb:cc:dd:ee:ff"; empty when the link has none
    int masterIndex = 0;          // 0: no master
    std::string alias;
    std::vector<Address> addresses;
};

struct DefaultRoute {
    Family family = Family::IPv4;
    std::string gateway;  // empty for a route without a gateway (a point-to-point link)
    int linkIndex = 0;
    int metric = 0;
};

// A wireless device (wiphy) and what it supports.
struct Wiphy {
    int index = -1;
    std::string name;                // "phy0"
    std::vector<std::string> bands;  // "2.4 GHz", "5 GHz", "6 GHz", "60 GHz", "900 MHz"
    bool ht = false, vht = false, he = false, eht = false;
};

// A wireless network interface and its association.
struct WirelessInterface {
    int linkIndex = 0;
    std::string name;
    int wiphy = -1;
    std::string mode;        // "station", "ap", "monitor", ...
    std::string ssid;        // displayable text (bytes outside UTF-8 escaped as \xNN)
    std::string bssid;       // the associated access point
    unsigned frequency = 0;  // MHz; 0 when not associated
};

struct DriverInfo {
    std::string linkName;
    std::string driver, version, firmwareVersion, busInfo;
};

struct RG_EXPORT Snapshot {
    std::vector<Link> links;
    std::vector<DefaultRoute> defaultRoutes;
    std::vector<Wiphy> wiphys;
    std::vector<WirelessInterface> wireless;
    std::vector<DriverInfo> drivers;
    std::string regulatoryDomain;  // "DE", "00" (world), empty when unknown

    const Link* link(int index) const;
    const Link* link(std::string_view name) const;
    const Wiphy* wiphy(int index) const;
    const WirelessInterface* wirelessInterface(std::string_view name) const;
    const DriverInfo* driver(std::string_view linkName) const;
};

class RG_EXPORT Backend {
public:
    virtual ~Backend() = default;
    virtual Snapshot snapshot() = 0;
};

// Asks this machine's kernel. Facts that need a privilege the process lacks,
// or a kernel without nl80211, are left out.
RG_EXPORT std::unique_ptr<Backend> makeLiveBackend();
// Reads <root>/.rigscan/netlink.plist; without it, links from the tree's
// /sys/class/net (no addresses or routes).
RG_EXPORT std::unique_ptr<Backend> makeReplayBackend(const PathContext& machine);
// The live backend for the host root, else the replay backend.
RG_EXPORT std::unique_ptr<Backend> makeBackend(const PathContext& machine);

// Applies nl80211 replies (whole netlink messages back to back, as the
// kernel sends them: wiphy, interface and scan dumps, the regulatory reply)
// to a snapshot; what the live backend does with each reply. Malformed
// messages and attributes are skipped.
RG_EXPORT void readNl80211Messages(std::string_view messages, Snapshot& snapshot);

// The machine path of the recorded dump inside a captured tree.
inline constexpr std::string_view kDumpPath = "/.rigscan/netlink.plist";

// The dump form of a snapshot, and back. Reading checks every field: a
// malformed entry is logged and skipped, never trusted.
RG_EXPORT PlistValue snapshotToPlist(const Snapshot& snapshot);
RG_EXPORT Snapshot snapshotFromPlist(const PlistValue& dump);

// What /sys/class/net/<name> tells of a link's device: the kernel's device
// type, the driver, the bus and bus address of the parent device with its
// names from pci.ids or usb.ids, and the negotiated speed and duplex.
struct LinkDevice {
    std::string devType;     // uevent DEVTYPE: "wlan", "wwan", "bridge", "vlan", ...
    bool wireless = false;   // a wireless/ or phy80211 entry
    std::string driver;      // the parent device's driver
    std::string bus;         // "pci", "usb", "platform", ...; empty for a virtual link
    std::string busAddress;  // "0000:03:00.0", "1-1.2:1.0", ...
    std::string vendorName, deviceName;
    std::optional<std::int64_t> speedMbps;  // absent when unknown (-1) or unreadable
    std::string duplex;                     // "full", "half"
};
RG_EXPORT LinkDevice linkDevice(const PathContext& machine, std::string_view linkName);

// The resolver configuration: name servers and search domains of
// /etc/resolv.conf; behind the local stub of systemd-resolved (127.0.0.53),
// the servers it forwards to, from /run/systemd/resolve/resolv.conf.
struct ResolverConfig {
    std::vector<std::string> servers;
    std::vector<std::string> searchDomains;
};
RG_EXPORT ResolverConfig parseResolvConf(std::string_view text);
RG_EXPORT ResolverConfig readResolver(const PathContext& machine);

// True for an interface name made from the hardware address ("enx" or
// "wlx" and twelve hex digits, the naming policy for USB adapters): such a
// name identifies the machine like the address itself.
RG_EXPORT bool nameCarriesHardwareAddress(std::string_view name);

// Wireless helpers.
RG_EXPORT std::optional<int> channelForFrequency(unsigned megahertz);
RG_EXPORT std::string bandForFrequency(unsigned megahertz);  // "2.4 GHz", "5 GHz", ...; empty when unknown
// "802.11 a/b/g/n/ac/ax" from a wiphy's bands and capabilities.
RG_EXPORT std::string standardsText(const Wiphy& wiphy);

}  // namespace rg::net

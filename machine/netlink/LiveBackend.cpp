// The live network backend: rtnetlink through libnl-route for links,
// addresses and default routes; nl80211 through libnl-genl for wireless
// devices, interfaces, the associated access point and the regulatory
// domain; the ethtool ioctl for driver and firmware versions. Every request
// has a receive timeout, so a silent kernel cannot hang a report.
#include <RGSupport/Log.h>
#include <RGSupport/NetworkInfo.h>

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <netlink/addr.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/route/rtnl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>
#include <string>

namespace rg::net {

namespace {

struct SocketDeleter {
    void operator()(nl_sock* socket) const { nl_socket_free(socket); }
};
struct CacheDeleter {
    void operator()(nl_cache* cache) const { nl_cache_free(cache); }
};
using Socket = std::unique_ptr<nl_sock, SocketDeleter>;
using Cache = std::unique_ptr<nl_cache, CacheDeleter>;

void setTimeout(nl_sock* socket) {
    timeval timeout{2, 0};
    setsockopt(nl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

std::string hexBytes(const unsigned char* bytes, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        if (i) text += ':';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

std::string numericAddress(nl_addr* address) {
    if (!address) return {};
    const int family = nl_addr_get_family(address);
    const unsigned length = nl_addr_get_len(address);
    if ((family == AF_INET && length != 4) || (family == AF_INET6 && length != 16)) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(family, nl_addr_get_binary_addr(address), text, sizeof text)) return {};
    return text;
}

std::string scopeName(int scope) {
    switch (scope) {
        case RT_SCOPE_UNIVERSE: return "global";
        case RT_SCOPE_SITE: return "site";
        case RT_SCOPE_LINK: return "link";
        case RT_SCOPE_HOST: return "host";
        case RT_SCOPE_NOWHERE: return "nowhere";
        default: return std::to_string(scope);
    }
}

std::string operStateName(std::uint8_t state) {
    switch (state) {
        case IF_OPER_NOTPRESENT: return "notpresent";
        case IF_OPER_DOWN: return "down";
        case IF_OPER_LOWERLAYERDOWN: return "lowerlayerdown";
        case IF_OPER_TESTING: return "testing";
        case IF_OPER_DORMANT: return "dormant";
        case IF_OPER_UP: return "up";
        default: return "unknown";
    }
}

std::vector<std::string> splitFlags(const char* text) {
    std::vector<std::string> flags;
    std::string current;
    for (const char* c = text; c && *c; ++c) {
        if (*c == ',') {
            if (!current.empty()) flags.push_back(std::move(current));
            current.clear();
        } else {
            current += *c;
        }
    }
    if (!current.empty()) flags.push_back(std::move(current));
    return flags;
}

void readRoute(Snapshot& snapshot) {
    Socket socket(nl_socket_alloc());
    if (!socket) return;
    setTimeout(socket.get());
    if (int error = nl_connect(socket.get(), NETLINK_ROUTE); error < 0) {
        logFormat("Network: cannot open rtnetlink: %@", {nl_geterror(error)});
        return;
    }
    nl_cache* raw = nullptr;
    if (int error = rtnl_link_alloc_cache(socket.get(), AF_UNSPEC, &raw); error < 0) {
        logFormat("Network: cannot read the links: %@", {nl_geterror(error)});
        return;
    }
    Cache links(raw);
    for (nl_object* object = nl_cache_get_first(links.get()); object; object = nl_cache_get_next(object)) {
        auto* entry = reinterpret_cast<rtnl_link*>(object);
        Link link;
        link.index = rtnl_link_get_ifindex(entry);
        if (const char* name = rtnl_link_get_name(entry)) link.name = name;
        if (link.index <= 0 || link.name.empty()) continue;
        link.hardwareType = rtnl_link_get_arptype(entry);
        if (const char* kind = rtnl_link_get_type(entry)) link.kind = kind;
        link.flags = rtnl_link_get_flags(entry);
        link.operState = operStateName(rtnl_link_get_operstate(entry));
        link.mtu = rtnl_link_get_mtu(entry);
        if (nl_addr* address = rtnl_link_get_addr(entry); address && nl_addr_get_len(address) > 0)
            link.hardwareAddress =
                hexBytes(static_cast<const unsigned char*>(nl_addr_get_binary_addr(address)), nl_addr_get_len(address));
        link.masterIndex = rtnl_link_get_master(entry);
        if (const char* alias = rtnl_link_get_ifalias(entry)) link.alias = alias;
        snapshot.links.push_back(std::move(link));
    }

    raw = nullptr;
    if (int error = rtnl_addr_alloc_cache(socket.get(), &raw); error < 0) {
        logFormat("Network: cannot read the addresses: %@", {nl_geterror(error)});
    } else {
        Cache addresses(raw);
        std::map<int, Link*> byIndex;
        for (Link& link : snapshot.links) byIndex[link.index] = &link;
        for (nl_object* object = nl_cache_get_first(addresses.get()); object; object = nl_cache_get_next(object)) {
            auto* entry = reinterpret_cast<rtnl_addr*>(object);
            auto owner = byIndex.find(rtnl_addr_get_ifindex(entry));
            if (owner == byIndex.end()) continue;
            Address address;
            const int family = rtnl_addr_get_family(entry);
            if (family != AF_INET && family != AF_INET6) continue;
            address.family = family == AF_INET6 ? Family::IPv6 : Family::IPv4;
            address.address = numericAddress(rtnl_addr_get_local(entry));
            if (address.address.empty()) continue;
            address.prefixLength = rtnl_addr_get_prefixlen(entry);
            address.scope = scopeName(rtnl_addr_get_scope(entry));
            char flags[256] = {};
            address.flags = splitFlags(rtnl_addr_flags2str(rtnl_addr_get_flags(entry), flags, sizeof flags));
            address.dynamic = rtnl_addr_get_valid_lifetime(entry) != 0xFFFFFFFFu;
            owner->second->addresses.push_back(std::move(address));
        }
    }

    raw = nullptr;
    if (int error = rtnl_route_alloc_cache(socket.get(), AF_UNSPEC, 0, &raw); error < 0) {
        logFormat("Network: cannot read the routes: %@", {nl_geterror(error)});
        return;
    }
    Cache routes(raw);
    for (nl_object* object = nl_cache_get_first(routes.get()); object; object = nl_cache_get_next(object)) {
        auto* route = reinterpret_cast<rtnl_route*>(object);
        if (rtnl_route_get_table(route) != RT_TABLE_MAIN || rtnl_route_get_type(route) != RTN_UNICAST) continue;
        nl_addr* destination = rtnl_route_get_dst(route);
        if (destination && nl_addr_get_prefixlen(destination) != 0) continue;
        const int family = rtnl_route_get_family(route);
        if (family != AF_INET && family != AF_INET6) continue;
        for (int i = 0; i < rtnl_route_get_nnexthops(route); ++i) {
            rtnl_nexthop* hop = rtnl_route_nexthop_n(route, i);
            if (!hop) continue;
            DefaultRoute entry;
            entry.family = family == AF_INET6 ? Family::IPv6 : Family::IPv4;
            entry.gateway = numericAddress(rtnl_route_nh_get_gateway(hop));
            entry.linkIndex = rtnl_route_nh_get_ifindex(hop);
            entry.metric = static_cast<int>(rtnl_route_get_priority(route) & 0x7FFFFFFF);
            snapshot.defaultRoutes.push_back(std::move(entry));
        }
    }
}

// --- nl80211 ------------------------------------------------------------------

std::string attributeText(nlattr* attribute) {
    if (!attribute) return {};
    const char* data = static_cast<const char*>(nla_data(attribute));
    return std::string(data, strnlen(data, static_cast<std::size_t>(nla_len(attribute))));
}

// A u32 attribute, checked for its size: a short one is not read past its end.
std::optional<std::uint32_t> u32(nlattr* attribute) {
    if (!attribute || nla_len(attribute) < 4) return std::nullopt;
    std::uint32_t value;
    std::memcpy(&value, nla_data(attribute), sizeof value);
    return value;
}

// An SSID as text: valid UTF-8 stays; other bytes and controls become \xNN.
std::string displayableSsid(const unsigned char* bytes, std::size_t length) {
    std::string text;
    std::size_t i = 0;
    auto escape = [&text](unsigned char byte) {
        static const char kDigits[] = "0123456789abcdef";
        text += "\\x";
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    };
    while (i < length) {
        const unsigned char c = bytes[i];
        std::size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
        bool valid = extra < 4 && i + extra < length && !(c >= 0x80 && c < 0xC2) && c < 0xF5;
        for (std::size_t k = 1; valid && k <= extra; ++k) valid = (bytes[i + k] & 0xC0) == 0x80;
        if (!valid || c < 0x20 || c == 0x7F || c == '\\') {
            if (c == '\\' && valid)
                text += "\\\\";
            else
                escape(c);
            ++i;
            continue;
        }
        text.append(reinterpret_cast<const char*>(bytes + i), extra + 1);
        i += extra + 1;
    }
    return text;
}

std::string bandName(int band) {
    switch (band) {
        case NL80211_BAND_2GHZ: return "2.4 GHz";
        case NL80211_BAND_5GHZ: return "5 GHz";
        case NL80211_BAND_60GHZ: return "60 GHz";
        case NL80211_BAND_6GHZ: return "6 GHz";
        case NL80211_BAND_S1GHZ: return "900 MHz";
        default: return {};
    }
}

std::string interfaceMode(std::uint32_t type) {
    switch (type) {
        case NL80211_IFTYPE_ADHOC: return "ibss";
        case NL80211_IFTYPE_STATION: return "station";
        case NL80211_IFTYPE_AP: return "ap";
        case NL80211_IFTYPE_AP_VLAN: return "ap_vlan";
        case NL80211_IFTYPE_WDS: return "wds";
        case NL80211_IFTYPE_MONITOR: return "monitor";
        case NL80211_IFTYPE_MESH_POINT: return "mesh";
        case NL80211_IFTYPE_P2P_CLIENT: return "p2p_client";
        case NL80211_IFTYPE_P2P_GO: return "p2p_go";
        case NL80211_IFTYPE_P2P_DEVICE: return "p2p_device";
        default: return "other";
    }
}

class Nl80211 {
public:
    bool open() {
        socket_.reset(nl_socket_alloc());
        if (!socket_) return false;
        setTimeout(socket_.get());
        if (genl_connect(socket_.get()) < 0) return false;
        nl_socket_disable_auto_ack(socket_.get());
        family_ = genl_ctrl_resolve(socket_.get(), "nl80211");
        return family_ >= 0;
    }

    // Sends one request and hands each reply's attributes to the handler.
    using Handler = std::function<void(std::uint8_t command, nlattr** attributes)>;
    bool request(std::uint8_t command, int flags, const std::function<void(nl_msg*)>& fill, const Handler& handler) {
        std::unique_ptr<nl_msg, void (*)(nl_msg*)> message(nlmsg_alloc(), nlmsg_free);
        if (!message) return false;
        if (!genlmsg_put(message.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family_, 0, flags, command, 0)) return false;
        if (fill) fill(message.get());
        Context context{&handler};
        std::unique_ptr<nl_cb, void (*)(nl_cb*)> callbacks(nl_cb_alloc(NL_CB_DEFAULT), nl_cb_put);
        if (!callbacks) return false;
        nl_cb_set(callbacks.get(), NL_CB_VALID, NL_CB_CUSTOM, &Nl80211::onMessage, &context);
        if (nl_send_auto(socket_.get(), message.get()) < 0) return false;
        const int error = nl_recvmsgs(socket_.get(), callbacks.get());
        return error >= 0;
    }

private:
    struct Context {
        const Handler* handler;
    };
    static int onMessage(nl_msg* message, void* argument) {
        auto* context = static_cast<Context*>(argument);
        auto* header = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(message)));
        nlattr* attributes[NL80211_ATTR_MAX + 1] = {};
        if (nla_parse(attributes, NL80211_ATTR_MAX, genlmsg_attrdata(header, 0), genlmsg_attrlen(header, 0), nullptr) <
            0)
            return NL_SKIP;
        (*context->handler)(header->cmd, attributes);
        return NL_OK;
    }

    Socket socket_;
    int family_ = -1;
};

void readWiphy(nlattr** tb, std::map<int, Wiphy>& wiphys) {
    const std::optional<std::uint32_t> number = u32(tb[NL80211_ATTR_WIPHY]);
    if (!number) return;
    const int index = static_cast<int>(*number & 0x7FFFFFFF);
    Wiphy& wiphy = wiphys[index];  // a split dump sends one wiphy in several parts
    wiphy.index = index;
    if (tb[NL80211_ATTR_WIPHY_NAME]) wiphy.name = attributeText(tb[NL80211_ATTR_WIPHY_NAME]).substr(0, 64);
    if (!tb[NL80211_ATTR_WIPHY_BANDS]) return;
    nlattr* band;
    int remaining;
    nla_for_each_nested(band, tb[NL80211_ATTR_WIPHY_BANDS], remaining) {
        const std::string name = bandName(nla_type(band));
        if (!name.empty() && std::find(wiphy.bands.begin(), wiphy.bands.end(), name) == wiphy.bands.end())
            wiphy.bands.push_back(name);
        nlattr* bandAttributes[NL80211_BAND_ATTR_MAX + 1] = {};
        if (nla_parse(bandAttributes, NL80211_BAND_ATTR_MAX, static_cast<nlattr*>(nla_data(band)), nla_len(band),
                      nullptr) < 0)
            continue;
        wiphy.ht |= bandAttributes[NL80211_BAND_ATTR_HT_CAPA] != nullptr;
        wiphy.vht |= bandAttributes[NL80211_BAND_ATTR_VHT_CAPA] != nullptr;
        if (!bandAttributes[NL80211_BAND_ATTR_IFTYPE_DATA]) continue;
        nlattr* data;
        int dataRemaining;
        nla_for_each_nested(data, bandAttributes[NL80211_BAND_ATTR_IFTYPE_DATA], dataRemaining) {
            nlattr* ift[NL80211_BAND_IFTYPE_ATTR_MAX + 1] = {};
            if (nla_parse(ift, NL80211_BAND_IFTYPE_ATTR_MAX, static_cast<nlattr*>(nla_data(data)), nla_len(data),
                          nullptr) < 0)
                continue;
            wiphy.he |= ift[NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY] != nullptr;
            wiphy.eht |= ift[NL80211_BAND_IFTYPE_ATTR_EHT_CAP_PHY] != nullptr;
        }
    }
}

// The SSID element (id 0) of a BSS's information elements.
std::string ssidFromElements(nlattr* elements) {
    if (!elements) return {};
    const auto* bytes = static_cast<const unsigned char*>(nla_data(elements));
    const std::size_t length = static_cast<std::size_t>(nla_len(elements));
    for (std::size_t i = 0; i + 2 <= length;) {
        const std::size_t size = bytes[i + 1];
        if (i + 2 + size > length) break;
        if (bytes[i] == 0) return displayableSsid(bytes + i + 2, size);
        i += 2 + size;
    }
    return {};
}

// Applies nl80211 replies to a snapshot, whatever their order within a
// kind: wiphys (a split dump sends one in several parts), interfaces, the
// BSS entries of scan results, and the regulatory domain.
class Nl80211Reader {
public:
    explicit Nl80211Reader(Snapshot& snapshot) : snapshot_(snapshot) {}

    void message(std::uint8_t command, nlattr** tb) {
        switch (command) {
            case NL80211_CMD_NEW_WIPHY: readWiphy(tb, wiphys_); break;
            case NL80211_CMD_NEW_INTERFACE: interface(tb); break;
            case NL80211_CMD_NEW_SCAN_RESULTS: bss(tb); break;
            case NL80211_CMD_GET_REG:
                if (tb[NL80211_ATTR_REG_ALPHA2] && snapshot_.regulatoryDomain.empty())
                    snapshot_.regulatoryDomain = attributeText(tb[NL80211_ATTR_REG_ALPHA2]).substr(0, 3);
                break;
            default: break;
        }
    }

    void finish() {
        for (auto& [index, wiphy] : wiphys_) snapshot_.wiphys.push_back(std::move(wiphy));
        wiphys_.clear();
    }

private:
    void interface(nlattr** tb) {
        const std::optional<std::uint32_t> index = u32(tb[NL80211_ATTR_IFINDEX]);
        if (!index || *index == 0 || !tb[NL80211_ATTR_IFNAME]) return;  // a wdev without a netdev
        WirelessInterface entry;
        entry.linkIndex = static_cast<int>(*index & 0x7FFFFFFF);
        entry.name = attributeText(tb[NL80211_ATTR_IFNAME]);
        if (entry.name.empty() || entry.name.size() >= IFNAMSIZ) return;
        if (auto wiphy = u32(tb[NL80211_ATTR_WIPHY])) entry.wiphy = static_cast<int>(*wiphy & 0x7FFFFFFF);
        if (auto type = u32(tb[NL80211_ATTR_IFTYPE])) entry.mode = interfaceMode(*type);
        if (nlattr* ssid = tb[NL80211_ATTR_SSID]; ssid && nla_len(ssid) <= 32)
            entry.ssid = displayableSsid(static_cast<const unsigned char*>(nla_data(ssid)),
                                         static_cast<std::size_t>(nla_len(ssid)));
        entry.frequency = u32(tb[NL80211_ATTR_WIPHY_FREQ]).value_or(0);
        for (WirelessInterface& known : snapshot_.wireless)
            if (known.linkIndex == entry.linkIndex) return;
        snapshot_.wireless.push_back(std::move(entry));
    }

    // The BSS that an interface is associated with (or has joined).
    void bss(nlattr** tb) {
        const std::optional<std::uint32_t> index = u32(tb[NL80211_ATTR_IFINDEX]);
        if (!index || !tb[NL80211_ATTR_BSS]) return;
        nlattr* bss[NL80211_BSS_MAX + 1] = {};
        if (nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], nullptr) < 0) return;
        const std::optional<std::uint32_t> status = u32(bss[NL80211_BSS_STATUS]);
        if (!status || (*status != NL80211_BSS_STATUS_ASSOCIATED && *status != NL80211_BSS_STATUS_IBSS_JOINED)) return;
        if (!bss[NL80211_BSS_BSSID] || nla_len(bss[NL80211_BSS_BSSID]) != 6) return;
        for (WirelessInterface& entry : snapshot_.wireless) {
            if (entry.linkIndex != static_cast<int>(*index & 0x7FFFFFFF)) continue;
            entry.bssid = hexBytes(static_cast<const unsigned char*>(nla_data(bss[NL80211_BSS_BSSID])), 6);
            if (entry.frequency == 0) entry.frequency = u32(bss[NL80211_BSS_FREQUENCY]).value_or(0);
            if (entry.ssid.empty()) entry.ssid = ssidFromElements(bss[NL80211_BSS_INFORMATION_ELEMENTS]);
        }
    }

    Snapshot& snapshot_;
    std::map<int, Wiphy> wiphys_;
};

void readWireless(Snapshot& snapshot) {
    Nl80211 nl;
    if (!nl.open()) return;  // no nl80211 in this kernel or namespace: no wireless facts
    Nl80211Reader reader(snapshot);
    auto apply = [&reader](std::uint8_t command, nlattr** tb) { reader.message(command, tb); };
    nl.request(
        NL80211_CMD_GET_WIPHY, NLM_F_DUMP, [](nl_msg* m) { nla_put_flag(m, NL80211_ATTR_SPLIT_WIPHY_DUMP); }, apply);
    nl.request(NL80211_CMD_GET_INTERFACE, NLM_F_DUMP, nullptr, apply);
    std::vector<std::uint32_t> indices;
    for (const WirelessInterface& interface : snapshot.wireless)
        indices.push_back(static_cast<std::uint32_t>(interface.linkIndex));
    for (std::uint32_t index : indices)
        nl.request(
            NL80211_CMD_GET_SCAN, NLM_F_DUMP, [index](nl_msg* m) { nla_put_u32(m, NL80211_ATTR_IFINDEX, index); },
            apply);
    nl.request(NL80211_CMD_GET_REG, 0, nullptr, apply);
    reader.finish();
}

// Driver, version, firmware and bus of each link that answers the ethtool
// driver query (loopback and most virtual links do not, or say little).
void readDrivers(Snapshot& snapshot) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    for (const Link& link : snapshot.links) {
        if (link.name.size() >= IFNAMSIZ) continue;
        ethtool_drvinfo info{};
        info.cmd = ETHTOOL_GDRVINFO;
        ifreq request{};
        std::memcpy(request.ifr_name, link.name.c_str(), link.name.size());
        request.ifr_data = reinterpret_cast<char*>(&info);
        if (::ioctl(fd, SIOCETHTOOL, &request) != 0) continue;
        auto field = [](const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); };
        DriverInfo entry;
        entry.linkName = link.name;
        entry.driver = field(info.driver, sizeof info.driver);
        entry.version = field(info.version, sizeof info.version);
        entry.firmwareVersion = field(info.fw_version, sizeof info.fw_version);
        entry.busInfo = field(info.bus_info, sizeof info.bus_info);
        if (entry.firmwareVersion == "N/A") entry.firmwareVersion.clear();
        if (entry.busInfo == "N/A") entry.busInfo.clear();
        snapshot.drivers.push_back(std::move(entry));
    }
    ::close(fd);
}

// Wireless links that nl80211 does not know (drivers of the older wireless
// extensions), from the kernel's own marks in sysfs.
void addSysfsOnlyWireless(Snapshot& snapshot) {
    const PathContext host;
    for (const Link& link : snapshot.links) {
        if (snapshot.wirelessInterface(link.name)) continue;
        const std::string base = "/sys/class/net/" + link.name;
        if (!host.isDirectory(base + "/wireless") && !host.exists(base + "/phy80211")) continue;
        WirelessInterface interface;
        interface.linkIndex = link.index;
        interface.name = link.name;
        snapshot.wireless.push_back(std::move(interface));
    }
}

class LiveBackend : public Backend {
public:
    Snapshot snapshot() override {
        Snapshot snapshot;
        readRoute(snapshot);
        readWireless(snapshot);
        addSysfsOnlyWireless(snapshot);
        readDrivers(snapshot);
        return snapshot;
    }
};

}  // namespace

std::unique_ptr<Backend> makeLiveBackend() { return std::make_unique<LiveBackend>(); }

void readNl80211Messages(std::string_view bytes, Snapshot& snapshot) {
    if (bytes.size() < NLMSG_HDRLEN) return;
    // An aligned copy: attributes are read as 32-bit words.
    std::vector<std::uint32_t> buffer((bytes.size() + 3) / 4);
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    const auto* data = reinterpret_cast<const unsigned char*>(buffer.data());
    Nl80211Reader reader(snapshot);
    std::size_t offset = 0;
    while (bytes.size() - offset >= NLMSG_HDRLEN) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > bytes.size() - offset) {
            logFormat("Network: a truncated nl80211 message at byte %@", {std::to_string(offset)});
            break;
        }
        if (header.nlmsg_type >= NLMSG_MIN_TYPE && header.nlmsg_len >= NLMSG_HDRLEN + GENL_HDRLEN) {
            const auto* genl = reinterpret_cast<const genlmsghdr*>(data + offset + NLMSG_HDRLEN);
            auto* first =
                reinterpret_cast<nlattr*>(const_cast<unsigned char*>(data + offset + NLMSG_HDRLEN + GENL_HDRLEN));
            nlattr* attributes[NL80211_ATTR_MAX + 1] = {};
            const int length = static_cast<int>(header.nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN);
            if (nla_parse(attributes, NL80211_ATTR_MAX, first, length, nullptr) >= 0)
                reader.message(genl->cmd, attributes);
        }
        offset += NLMSG_ALIGN(header.nlmsg_len);
        if (offset > bytes.size()) break;
    }
    reader.finish();
}

}  // namespace rg::net

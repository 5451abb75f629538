// The wireless reporter: one item whose "rgzephlo_zephlo_interfaces" holds a
// unit per wireless network interface: the card and its driver and firmware,
// the 802.11 standards and bands of its device, the associated network with
// channel and band, and the regulatory domain. The item is there even on a
// machine without wireless interfaces, with an empty list.
#include <RGSupport/NetworkInfo.h>
#include <RGSupport/PathContext.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>

#include "../Shared/ServiceTitles.h"

#include <net/if.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using rg::PlistValue;
namespace net = rg::net;

// Builds the string-table key for an interface mode. Only the listed modes are put into the key,
// so a mode the tables may not know cannot yield a key without a text: "ap" gives
// "rgzephlo_mode_ap", "wds" gives "rgzephlo_mode_other". An empty mode would also give the latter,
// so unit() leaves it out beforehand.
std::string modeKey(const std::string& mode) {
    for (std::string_view known : {"station", "ap", "ibss", "monitor", "mesh", "p2p_client", "p2p_go", "p2p_device"})
        if (mode == known) return "rgzephlo_mode_" + mode;
    return "rgzephlo_mode_other";
}

class WirelessReporter : public rg::RGReporter {
public:
    // The base call's result is dropped and the item list is extended in place at the end, so this
    // relies on copies of a PlistValue sharing their contents.
    PlistValue updateDictionary(PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        const rg::PathContext& machine = rg::PathContext::system();
        // Must outlive the list below, which holds pointers into snapshot.wireless.
        const net::Snapshot snapshot = net::makeBackend(machine)->snapshot();

        // In the kernel's index order, as the network report counts its Wi-Fi services.
        std::vector<std::pair<int, const net::WirelessInterface*>> interfaces;
        for (const net::WirelessInterface& interface : snapshot.wireless) {
            // An interface without a positive index of its own takes that of the link with its
            // name. If there is no such link it keeps the value it has and sorts ahead of the
            // others.
            int index = interface.linkIndex;
            if (const net::Link* link = snapshot.link(interface.name); index <= 0 && link) index = link->index;
            interfaces.emplace_back(index, &interface);
        }
        // The name settles equal indexes, so that the numbering doesn't depend on the snapshot's
        // order: (3, "wlan1"), (0, "wlanb"), (0, "wlana") become wlana, wlanb, wlan1.
        std::sort(interfaces.begin(), interfaces.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : a.second->name < b.second->name;
        });

        PlistValue units = PlistValue::array();
        // The title's number is worked out before the unit is appended, hence the + 1. Numbers
        // have no gaps: interfaces with indexes 3 and 7 become "Wi-Fi 1" and "Wi-Fi 2".
        for (const auto& [index, interface] : interfaces)
            units.append(unit(machine, snapshot, *interface, rg::titles::numbered("Wi-Fi", units.size() + 1)));
        PlistValue item = PlistValue::dictionary();
        item.set(rg::keys::kName, PlistValue::string("rgzephlo_information"));
        item.set("rgzephlo_zephlo_interfaces", units);
        dictionary.get(rg::keys::kItems).append(item);
        return dictionary;
    }

    // "Wi-Fi 1" in the reader's language; every other key as the tables have it.
    std::string localizedStringForKey(std::string_view key) override {
        // Only the kind goes through the table: "Wi-Fi 2" is looked up as "Wi-Fi" and the 2 is put
        // back after it, so the tables need no entry per number.
        auto localize = [this](std::string_view kind) { return rg::RGReporter::localizedStringForKey(kind); };
        if (std::optional<std::string> title = rg::titles::localizedNumbered(key, localize)) return *title;
        return rg::RGReporter::localizedStringForKey(key);
    }

private:
    static PlistValue unit(const rg::PathContext& machine, const net::Snapshot& snapshot,
                           const net::WirelessInterface& interface, const std::string& title) {
        const net::LinkDevice device = net::linkDevice(machine, interface.name);
        const net::DriverInfo* driver = snapshot.driver(interface.name);
        // The index is tried first, then the name. The link may still be null after both, so each
        // use below checks it.
        const net::Link* link = interface.linkIndex > 0 ? snapshot.link(interface.linkIndex) : nullptr;
        if (!link) link = snapshot.link(interface.name);
        PlistValue unit = PlistValue::dictionary();
        // The title is shown at every level, so it names the kind and number, never the interface.
        unit.set(rg::keys::kName, PlistValue::string(title));
        unit.set("rgzephlo_interface_name", PlistValue::string(interface.name));

        // The device's own driver name wins; the snapshot's stands in only when that is empty. The
        // card type in turn falls back to the driver name, and a value still empty leaves its key
        // out.
        std::string driverName = device.driver.empty() && driver ? driver->driver : device.driver;
        std::string cardType = device.deviceName.empty() ? driverName : device.deviceName;
        if (!cardType.empty()) unit.set("rgzephlo_wireless_card_type", PlistValue::string(cardType));
        if (!device.vendorName.empty()) unit.set("rgzephlo_wireless_vendor", PlistValue::string(device.vendorName));
        if (!driverName.empty()) unit.set("rgzephlo_wireless_driver", PlistValue::string(driverName));
        if (driver && !driver->firmwareVersion.empty())
            unit.set("rgzephlo_wireless_firmware_version",
                     PlistValue::string(driver->firmwareVersion));
        if (!device.bus.empty() && !device.busAddress.empty())
            unit.set("rgzephlo_wireless_bus_location", PlistValue::string(device.busAddress));
        if (link && !link->hardwareAddress.empty())
            unit.set("rgzephlo_wireless_mac_address", PlistValue::string(link->hardwareAddress));

        if (const net::Wiphy* wiphy = snapshot.wiphy(interface.wiphy)) {
            if (std::string standards = net::standardsText(*wiphy); !standards.empty())
                unit.set("rgzephlo_supported_phy_modes", PlistValue::string(standards));
            if (!wiphy->bands.empty()) {
                PlistValue bands = PlistValue::array();
                for (const std::string& band : wiphy->bands) bands.append(PlistValue::string(band));
                unit.set("rgzephlo_supported_bands", bands);
            }
        }
        if (!interface.mode.empty()) unit.set("rgzephlo_mode", PlistValue::string(modeKey(interface.mode)));

        const bool up = link && (link->flags & IFF_UP);
        // A BSSID is enough by itself; a network name counts only together with a frequency. A
        // name with frequency 0 and no BSSID is thus not associated.
        const bool associated = !interface.bssid.empty() || (!interface.ssid.empty() && interface.frequency > 0);
        // Association is tested first, so it outweighs a link that is down. "Off" needs a link
        // known to be down; with no link found the status is "not associated".
        const char* status = associated    ? "rgzephlo_status_connected"
                             : link && !up ? "rgzephlo_status_off"
                                           : "rgzephlo_status_not_associated";
        unit.set("rgzephlo_status", PlistValue::string(status));
        if (!interface.ssid.empty()) unit.set("rgzephlo_network_name", PlistValue::string(interface.ssid));
        if (!interface.bssid.empty()) unit.set("rgzephlo_bssid", PlistValue::string(interface.bssid));
        if (interface.frequency > 0) {
            // The band is added in brackets only when there is one: channel 6 gives "6 (band)", or
            // plain "6". A frequency without a channel is still reported in MHz below.
            const std::string band = net::bandForFrequency(interface.frequency);
            if (std::optional<int> channel = net::channelForFrequency(interface.frequency))
                unit.set("rgzephlo_channel",
                         PlistValue::string(band.empty() ? std::to_string(*channel)
                                                         : std::to_string(*channel) + " (" + band + ")"));
            unit.set("rgzephlo_frequency", PlistValue::string(std::to_string(interface.frequency) + " MHz"));
        }
        // The domain belongs to the whole snapshot, so each unit shows the same one.
        if (!snapshot.regulatoryDomain.empty())
            unit.set("rgzephlo_country_code", PlistValue::string(snapshot.regulatoryDomain));
        return unit;
    }
};

}  // namespace

RG_REPORTER_CLASS(WirelessReporter)

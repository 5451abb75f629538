// A mini report is meant to be pasted in public: every reporter is listed at
// mini (but those of the long software lists, at full only), and nothing
// that identifies the machine, its owner or its network survives that level,
// neither in the definitions nor in this machine's report.
#include "ReporterRun.h"

#include <RGSupport/PlistCodec.h>

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Words of a property identifier that mark it as identifying.
const std::set<std::string> kIdentifyingWords = {
    "serial", "uuid",  "guid", "mac",  "ip",       "ipv4",     "ipv6",  "address", "addresses", "bssid", "ssid",
    "host",   "hostname", "user", "username", "login", "wwn", "imei", "imsi", "iccid", "eui64", "router", "routers",
    "gateway", "dns", "nameservers", "domains",
};

// Identifiers with such a word that hold no identifying value.
const std::set<std::string> kNotIdentifying = {
    "ip_assigned",                  // yes or no
    "incoming_serial_ports_title",  // a list of ports, whose addresses are hidden on their own
};

// Data types that are listed at full only.
const std::set<std::string> kFullOnlyDataTypes = {"RGPackagesDataType", "RGKernelModulesDataType"};

bool looksIdentifying(const std::string& id) {
    if (kNotIdentifying.count(id) != 0) return false;
    std::istringstream words(id);
    std::string word;
    while (std::getline(words, word, '_'))
        if (kIdentifyingWords.count(word) != 0) return true;
    return false;
}

std::vector<fs::path> builtPackages() {
    std::vector<fs::path> packages;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(rgtest::builtReportersFolder(), ec))
        if (entry.path().extension() == ".rgreporter") packages.push_back(entry.path());
    std::sort(packages.begin(), packages.end());
    return packages;
}

TEST(ReporterPrivacy, EveryReporterIsListedAtMiniAndHidesIdentifiersThere) {
    const std::vector<fs::path> packages = builtPackages();
    ASSERT_FALSE(packages.empty()) << rgtest::builtReportersFolder();
    for (const fs::path& package : packages) {
        SCOPED_TRACE(package.filename().string());
        const rg::PlistValue manifest = rg::readPlistDictionary((package / "manifest.plist").string());
        ASSERT_TRUE(manifest.isDictionary());
        ASSERT_TRUE(manifest.contains("RGDetailLevel"));
        // Long lists of what a machine runs are listed at full only.
        const bool fullOnly = kFullOnlyDataTypes.count(std::string(manifest.get("RGDataType").stringValue())) != 0;
        EXPECT_EQ(manifest.get("RGDetailLevel").intValue(), fullOnly ? 1 : -1);

        const rg::PlistValue definitions =
            rg::readPlistDictionary((package / "Resources" / "RGProperties.plist").string());
        ASSERT_TRUE(definitions.isDictionary()) << "missing or malformed RGProperties.plist";
        for (const rg::PlistDictEntry& entry : definitions.entries()) {
            if (!looksIdentifying(entry.key)) continue;
            const rg::PlistValue* level = entry.value.find("_detailLevel");
            EXPECT_TRUE(level != nullptr && level->intValue() >= 0)
                << entry.key << " is shown in a mini report";
        }
    }
}

// Facts that say what a machine is made of and never who or where it is:
// model names, sizes, speeds and versions. Every other property declares the
// lowest level that shows it, so that a new identifier is never shown at mini
// just because nobody thought about it.
const std::set<std::string> kSafeWithoutLevel = {
    // model names
    "machine_model", "machine_name", "cpu_type", "rgpci_model", "rgpci_device_name", "rgpci_vendor_name",
    "rgmodem_model", "rgdisplays_monitor_name",
    // sizes
    "size", "free_space", "physical_memory", "memory_total", "dimm_size", "rgdisplays_vram",
    // speeds
    "speed", "link_speed", "current_processor_speed", "dimm_speed", "connected_speed",
    // versions
    "kernel_release", "os_version", "boot_rom_version", "firmware_version", "firmware_revision", "driver_version",
    "usb_version",
};

// The definitions of every built reporter and of the library's own package
// (which every record's definitions start from).
TEST(ReporterPrivacy, EveryPropertyDeclaresItsLevelUnlessKnownSafe) {
    std::vector<fs::path> files = {fs::path(RG_BUILD_DIR) / "share" / "rgsupport" / "Resources" / "RGProperties.plist"};
    for (const fs::path& package : builtPackages()) files.push_back(package / "Resources" / "RGProperties.plist");
    ASSERT_GT(files.size(), 1u);
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.parent_path().parent_path().filename().string());
        const rg::PlistValue definitions = rg::readPlistDictionary(file.string());
        ASSERT_TRUE(definitions.isDictionary()) << "missing or malformed " << file;
        std::vector<std::string> undeclared;
        for (const rg::PlistDictEntry& entry : definitions.entries())
            if (!entry.key.starts_with('_') && !entry.value.contains("_detailLevel") &&
                kSafeWithoutLevel.count(entry.key) == 0)
                undeclared.push_back(entry.key);
        std::sort(undeclared.begin(), undeclared.end());
        EXPECT_EQ(undeclared, std::vector<std::string>{})
            << "give each a \"_detailLevel\": 0 (hidden at mini) for what identifies the machine, a person or a "
               "network, else -1";
    }
}

// What identifies this machine: its host and user names, hardware and
// network addresses, and the firmware's serials and UUID where readable.
std::vector<std::string> thisMachinesIdentifiers() {
    std::vector<std::string> ids;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && *host) ids.emplace_back(host);
    if (const passwd* pw = getpwuid(getuid())) ids.emplace_back(pw->pw_name);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
        std::string mac;
        std::ifstream(entry.path() / "address") >> mac;
        if (mac.size() >= 8 && mac.find_first_not_of("0:") != std::string::npos) ids.push_back(mac);
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* a = list; a; a = a->ifa_next) {
            if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK)) continue;
            const int family = a->ifa_addr->sa_family;
            if (family != AF_INET && family != AF_INET6) continue;
            char text[NI_MAXHOST];
            const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            if (getnameinfo(a->ifa_addr, size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
                std::string address = text;
                address = address.substr(0, address.find('%'));
                ids.push_back(address);
            }
        }
        freeifaddrs(list);
    }
    for (const char* file : {"/sys/class/dmi/id/product_uuid", "/sys/class/dmi/id/product_serial",
                             "/sys/class/dmi/id/board_serial", "/sys/class/dmi/id/chassis_serial",
                             "/etc/machine-id"}) {
        std::string value;
        std::ifstream(file) >> value;
        // Placeholder serials that firmware ships with identify nothing.
        if (value.size() >= 6 && value.find_first_not_of("0") != std::string::npos) ids.push_back(value);
    }
    return ids;
}

bool holds(const std::string& text, const std::string& id) {
    if (text == id) return true;
    // Long identifiers also count inside a longer text ("10.0.0.5/24").
    return id.size() >= 8 && text.find(id) != std::string::npos;
}

void expectNoIdentifier(const rg::PlistValue& value, const std::vector<std::string>& ids, const std::string& where) {
    if (value.isDictionary()) {
        for (const rg::PlistDictEntry& entry : value.entries()) {
            if (entry.key == "_properties") continue;  // definitions, not facts
            EXPECT_FALSE(looksIdentifying(entry.key)) << where << " holds " << entry.key;
            expectNoIdentifier(entry.value, ids, where + "/" + entry.key);
        }
    } else if (value.isArray()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            expectNoIdentifier(value.at(i), ids, where + "[" + std::to_string(i) + "]");
    } else if (value.isString()) {
        for (const std::string& id : ids) EXPECT_FALSE(holds(std::string(value.stringValue()), id)) << where << " shows " << id;
    }
}

TEST(ReporterPrivacy, ThisMachinesMiniReportShowsNoIdentifier) {
    const rgtest::CapturedRun run = rgtest::runReportTool({"-xml", "-detailLevel", "mini"});
    ASSERT_EQ(run.status, 0) << run.err;
    const rg::PlistValue records = rgtest::reportRecords(run.out);
    ASSERT_GT(records.size(), 0u) << run.out;
    const std::vector<std::string> ids = thisMachinesIdentifiers();
    for (const rg::PlistValue& record : records.elements())
        expectNoIdentifier(record, ids, record.get("_dataType").description());

    // The same report at full does show the host name: the check above sees
    // what it is looking for.
    const rgtest::CapturedRun full = rgtest::runReportTool({"-xml", "RGSoftwareDataType"});
    ASSERT_EQ(full.status, 0) << full.err;
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_NE(full.out.find(std::string(">") + host + "<"), std::string::npos);
}

}  // namespace

// The software reporter: one overview item with the distribution, kernel,
// firmware, boot device, host and user names, uptime and security modules.
// Every read goes through the path context, so a captured tree replays; a
// missing file leaves its fact out.
#include <RGSupport/PathContext.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>

#include "../Shared/SysfsFacts.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Gathers facts about the running system into a single report item. updateDictionary reads each
// source in turn, hands the raw text to a parser where it needs one (parseOsRelease and
// distribution, rootDevice, formatUptime), and stores the result through put, which drops absent
// or empty values. The facts are independent of each other, except that the Secure Boot state is
// looked up only after UEFI firmware is found. The user name comes from the process itself and not
// from the path context.
constexpr std::string_view kSecureBootVar =
    "/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";

using rg::sysfs::trim;

// os-release: KEY=value lines; values may be double- or single-quoted, and
// inside double quotes a backslash escapes $ " ` and itself.
std::map<std::string, std::string> parseOsRelease(std::string_view text) {
    // A key that occurs twice keeps its last value. Lines without "=" or with nothing before it
    // are skipped.
    std::map<std::string, std::string> result;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        const std::string trimmed = trim(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        const auto eq = trimmed.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        const std::string key = trimmed.substr(0, eq);
        const std::string_view raw = std::string_view(trimmed).substr(eq + 1);
        std::string value;
        // Holds the quote character now open, or 0 outside quotes. Only the same character closes
        // it, so the apostrophe in "it's" is kept as text.
        char quote = 0;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const char c = raw[i];
            if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote != 0 && c == quote) {
                // The quotes themselves are not copied to the value.
                quote = 0;
            } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
                // The backslash is dropped and the next character taken as it is, so an escaped
                // quote does not end the value. Inside single quotes, or as the last character, a
                // backslash is kept.
                value += raw[++i];
            } else {
                value += c;
            }
        }
        result[key] = value;
    }
    return result;
}

// "3 days, 4:05" from the seconds since boot.
std::string formatUptime(double seconds) {
    // The fraction is cut off, and so are left-over seconds: 273900 gives 3 days, then 14700
    // seconds, which is 4 hours and 5 minutes. Below one day the day part is omitted, as in
    // "0:07".
    const long total = static_cast<long>(seconds);
    const long days = total / 86400;
    const long hours = (total % 86400) / 3600;
    const long minutes = (total % 3600) / 60;
    std::string text;
    if (days > 0) text = std::to_string(days) + (days == 1 ? " day, " : " days, ");
    char clock[32];
    std::snprintf(clock, sizeof clock, "%ld:%02ld", hours, minutes);
    return text + clock;
}

// The device mounted at "/": the field after the " - " separator and the
// file-system type.
std::optional<std::string> rootDevice(std::string_view mountinfo) {
    std::istringstream lines{std::string(mountinfo)};
    std::string line;
    std::optional<std::string> found;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, devNumbers, root, mountPoint;
        // The mount point is the fifth field; lines too short to have one are skipped.
        if (!(fields >> id >> parent >> devNumbers >> root >> mountPoint) || mountPoint != "/") continue;
        std::string field;
        // The number of optional fields before the separator varies, so they are skipped until "-"
        // and not counted. A line that ends first fails the test below.
        while (fields >> field && field != "-") {}
        std::string type, source;
        if (field == "-" && fields >> type >> source) found = source;  // the last mount on "/" wins
    }
    return found;
}

class SoftwareReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        const rg::PathContext& machine = rg::PathContext::system();
        rg::PlistValue item = rg::PlistValue::dictionary();
        item.set(rg::keys::kName, rg::PlistValue::string("os_overview"));
        auto put = [&item](std::string_view key, const std::optional<std::string>& value) {
            if (value && !value->empty()) item.set(key, rg::PlistValue::string(*value));
        };

        // The kernel's current name comes first; the configured one is used when that is missing
        // or empty.
        std::optional<std::string> host = machine.readAttribute("/proc/sys/kernel/hostname");
        if (!host || host->empty()) host = machine.readAttribute("/etc/hostname");
        put("local_host_name", host);

        // The second path is tried only when the first cannot be read, not when it is empty.
        std::optional<std::string> osRelease = machine.readFile("/etc/os-release");
        if (!osRelease) osRelease = machine.readFile("/usr/lib/os-release");
        if (osRelease) put("os_version", distribution(parseOsRelease(*osRelease)));

        put("kernel_release", machine.readAttribute("/proc/sys/kernel/osrelease"));
        put("kernel_version", machine.readAttribute("/proc/sys/kernel/version"));

        // The kernel provides this folder when it was started through EFI, so "BIOS" here stands
        // for every other case.
        const bool uefi = machine.isDirectory("/sys/firmware/efi");
        put("firmware_type", std::string(uefi ? "UEFI" : "BIOS"));
        // The size test guards index 4. When the variable is missing or too short, the key is left
        // out, not reported as disabled.
        if (uefi) {
            // Four bytes of attributes, then the one-byte state.
            if (std::optional<std::string> var = machine.readFile(kSecureBootVar, 64); var && var->size() >= 5)
                put("secure_boot", std::string((*var)[4] != 0 ? "secure_boot_enabled" : "secure_boot_disabled"));
        }

        if (std::optional<std::string> mountinfo = machine.readFile("/proc/self/mountinfo"))
            put("boot_volume", rootDevice(*mountinfo));

        put("user_name", userName());

        // The file holds two numbers; strtod stops at the space, so just the first, the time since
        // boot, is used. If end has not moved, nothing was parsed.
        if (std::optional<std::string> uptime = machine.readAttribute("/proc/uptime")) {
            char* end = nullptr;
            const double seconds = std::strtod(uptime->c_str(), &end);
            if (end != uptime->c_str() && seconds >= 0) put("uptime", formatUptime(seconds));
        }

        // A comma-separated list, such as "capability,yama", becomes an array of names; empty
        // entries are dropped, and an empty list sets no key.
        if (std::optional<std::string> lsm = machine.readAttribute("/sys/kernel/security/lsm")) {
            rg::PlistValue modules = rg::PlistValue::array();
            std::istringstream names(*lsm);
            std::string name;
            while (std::getline(names, name, ','))
                if (std::string module = trim(name); !module.empty()) modules.append(rg::PlistValue::string(module));
            if (modules.size() > 0) item.set("security_modules", modules);
        }

        dictionary.get(rg::keys::kItems).append(item);
        return dictionary;
    }

private:
    // The distribution with its version, kept in one string so a bare
    // version number is never read (and rewritten) as a number.
    static std::optional<std::string> distribution(const std::map<std::string, std::string>& fields) {
        // A missing field reads as empty, so the tests below treat both alike.
        auto field = [&fields](const char* key) -> std::string {
            auto found = fields.find(key);
            return found == fields.end() ? std::string() : found->second;
        };
        if (std::string pretty = field("PRETTY_NAME"); !pretty.empty()) return pretty;
        std::string name = field("NAME");
        const std::string version = field("VERSION_ID");
        // With no name, a version of "12" gives "Linux 12"; with neither, nothing is returned and
        // put leaves the key out.
        if (name.empty()) return version.empty() ? std::nullopt : std::optional<std::string>("Linux " + version);
        if (!version.empty()) name += " " + version;
        return name;
    }

    // Looks up the real user ID of this process, then falls back to the environment when the ID
    // has no entry in the user database. The name is copied because getpwuid returns storage that
    // later calls may overwrite.
    static std::optional<std::string> userName() {
        if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_name && *entry->pw_name)
            return std::string(entry->pw_name);
        for (const char* variable : {"USER", "LOGNAME"})
            if (const char* value = std::getenv(variable); value && *value) return std::string(value);
        return std::nullopt;
    }
};

}  // namespace

RG_REPORTER_CLASS(SoftwareReporter)

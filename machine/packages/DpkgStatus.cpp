// dpkg's status file: stanzas of "Field: value" lines, continuation lines
// starting with a space, stanzas parted by blank lines. One pass over the
// text with views into it; only the fields a report shows are kept.
#include <RGSupport/InstalledPackages.h>

#include "PackageOrder.h"

#include <algorithm>
#include <charconv>

namespace rg {

namespace {

constexpr std::string_view kStatusFile = "/var/lib/dpkg/status";
constexpr std::string_view kInfoDirectory = "/var/lib/dpkg/info/";
// Far above any real database (a desktop's is a few MiB); past it the list is cut and says so.
constexpr std::size_t kMaxStatusBytes = 256u << 20;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

struct Stanza {
    std::string_view name, version, architecture, status, size, multiArch;
};

void finish(const Stanza& stanza, std::vector<InstalledPackage>& packages) {
    if (stanza.name.empty()) return;
    // "install ok installed": want, error flag, state.
    const std::size_t space = stanza.status.rfind(' ');
    const std::string_view state = space == std::string_view::npos ? stanza.status : stanza.status.substr(space + 1);
    if (state.empty() || state == "not-installed" || state == "config-files") return;
    InstalledPackage package{std::string(stanza.name), std::string(stanza.version), std::string(stanza.architecture),
                             std::string(state), std::nullopt, stanza.multiArch == "same", std::nullopt};
    std::uint64_t kib = 0;
    const auto [end, error] = std::from_chars(stanza.size.data(), stanza.size.data() + stanza.size.size(), kib);
    if (error == std::errc() && end == stanza.size.data() + stanza.size.size() && !stanza.size.empty() &&
        kib < (std::uint64_t{1} << 53))
        package.sizeBytes = kib * 1024;
    packages.push_back(std::move(package));
}

}  // namespace

std::vector<InstalledPackage> parseDpkgStatus(std::string_view status) {
    std::vector<InstalledPackage> packages;
    Stanza stanza;
    while (!status.empty()) {
        const std::size_t end = std::min(status.find('\n'), status.size());
        const std::string_view line = status.substr(0, end);
        status.remove_prefix(std::min(end + 1, status.size()));
        if (trimmed(line).empty()) {
            finish(stanza, packages);
            stanza = {};
            continue;
        }
        if (line.front() == ' ' || line.front() == '\t') continue;  // a continuation of a long field
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view field = line.substr(0, colon), value = trimmed(line.substr(colon + 1));
        switch (field.size()) {  // the field names differ in length: one comparison each
        case 7:
            if (field == "Package") stanza.name = value;
            if (field == "Version") stanza.version = value;
            break;
        case 6:
            if (field == "Status") stanza.status = value;
            break;
        case 10:
            if (field == "Multi-Arch") stanza.multiArch = value;
            break;
        case 12:
            if (field == "Architecture") stanza.architecture = value;
            break;
        case 14:
            if (field == "Installed-Size") stanza.size = value;
            break;
        default:
            break;
        }
    }
    finish(stanza, packages);
    std::sort(packages.begin(), packages.end(), packageOrder);
    return packages;
}

namespace {

InstalledPackages readDpkgPackages(const PathContext& machine) {
    InstalledPackages result;
    const std::optional<std::string> status = machine.readFile(kStatusFile, kMaxStatusBytes + 1);
    if (!status) return result;
    std::string_view text = *status;
    if (text.size() > kMaxStatusBytes) {
        // Parse only whole stanzas, so that no package is cut in half.
        text = text.substr(0, kMaxStatusBytes);
        const std::size_t lastBreak = text.rfind("\n\n");
        text = text.substr(0, lastBreak == std::string_view::npos ? 0 : lastBreak + 1);
        result.truncated = true;
    }
    result.packages = parseDpkgStatus(text);
    // Each package's install date is its file list's modification time.
    std::vector<std::string> lists;
    std::vector<InstalledPackage*> listed;
    lists.reserve(result.packages.size());
    listed.reserve(result.packages.size());
    for (InstalledPackage& package : result.packages) {
        // A name that is not a plain file name could look outside the info directory.
        if (package.name.find('/') != std::string::npos || package.name.starts_with('.')) continue;
        std::string list = package.name;
        if (package.multiArchSame && !package.architecture.empty()) {
            if (package.architecture.find('/') != std::string::npos) continue;
            list += ':';
            list += package.architecture;
        }
        list += ".list";
        lists.push_back(std::move(list));
        listed.push_back(&package);
    }
    const std::vector<std::optional<std::int64_t>> times = machine.modificationTimes(kInfoDirectory, lists);
    for (std::size_t i = 0; i < listed.size(); ++i) listed[i]->installedAt = times[i];
    return result;
}

void addRpmPackages(const PathContext& machine, InstalledPackages& result) {
    std::vector<InstalledPackage> rpm = readRpmDatabase(machine);
    if (rpm.empty()) return;
    const std::size_t middle = result.packages.size();
    result.packages.insert(result.packages.end(), std::make_move_iterator(rpm.begin()), std::make_move_iterator(rpm.end()));
    std::inplace_merge(result.packages.begin(), result.packages.begin() + static_cast<std::ptrdiff_t>(middle),
                       result.packages.end(), packageOrder);
}

}  // namespace

InstalledPackages readInstalledPackages(const PathContext& machine) {
    InstalledPackages result = readDpkgPackages(machine);
    addRpmPackages(machine, result);
    return result;
}

}  // namespace rg

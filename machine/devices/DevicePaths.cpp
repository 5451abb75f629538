/*
 * Turns paths, names and attribute texts of devices into forms that can be compared, and reads
 * attributes through a cache shared by the whole process. Paths are given as the machine sees
 * them; the context maps them to the real file system, which may be a captured tree, and
 * canonicalMachinePath maps the result back. numberAttribute and udevProperties both read through
 * readCached, so they can return old values until forgetReadAttributes is called. The cache is
 * guarded by a mutex, and its keys include the root, so several trees can be read side by side.
 */
#include <cctype>
#include "DevicePaths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace rg::devices::detail {

// Resolves links and returns the path as seen from the machine's root. If a step fails, the given
// path comes back unchanged, so a result is no proof that the file exists.
std::string canonicalMachinePath(const PathContext& context, std::string_view machinePath) {
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(context.resolve(machinePath), error);
    if (error) return std::string(machinePath);
    if (context.isHostRoot()) return real.string();
    // The root may itself be reached through links, so it is resolved too; otherwise the prefix
    // comparison below could fail for files inside it.
    const std::filesystem::path root = std::filesystem::canonical(context.root(), error);
    if (error) return std::string(machinePath);
    const std::string rootText = root.string();
    const std::string realText = real.string();
    if (realText == rootText) return "/";
    // The slash after the prefix is needed: with root "/tmp/a", the path "/tmp/ab/c" shares the
    // prefix but lies outside.
    if (realText.size() > rootText.size() && realText.compare(0, rootText.size(), rootText) == 0 &&
        realText[rootText.size()] == '/')
        return realText.substr(rootText.size());
    return std::string(machinePath);  // a link that leaves the captured tree
}

// Uses lstat, so a link to a folder does not count.
bool isRealFolder(const PathContext& context, std::string_view machinePath) {
    struct stat info {};
    return ::lstat(context.resolve(machinePath).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Returns a view into path. "/sys/block/sda/" gives "sda", and "/" gives an empty name.
std::string_view baseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The form is domain, bus, device and function, as in "0000:00:1f.2": 12 characters with
// separators at 4, 7 and 10 and hex digits elsewhere.
bool isPciAddress(std::string_view name) {
    if (name.size() != 12 || name[4] != ':' || name[7] != ':' || name[10] != '.') return false;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u})
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// Makes ids from different sources comparable: "0x8086" and "8086" both give "8086". The digits
// are not checked.
std::string hexIdText(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    std::string id(text);
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

namespace {

struct AttributeCache {
    std::mutex mutex;
    // An empty optional records a failed read, so a missing attribute is not looked up again
    // either.
    std::unordered_map<std::string, std::optional<std::string>> values;  // by root and path
};

AttributeCache& attributeCache() {
    static AttributeCache* cache = new AttributeCache();  // lives until the process ends
    return *cache;
}

}  // namespace

std::optional<std::string> readCached(const PathContext& context, const std::string& machinePath) {
    AttributeCache& cache = attributeCache();
    // A path cannot contain a NUL, so different pairs of root and path cannot form the same key.
    std::string key = context.root() + '\0' + machinePath;
    {
        std::lock_guard lock(cache.mutex);
        if (auto found = cache.values.find(key); found != cache.values.end()) return found->second;
    }
    // Read without the lock, so a slow file does not hold up other threads. Two threads may read
    // the same attribute; emplace then keeps the value stored first.
    std::optional<std::string> value = context.readAttribute(machinePath);
    std::lock_guard lock(cache.mutex);
    cache.values.emplace(std::move(key), value);
    return value;
}

void forgetReadAttributes() {
    AttributeCache& cache = attributeCache();
    std::lock_guard lock(cache.mutex);
    cache.values.clear();
}

std::optional<std::uint64_t> numberAttribute(const PathContext& context, const std::string& machinePath) {
    const std::optional<std::string> text = readCached(context, machinePath);
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
    // The whole text must be digits in base 10. A minus sign is refused because strtoull would
    // wrap "-1" to a huge value.
    if (end == text->c_str() || *end != '\0' || (*text)[0] == '-') return std::nullopt;
    return value;
}

std::map<std::string, std::string> udevProperties(const PathContext& context, std::string_view devNumbers) {
    std::map<std::string, std::string> result;
    if (devNumbers.empty()) return result;
    // The "b" stands for block devices: "8:0" reads "/run/udev/data/b8:0".
    const std::optional<std::string> text = readCached(context, "/run/udev/data/b" + std::string(devNumbers));
    if (!text) return result;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() < 3 || line.compare(0, 2, "E:") != 0) continue;
        const auto eq = line.find('=', 2);
        if (eq == std::string::npos) continue;
        // "E:ID_BUS=usb" gives the key "ID_BUS" and the value "usb". The first of two equal keys
        // wins.
        result.emplace(line.substr(2, eq - 2), line.substr(eq + 1));
    }
    return result;
}

std::string udevDecoded(std::string_view encoded) {
    std::string out;
    out.reserve(encoded.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // Only a complete escape with two hex digits is decoded, so "a\x20b" gives "a b"; a cut or
        // malformed one is copied as it stands.
        if (encoded[i] == '\\' && i + 3 < encoded.size() + 0 && encoded[i + 1] == 'x' && hex(encoded[i + 2]) >= 0 &&
            hex(encoded[i + 3]) >= 0) {
            out += static_cast<char>(hex(encoded[i + 2]) * 16 + hex(encoded[i + 3]));
            i += 3;
        } else {
            out += encoded[i];
        }
    }
    return out;
}

}  // namespace rg::devices::detail

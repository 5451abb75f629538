// The icon service: model codes to device types through the pattern table,
// device types to icon files of the freedesktop icon theme.
#include <RGSupport/IconService.h>

#include "locale/LocaleFormat.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

namespace rg {

// Maps a model code to a type identifier and a type identifier to a loaded icon. The constructor
// flattens the pattern table into folded rules once, and the lookups then only read them. An icon
// request creates its own ThemeSearch, which parses the index.theme files it needs, orders the
// themes by inheritance and is asked for one icon name after another. The first file found for a
// name is loaded, and a failure there moves on to the next name. Nothing read from disk is kept
// between requests.
Image::Image(std::string path, std::string iconName, std::string typeIdentifier, Format format, int width, int height,
             bool scalable, std::string data)
    : path_(std::move(path)),
      iconName_(std::move(iconName)),
      typeIdentifier_(std::move(typeIdentifier)),
      format_(format),
      width_(width),
      height_(height),
      scalable_(scalable),
      data_(std::move(data)) {}

std::string_view Image::mediaType() const noexcept {
    switch (format_) {
    case Format::Png: return "image/png";
    case Format::Svg: return "image/svg+xml";
    case Format::Xpm: return "image/x-xpixmap";
    }
    // Reached when format_ matches none of the cases; with no default label, a compiler can warn
    // about an enumerator the switch misses.
    return "application/octet-stream";
}

namespace {

// Icon files larger than this are not icons.
constexpr std::size_t kMaximumIconBytes = 16u << 20;

// Case-insensitive matching folds both sides; text that is not UTF-8 is
// matched as it is.
std::string folded(std::string_view text) {
    if (std::optional<std::string> f = locale::foldCase(text)) return std::move(*f);
    return std::string(text);
}

// A theme, folder or icon name used as one path component.
bool isPlainName(std::string_view name) {
    // Theme and icon names are joined between slashes, so a separator or a dot name would lead to
    // another folder, and a NUL would cut the path short at c_str().
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// stat follows symbolic links, so a link to a regular file counts as one, while a dangling link
// does not.
bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty file gives an empty string; nullopt means it could not be opened, failed while being
// read or is over the limit.
std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    char buffer[8192];
    // The last, short read fails but still delivers bytes, hence the gcount test: 10000 bytes
    // arrive as 8192, then 1808 from a failed read, and the next gcount of 0 ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        // Checked after each chunk, so an oversized file costs at most one buffer beyond the
        // limit; a file of exactly the limit passes.
        if (bytes.size() > kMaximumIconBytes) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The result is a view into the caller's text and must not outlive it. Dropping '\r' lets files
// with CRLF line ends parse alike.
std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::vector<std::string> splitList(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // With <=, the piece after a trailing separator is visited too, but empty pieces are dropped:
    // "a, ,b," gives just "a" and "b".
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (std::string_view part = trim(text.substr(start, end - start)); !part.empty()) parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

int toInt(const std::string& text, int fallback) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The whole text must be a number from 0 to 65536, so "48" gives 48, while "", "48px" and "-1"
    // give the fallback. strtol clamps on overflow, and the range test rejects the clamped value.
    if (end == text.c_str() || *end != '\0' || value < 0 || value > 1 << 16) return fallback;
    return static_cast<int>(value);
}

// One folder of a theme, from its section of index.theme.
struct ThemeFolder {
    // Path below the theme's folder; it may contain slashes, as in "48x48/apps".
    std::string name;
    int size = 0, minSize = 0, maxSize = 0, threshold = 2, scale = 1;
    enum class Kind { Fixed, Scalable, Threshold } kind = Kind::Threshold;

    // A Threshold folder of size 48 with threshold 2 matches 46 to 50; a Scalable one matches its
    // whole range, both ends included.
    bool matches(int wanted) const {
        switch (kind) {
        case Kind::Fixed: return size == wanted;
        case Kind::Scalable: return minSize <= wanted && wanted <= maxSize;
        case Kind::Threshold: return size - threshold <= wanted && wanted <= size + threshold;
        }
        return false;
    }
    // The size the folder's icons are drawn at when asked for wanted.
    int drawnSize(int wanted) const {
        // With a range of 16 to 256, a request for 512 gives 256. Unlike std::clamp, this stays
        // defined if a theme has MinSize above MaxSize; the result is then maxSize.
        if (kind == Kind::Scalable) return std::min(std::max(wanted, minSize), maxSize);
        return size;
    }
};

// Both lists keep the order of the file, which decides the order of parent themes and which of
// several matching folders is used.
struct ThemeIndex {
    std::vector<std::string> inherits;
    std::vector<ThemeFolder> folders;
};

// index.theme: the [Icon Theme] section and one section per listed folder.
ThemeIndex parseThemeIndex(const std::string& text) {
    std::map<std::string, std::map<std::string, std::string>> sections;
    std::string section;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::string_view l = trim(line);
        if (l.empty() || l.front() == '#') continue;
        // A line that passes has at least two characters, so the size - 2 below cannot wrap
        // around.
        if (l.front() == '[' && l.back() == ']') {
            section = std::string(l.substr(1, l.size() - 2));
            continue;
        }
        const std::size_t equals = l.find('=');
        if (equals == std::string_view::npos) continue;
        // emplace keeps the first value when a key is repeated within a section.
        sections[section].emplace(std::string(trim(l.substr(0, equals))), std::string(trim(l.substr(equals + 1))));
    }
    ThemeIndex index;
    // operator[] creates the section if it is absent, so a file without it ends up as an index
    // with no parents and no folders. References into a std::map survive later insertions.
    auto& head = sections["Icon Theme"];
    index.inherits = splitList(head["Inherits"], ',');
    std::vector<std::string> names = splitList(head["Directories"], ',');
    for (std::string& scaled : splitList(head["ScaledDirectories"], ',')) names.push_back(std::move(scaled));
    for (const std::string& name : names) {
        const auto found = sections.find(name);
        if (found == sections.end()) continue;  // a folder without its section is not valid
        auto& keys = found->second;
        ThemeFolder folder;
        folder.name = name;
        // A missing or malformed Size becomes 0, and the folder is dropped, because the other
        // sizes fall back on this one.
        folder.size = toInt(keys["Size"], 0);
        if (folder.size <= 0) continue;
        folder.scale = toInt(keys.count("Scale") ? keys["Scale"] : "1", 1);
        folder.minSize = toInt(keys.count("MinSize") ? keys["MinSize"] : "", folder.size);
        folder.maxSize = toInt(keys.count("MaxSize") ? keys["MaxSize"] : "", folder.size);
        folder.threshold = toInt(keys.count("Threshold") ? keys["Threshold"] : "", 2);
        const std::string& type = keys["Type"];
        // A missing or unknown Type counts as Threshold.
        folder.kind = type == "Fixed"      ? ThemeFolder::Kind::Fixed
                      : type == "Scalable" ? ThemeFolder::Kind::Scalable
                                           : ThemeFolder::Kind::Threshold;
        index.folders.push_back(std::move(folder));
    }
    return index;
}

// The order is the preference: where one folder holds the same icon in several formats, PNG is
// taken before SVG and SVG before XPM.
constexpr std::pair<std::string_view, Image::Format> kExtensions[] = {
    {".png", Image::Format::Png}, {".svg", Image::Format::Svg}, {".xpm", Image::Format::Xpm}};

// size is the nominal size from the theme, not one measured from the file; it stays 0 for an icon
// found outside a theme.
struct Found {
    std::string path, iconName;
    Image::Format format = Image::Format::Png;
    int size = 0;
    bool scalable = false;
};

// A PNG's width and height from its header chunk; nullopt when the bytes are
// not a PNG.
std::optional<std::pair<int, int>> pngSize(std::string_view bytes) {
    static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
    // The 24 bytes are the signature (8), the chunk length (4), "IHDR" (4), the width (4) and the
    // height (4), so both words read below lie within the data.
    if (bytes.size() < 24 || bytes.substr(0, 8) != kSignature || bytes.substr(12, 4) != "IHDR") return std::nullopt;
    auto word = [&bytes](std::size_t at) {
        std::uint32_t value = 0;
        // PNG numbers are big-endian: 00 00 01 00 gives 256. The cast to unsigned char keeps bytes
        // from 0x80 up from being sign-extended over the higher ones.
        for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    const std::uint32_t width = word(16), height = word(20);
    // The upper bound also guarantees that both values fit into an int.
    if (width == 0 || height == 0 || width > 1u << 20 || height > 1u << 20) return std::nullopt;
    return std::make_pair(static_cast<int>(width), static_cast<int>(height));
}

}  // namespace

IconService::IconService(const PlistValue& table, std::vector<std::string> iconFolders, std::string theme)
    : iconNames_(PlistValue::dictionary()), folders_(std::move(iconFolders)), theme_(std::move(theme)) {
    // Without a dictionary there are no rules and no icon names, and each type identifier then
    // serves as its own icon name.
    if (!table.isDictionary()) return;
    for (const PlistValue& rule : table.get("Rules").elements()) {
        const PlistValue type = rule.get("Type");
        if (!type.isString() || type.stringValue().empty()) continue;
        // Each pattern becomes a rule of its own, in table order, which is the order the lookup
        // tries them in.
        for (const PlistValue& pattern : rule.get("Patterns").elements()) {
            if (pattern.isString() && !pattern.stringValue().empty())
                rules_.push_back({folded(pattern.stringValue()), std::string(type.stringValue())});
        }
    }
    if (const PlistValue fallback = table.get("Fallback"); fallback.isString())
        fallback_ = std::string(fallback.stringValue());
    if (const PlistValue names = table.get("IconNames"); names.isDictionary()) iconNames_ = names;
}

IconService::~IconService() = default;

// A pattern matches anywhere in the code and the first match wins, so the table must list specific
// patterns before general ones: with "book" ahead of "bookpro", "BookPro14" gets the type of
// "book". An absent or empty code does not get the fallback.
std::optional<std::string> IconService::typeIdentifierForModelCode(std::optional<std::string_view> code) const {
    if (!code || code->empty()) return std::nullopt;
    const std::string text = folded(*code);
    for (const Rule& rule : rules_)
        if (text.find(rule.foldedPattern) != std::string::npos) return rule.typeIdentifier;
    if (fallback_.empty()) return std::nullopt;
    return fallback_;
}

std::vector<std::string> IconService::iconNamesForTypeIdentifier(std::string_view typeIdentifier) const {
    std::vector<std::string> names;
    for (const PlistValue& name : iconNames_.get(typeIdentifier).elements())
        if (name.isString() && isPlainName(name.stringValue())) names.emplace_back(name.stringValue());
    // A type with no usable name in the table is tried as an icon name itself; the list stays
    // empty if it is not a plain name either.
    if (names.empty() && isPlainName(typeIdentifier)) names.emplace_back(typeIdentifier);
    return names;
}

namespace {

// Serves one request at one size. It keeps a reference to the base folders, which must outlive it,
// and parses each theme's index at most once.
class ThemeSearch {
public:
    ThemeSearch(const std::vector<std::string>& folders, int size) : folders_(folders), size_(size) {}

    // The theme, then what it inherits (depth first), then "hicolor".
    std::vector<std::string> chain(const std::string& theme) {
        std::vector<std::string> order;
        std::set<std::string> seen;
        addTheme(theme, order, seen, 0);
        // Added last so that each other theme is preferred to it; if it was the requested theme,
        // seen makes this call do nothing.
        addTheme("hicolor", order, seen, 0);
        return order;
    }

    // The best file of one icon in one theme, by the theme's folders.
    std::optional<Found> lookUp(const std::string& theme, const std::string& iconName) {
        const ThemeIndex* index = indexOf(theme);
        if (!index) return std::nullopt;
        std::optional<Found> exact, larger, smaller;
        for (const ThemeFolder& folder : index->folders) {
            // The wanted size is in unscaled pixels, so folders drawn for a higher display scale
            // are passed over.
            if (folder.scale != 1) continue;
            std::optional<Found> file = fileIn(theme, folder, iconName);
            if (!file) continue;
            // The first matching folder in index order ends the search, even if a later one is
            // closer to the wanted size.
            if (folder.matches(size_)) return file;
            // No folder of the size: rather scale a larger icon down than a smaller
            // one up.
            if (file->size > size_) {
                // For 48 with files at 32, 64 and 128, the 64 is kept; with only 16 and 32, the
                // 32. Strict comparisons keep the earlier folder on a tie.
                if (!larger || file->size < larger->size) larger = file;
            } else if (!smaller || file->size > smaller->size) {
                smaller = file;
            }
        }
        return larger ? larger : smaller;
    }

    // An icon outside any theme, directly in a base folder (/usr/share/pixmaps).
    std::optional<Found> unthemed(const std::string& iconName) {
        for (const std::string& base : folders_)
            for (const auto& [extension, format] : kExtensions) {
                std::string path = base + "/" + iconName + std::string(extension);
                if (isRegularFile(path)) return Found{path, iconName, format, 0, format == Image::Format::Svg};
            }
        return std::nullopt;
    }

private:
    void addTheme(const std::string& theme, std::vector<std::string>& order, std::set<std::string>& seen, int depth) {
        // seen stops themes that inherit each other in a circle, and the depth limit bounds the
        // recursion on long chains.
        if (depth > 16 || !isPlainName(theme) || !seen.insert(theme).second) return;
        const ThemeIndex* index = indexOf(theme);
        if (!index) return;
        // Added before its parents, so a theme's own icons come ahead of inherited ones.
        order.push_back(theme);
        for (const std::string& parent : index->inherits)
            if (parent != "hicolor") addTheme(parent, order, seen, depth + 1);
    }

    // The index.theme of the first base folder that has the theme.
    const ThemeIndex* indexOf(const std::string& theme) {
        if (auto cached = indexes_.find(theme); cached != indexes_.end())
            return cached->second ? &*cached->second : nullptr;
        // The slot exists before any file is read, so a theme that is not found is remembered as
        // empty and not searched for again. Map nodes do not move, so returned pointers stay valid
        // while addTheme recurses and adds more.
        std::optional<ThemeIndex>& slot = indexes_[theme];
        for (const std::string& base : folders_) {
            if (std::optional<std::string> text = readSmallFile(base + "/" + theme + "/index.theme")) {
                slot = parseThemeIndex(*text);
                break;
            }
        }
        return slot ? &*slot : nullptr;
    }

    // Base folders are the outer loop, so an SVG in an earlier base folder wins over a PNG in a
    // later one.
    std::optional<Found> fileIn(const std::string& theme, const ThemeFolder& folder, const std::string& iconName) {
        // A theme may be spread over several base folders.
        for (const std::string& base : folders_)
            for (const auto& [extension, format] : kExtensions) {
                std::string path = base + "/" + theme + "/" + folder.name + "/" + iconName + std::string(extension);
                if (isRegularFile(path))
                    return Found{path, iconName, format, folder.drawnSize(size_),
                                 folder.kind == ThemeFolder::Kind::Scalable};
            }
        return std::nullopt;
    }

    const std::vector<std::string>& folders_;
    int size_;
    std::map<std::string, std::optional<ThemeIndex>> indexes_;
};

}  // namespace

std::shared_ptr<Image> IconService::iconForTypeIdentifier(std::string_view typeIdentifier, int size) const {
    if (size <= 0) size = kDefaultIconSize;
    ThemeSearch search(folders_, size);
    const std::vector<std::string> themes = search.chain(theme_);
    // The most specific icon name wins over the theme order: a laptop icon
    // of an inherited theme is better than the generic one of the first.
    for (const std::string& iconName : iconNamesForTypeIdentifier(typeIdentifier)) {
        std::optional<Found> found;
        for (const std::string& theme : themes)
            if ((found = search.lookUp(theme, iconName))) break;
        // Tried before the next icon name, so a specific icon outside the themes wins over a
        // generic one inside them.
        if (!found) found = search.unthemed(iconName);
        if (!found) continue;
        std::optional<std::string> bytes = readSmallFile(found->path);
        // The file may have vanished since it was found, or be too large; the search goes on with
        // the next icon name, not the next theme.
        if (!bytes) continue;
        // SVG and XPM keep the nominal size, which is 0 for an unthemed file; a PNG's real
        // dimensions replace it below.
        int width = found->size, height = found->size;
        if (found->format == Image::Format::Png) {
            const std::optional<std::pair<int, int>> dimensions = pngSize(*bytes);
            if (!dimensions) continue;  // not a PNG: nothing a client could show
            std::tie(width, height) = *dimensions;
        }
        return std::make_shared<Image>(found->path, iconName, std::string(typeIdentifier), found->format, width, height,
                                       found->scalable, std::move(*bytes));
    }
    return nullptr;
}

// The order is the search priority: the user's own folders come before the system's.
std::vector<std::string> IconService::defaultIconFolders() {
    std::vector<std::string> folders;
    auto absolute = [](const std::string& path) { return !path.empty() && path.front() == '/'; };
    // secure_getenv returns null in a process running with raised privileges such as set-user-ID,
    // which then uses just the system defaults.
    const char* home = ::secure_getenv("HOME");
    const std::string homeFolder = home && absolute(home) ? home : "";
    if (!homeFolder.empty()) folders.push_back(homeFolder + "/.icons");
    const char* dataHome = ::secure_getenv("XDG_DATA_HOME");
    // An unset or relative XDG_DATA_HOME falls back to .local/share in the home folder, or to
    // nothing if there is no usable home.
    if (dataHome && absolute(dataHome))
        folders.push_back(std::string(dataHome) + "/icons");
    else if (!homeFolder.empty())
        folders.push_back(homeFolder + "/.local/share/icons");
    const char* dataDirs = ::secure_getenv("XDG_DATA_DIRS");
    std::vector<std::string> dirs = splitList(dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share", ':');
    for (const std::string& dir : dirs)
        if (absolute(dir)) folders.push_back(dir + "/icons");
    folders.push_back("/usr/share/pixmaps");
    return folders;
}

}  // namespace rg

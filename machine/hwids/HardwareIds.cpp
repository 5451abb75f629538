// The hwdata name databases. The file is mapped read-only and indexed once:
// one pass records where each vendor's and each class's block of lines
// starts and ends, so a lookup binary-searches the index and then reads only
// the indented lines of that one block.
#include <RGSupport/HardwareIds.h>
#include <RGSupport/Log.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace rg {

namespace {

struct Block {
    std::uint16_t id;
    std::size_t begin;  // offset of the top-level line
    std::size_t end;    // offset just past the block's last line
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly `digits` hex digits at the start of `text`.
std::optional<std::uint16_t> parseHex(std::string_view text, std::size_t digits) {
    if (text.size() < digits) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(d);
    }
    return static_cast<std::uint16_t>(value);
}

// "<id>  <name>": the id of `digits` hex digits, then white space, then the
// name up to the end of the line (trailing white space dropped).
std::optional<std::string> nameAfter(std::string_view line, std::size_t digits, std::uint16_t id) {
    const auto parsed = parseHex(line, digits);
    if (!parsed || *parsed != id) return std::nullopt;
    if (line.size() > digits && line[digits] != ' ' && line[digits] != '\t') return std::nullopt;
    std::size_t start = digits;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    std::size_t end = line.size();
    while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r')) --end;
    if (end == start) return std::nullopt;
    return std::string(line.substr(start, end - start));
}

const Block* findBlock(const std::vector<Block>& blocks, std::uint16_t id) {
    const auto it =
        std::lower_bound(blocks.begin(), blocks.end(), id, [](const Block& b, std::uint16_t v) { return b.id < v; });
    if (it == blocks.end() || it->id != id) return nullptr;
    return &*it;
}

// Calls top(offset, head) for each line that does not start with a tab,
// head being its first bytes (at most kHead, never its newline). The file is
// read with pread a piece at a time into a buffer that stays in the cache:
// faulting the mapping in page after page cost more than the copy, and a
// lookup then faults in only the block it reads. Nine lines in ten of the
// files are indented, so the line starts that are not are found sixteen
// bytes at a time (a newline, then no tab). A read that fails takes the
// piece from the mapping instead.
constexpr std::size_t kHead = 8;

template <typename Top>
void forEachTopLevelLine(int fd, std::string_view all, Top&& top) {
    constexpr std::size_t kPiece = 32768;
    char buffer[kPiece];
    const std::size_t size = all.size();
    bool afterNewline = true;  // the byte before the piece ends a line (or there is none)
    for (std::size_t offset = 0; offset < size;) {
        const std::size_t want = std::min(kPiece, size - offset);
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(fd, buffer + got, want - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got < want) std::memcpy(buffer, all.data() + offset, want);
        const bool last = offset + want == size;
        // Line starts up to limit are taken here; the rest, whose heads may
        // run past the piece, with the next piece.
        const std::size_t limit = last ? want : want - kHead;
        auto lineAt = [&](std::size_t at) {
            if (at >= limit || buffer[at] == '\t') return;
            std::size_t length = std::min(kHead, want - at);
            if (const void* eol = std::memchr(buffer + at, '\n', length))
                length = static_cast<std::size_t>(static_cast<const char*>(eol) - (buffer + at));
            top(offset + at, std::string_view(buffer + at, length));
        };
        if (afterNewline) lineAt(0);
        std::size_t i = 1;
#ifdef __SSE2__
        const __m128i newline = _mm_set1_epi8('\n'), tab = _mm_set1_epi8('\t');
        for (; i + 16 <= limit; i += 16) {
            const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i - 1));
            const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i));
            auto mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(at, tab), _mm_cmpeq_epi8(before, newline))));
            while (mask != 0) {
                lineAt(i + static_cast<std::size_t>(__builtin_ctz(mask)));
                mask &= mask - 1;
            }
        }
#endif
        for (; i < limit; ++i)
            if (buffer[i - 1] == '\n') lineAt(i);
        if (last) break;
        afterNewline = buffer[limit - 1] == '\n';
        offset += limit;
    }
}

std::string databaseFolderFor(const char* file) {
    if (const char* dir = std::getenv("RIGSCAN_HWDATA_DIR"); dir != nullptr && *dir != '\0') return dir;
    for (const char* dir : {"/usr/share/hwdata", "/usr/share/misc"}) {
        const std::string candidate = std::string(dir) + "/" + file;
        if (::access(candidate.c_str(), R_OK) == 0) return dir;
    }
    return "/usr/share/hwdata";
}

}  // namespace

struct HardwareIds::Index {
    std::string path;
    const char* data = nullptr;
    std::size_t size = 0;
    std::vector<Block> vendors;  // sorted by id
    std::vector<Block> classes;  // sorted by id

    // The device lines of each vendor looked up so far, sorted by id: a
    // large vendor's block has thousands of lines, and a report asks for
    // many of its devices (or for ones it does not list).
    mutable std::mutex devicesMutex;
    mutable std::unordered_map<std::size_t, std::vector<Block>> devicesByVendor;  // key: the vendor block's offset

    std::string_view text() const { return {data, size}; }

    // Calls `visit(line, depth)` for each indented line of the block, where
    // depth is the number of leading tabs; stops when it returns true.
    template <typename Visit>
    void forEachChild(const Block& block, Visit&& visit) const {
        const std::string_view all = text();
        std::size_t pos = all.find('\n', block.begin);
        pos = pos == std::string_view::npos ? block.end : pos + 1;
        while (pos < block.end) {
            std::size_t eol = all.find('\n', pos);
            if (eol == std::string_view::npos || eol > block.end) eol = block.end;
            std::string_view line = all.substr(pos, eol - pos);
            pos = eol + 1;
            std::size_t depth = 0;
            while (depth < line.size() && line[depth] == '\t') ++depth;
            if (depth == 0) continue;  // comments and blank lines inside a block
            if (visit(line.substr(depth), depth)) return;
        }
    }

    // The device (depth 1) lines of a vendor block, each with the extent of
    // its subsystem lines. The returned vector is never changed again.
    const std::vector<Block>& devicesOf(const Block& vendor) const {
        std::lock_guard lock(devicesMutex);
        auto [it, inserted] = devicesByVendor.try_emplace(vendor.begin);
        if (!inserted) return it->second;
        std::vector<Block>& devices = it->second;
        const std::string_view all = text();
        const char* bytes = all.data();
        const std::size_t end = vendor.end;
        // A line of the block that starts at pos, when it is a device line
        // (one tab, then something other than a tab): the line before ends there.
        auto lineAt = [&](std::size_t pos) {
            if (pos + 1 >= end || bytes[pos] != '\t' || bytes[pos + 1] == '\t' || bytes[pos + 1] == '\n') return;
            if (!devices.empty()) devices.back().end = pos;
            std::size_t digits = 0;
            while (digits < 4 && pos + 1 + digits < end && bytes[pos + 1 + digits] != '\n') ++digits;
            if (const auto id = parseHex(std::string_view(bytes + pos + 1, digits), 4)) devices.push_back({*id, pos, end});
        };
        std::size_t i = all.find('\n', vendor.begin);
        if (i == std::string_view::npos || i >= end) return devices;
        // Every newline in the block that a tab follows, sixteen bytes at a time.
#ifdef __SSE2__
        const __m128i newline = _mm_set1_epi8('\n'), tab = _mm_set1_epi8('\t');
        for (; i + 17 <= end; i += 16) {
            const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
            const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 1));
            auto mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at, newline), _mm_cmpeq_epi8(after, tab))));
            while (mask != 0) {
                lineAt(i + static_cast<std::size_t>(__builtin_ctz(mask)) + 1);
                mask &= mask - 1;
            }
        }
#endif
        for (; i + 1 < end; ++i)
            if (bytes[i] == '\n') lineAt(i + 1);
        // In order already, as the files are: then there is nothing to sort.
        auto byId = [](const Block& a, const Block& b) { return a.id < b.id; };
        if (!std::is_sorted(devices.begin(), devices.end(), byId)) std::stable_sort(devices.begin(), devices.end(), byId);
        return devices;
    }

    // A vendor block's device line, found by bisecting the block: its device
    // lines are in order of id, and a lookup then reads a few of its pages
    // rather than every line (a large vendor's block is a quarter of the
    // file). nullopt when bisecting finds nothing; the caller then reads the
    // whole block, which also covers a file out of order.
    std::optional<Block> bisectDevice(const Block& vendor, std::uint16_t device) const {
        const std::string_view all = text();
        auto lineEnd = [&](std::size_t pos) {
            const std::size_t eol = all.find('\n', pos);
            return eol == std::string_view::npos || eol > vendor.end ? vendor.end : eol;
        };
        auto isDeviceLine = [&](std::size_t pos, std::size_t eol) {
            return eol - pos > 1 && all[pos] == '\t' && all[pos + 1] != '\t';
        };
        // The first device line that starts at or after pos, and its id.
        auto deviceFrom = [&](std::size_t pos) -> std::pair<std::size_t, std::optional<std::uint16_t>> {
            while (pos < vendor.end) {
                const std::size_t eol = lineEnd(pos);
                if (isDeviceLine(pos, eol)) return {pos, parseHex(all.substr(pos + 1, eol - pos - 1), 4)};
                pos = eol + 1;
            }
            return {vendor.end, std::nullopt};
        };
        std::size_t low = lineEnd(vendor.begin) + 1, high = vendor.end;
        while (low < high) {
            std::size_t mid = low + (high - low) / 2;
            if (all[mid - 1] != '\n') mid = lineEnd(mid) + 1;
            auto [pos, id] = deviceFrom(mid);
            if (pos >= high) {
                high = low + (high - low) / 2;
                continue;
            }
            if (!id) return std::nullopt;
            if (*id < device) {
                low = lineEnd(pos) + 1;
            } else if (*id > device) {
                high = low + (high - low) / 2;
            } else {
                // Its subsystem lines run to the next device line.
                std::size_t end = lineEnd(pos) + 1;
                while (end < vendor.end && !isDeviceLine(end, lineEnd(end))) end = lineEnd(end) + 1;
                return Block{device, pos, std::min(end, vendor.end)};
            }
        }
        return std::nullopt;
    }

    // The device line of a vendor block, bisected or else read from the whole block.
    std::optional<Block> deviceLine(const Block& vendor, std::uint16_t device) const {
        if (std::optional<Block> found = bisectDevice(vendor, device)) return found;
        const Block* line = findBlock(devicesOf(vendor), device);
        if (line == nullptr) return std::nullopt;
        return *line;
    }

    void build(int fd) {
        const std::string_view all = text();
        std::vector<Block>* current = nullptr;
        auto close = [&](std::size_t at) {
            if (current != nullptr && !current->empty()) current->back().end = at;
            current = nullptr;
        };
        forEachTopLevelLine(fd, all, [&](std::size_t pos, std::string_view line) {
            const char first = line.empty() ? '\n' : line[0];
            if (first == '#' || first == '\n' || first == '\r') return;
            // A top-level line ends the block before it. Vendors are four
            // hex digits; "C xx" starts a class; any other section
            // (usb.ids has several) is skipped whole.
            close(pos);
            if (line.size() > 4 && parseHex(line, 4) && (line[4] == ' ' || line[4] == '\t')) {
                vendors.push_back({*parseHex(line, 4), pos, all.size()});
                current = &vendors;
            } else if (line.size() > 4 && line[0] == 'C' && line[1] == ' ' && parseHex(line.substr(2), 2) &&
                       (line[4] == ' ' || line[4] == '\t')) {
                classes.push_back({*parseHex(line.substr(2), 2), pos, all.size()});
                current = &classes;
            }
        });
        close(all.size());
        // The files are sorted, but a stable sort keeps the first of any
        // duplicate id in front, which is the one a lookup finds.
        auto byId = [](const Block& a, const Block& b) { return a.id < b.id; };
        std::stable_sort(vendors.begin(), vendors.end(), byId);
        std::stable_sort(classes.begin(), classes.end(), byId);
    }
};

HardwareIds::HardwareIds(const std::string& path) : index_(std::make_unique<Index>()) {
    index_->path = path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A machine without the database just gets no names.
        if (errno != ENOENT) rg::logMessage("hwdata: cannot open " + path + ": " + std::strerror(errno));
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            index_->data = static_cast<const char*>(map);
            index_->size = static_cast<std::size_t>(st.st_size);
            index_->build(fd);
        } else {
            rg::logMessage("hwdata: cannot map " + path + ": " + std::strerror(errno));
        }
    }
    ::close(fd);
}

HardwareIds::~HardwareIds() {
    if (index_ && index_->data != nullptr) ::munmap(const_cast<char*>(index_->data), index_->size);
}

const HardwareIds& HardwareIds::pci() {
    // Never destroyed: reporters may look names up from other threads until exit.
    static const HardwareIds* db = new HardwareIds(databaseFolderFor("pci.ids") + "/pci.ids");
    return *db;
}

const HardwareIds& HardwareIds::usb() {
    static const HardwareIds* db = new HardwareIds(databaseFolderFor("usb.ids") + "/usb.ids");
    return *db;
}

bool HardwareIds::isLoaded() const noexcept { return !index_->vendors.empty() || !index_->classes.empty(); }

const std::string& HardwareIds::path() const noexcept { return index_->path; }

std::optional<std::string> HardwareIds::vendorName(std::uint16_t vendor) const {
    const Block* block = findBlock(index_->vendors, vendor);
    if (block == nullptr) return std::nullopt;
    const std::string_view all = index_->text();
    std::size_t eol = all.find('\n', block->begin);
    if (eol == std::string_view::npos) eol = all.size();
    return nameAfter(all.substr(block->begin, eol - block->begin), 4, vendor);
}

std::optional<std::string> HardwareIds::deviceName(std::uint16_t vendor, std::uint16_t device) const {
    const Block* block = findBlock(index_->vendors, vendor);
    if (block == nullptr) return std::nullopt;
    const std::optional<Block> line = index_->deviceLine(*block, device);
    if (!line) return std::nullopt;
    const std::string_view all = index_->text();
    std::size_t eol = all.find('\n', line->begin);
    if (eol == std::string_view::npos || eol > line->end) eol = line->end;
    return nameAfter(all.substr(line->begin + 1, eol - line->begin - 1), 4, device);
}

std::optional<std::string> HardwareIds::subsystemName(std::uint16_t vendor, std::uint16_t device,
                                                      std::uint16_t subVendor, std::uint16_t subDevice) const {
    const Block* block = findBlock(index_->vendors, vendor);
    if (block == nullptr) return std::nullopt;
    const std::optional<Block> line = index_->deviceLine(*block, device);
    if (!line) return std::nullopt;
    std::optional<std::string> result;
    index_->forEachChild(*line, [&](std::string_view child, std::size_t depth) {
        if (depth == 2 && parseHex(child, 4) == subVendor && child.size() > 5 && child[4] == ' ')
            result = nameAfter(child.substr(5), 4, subDevice);
        return result.has_value();
    });
    return result;
}

std::optional<std::string> HardwareIds::className(std::uint8_t classCode) const {
    const Block* block = findBlock(index_->classes, classCode);
    if (block == nullptr) return std::nullopt;
    const std::string_view all = index_->text();
    std::size_t eol = all.find('\n', block->begin);
    if (eol == std::string_view::npos) eol = all.size();
    return nameAfter(all.substr(block->begin + 2, eol - block->begin - 2), 2, classCode);
}

std::optional<std::string> HardwareIds::subclassName(std::uint8_t classCode, std::uint8_t subclass) const {
    const Block* block = findBlock(index_->classes, classCode);
    if (block == nullptr) return std::nullopt;
    std::optional<std::string> result;
    index_->forEachChild(*block, [&](std::string_view line, std::size_t depth) {
        if (depth == 1) result = nameAfter(line, 2, subclass);
        return result.has_value();
    });
    return result;
}

std::optional<std::string> HardwareIds::interfaceName(std::uint8_t classCode, std::uint8_t subclass,
                                                      std::uint8_t interface) const {
    const Block* block = findBlock(index_->classes, classCode);
    if (block == nullptr) return std::nullopt;
    std::optional<std::string> result;
    bool inSubclass = false;
    index_->forEachChild(*block, [&](std::string_view line, std::size_t depth) {
        if (depth == 1) {
            if (inSubclass) return true;
            inSubclass = parseHex(line, 2) == subclass;
        } else if (depth == 2 && inSubclass) {
            result = nameAfter(line, 2, interface);
        }
        return result.has_value();
    });
    return result;
}

}  // namespace rg

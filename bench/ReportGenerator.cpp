// Report documents for the benchmarks. The shape follows what reporters
// produce: one record per data type with its metadata, property definitions
// and a tree of items; items carry units, lists of units, byte sizes beside
// their text, dates, small binary blobs, and strings with markup characters
// and non-ASCII text. Many values repeat (vendors, yes/no, kinds) and many
// are unique (serial numbers, identifiers), as in a real report.
#include "ReportGenerator.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace rg::bench {
namespace {

// splitmix64: small, fast and the same everywhere (the standard
// distributions are not specified bit for bit).
class Random {
public:
    // A seed of zero works like the rest, because next() adds its constant to the state before
    // mixing it.
    explicit Random(std::uint64_t seed) : state_(seed) {}

    // The state moves on by an odd constant and wraps at 64 bits, so it passes through all 2^64
    // values before one comes back. The shifts and multiplications scramble only the returned
    // copy, not the stored state.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // n must not be zero, as the remainder would divide by it. The remainder leans slightly
    // towards low results unless n is a power of two; for the small ranges used here the lean is
    // negligible.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // Both ends are included: between(-1, 1) takes below(3), which is 0 to 2, and adds -1. A high
    // just under low makes the width zero and so divides by zero; callers must keep low at or
    // under high.
    std::int64_t between(std::int64_t low, std::int64_t high) {
        return low + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(high - low + 1)));
    }
    // One draw is used up whatever the percentage, so changing a percentage does not itself shift
    // the stream; only what the branch then draws can. Zero never succeeds and 100 always does.
    bool chance(unsigned percent) { return below(100) < percent; }
    // Keeps the top 53 bits, as many as a double's significand holds, so the scaling is exact and
    // the result can be 0 but never reaches 1.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // N comes from the table's type, so adding an entry widens the draw. It also changes which
    // entry a given draw lands on, and so the document made from an old seed.
    template <typename T, std::size_t N>
    const T& pick(const std::array<T, N>& table) {
        return table[below(N)];
    }

private:
    std::uint64_t state_;
};

using Words = std::string_view;

// The stated length must match the entries: with too few, the rest would be empty views that
// pick() could still return. An ampersand and accented and Japanese names are mixed in, so that
// escaping and multi-byte text turn up among ordinary values.
constexpr std::array<Words, 20> kVendors = {
    "Intel Corporation", "Advanced Micro Devices, Inc. [AMD]", "Realtek Semiconductor Co., Ltd.",
    "Samsung Electronics Co Ltd", "NVIDIA Corporation", "Broadcom Inc. and subsidiaries", "Logitech, Inc.",
    "Western Digital", "Kingston Technology", "Micron Technology", "SanDisk Corp.", "Seagate Technology",
    "Société Générale d'Électronique", "AT&T Wireless", "ASUSTeK Computer Inc.", "Giga-Byte Technology",
    "Lenovo", "株式会社バッファロー", "Fujitsu Technology Solutions", "Qualcomm Atheros",
};

constexpr std::array<Words, 20> kProducts = {
    "Ethernet Controller I225-V", "USB 3.0 Hub", "NVMe SSD Controller SM981/PM981", "High Definition Audio",
    "SATA AHCI Controller", "Wi-Fi 6 AX200", "Keyboard K120", "Optical Mouse", "HD Pro Webcam C920",
    "Bluetooth Radio", "Thunderbolt Bridge", "PCI Express Root Port #5", "Host Bridge", "DisplayPort Monitor",
    "SD Card Reader", "Trackpad <built-in>", "Smart Card Reader", "Fingerprint Sensor", "Power Delivery Controller",
    "Gigabit Network Connection",
};

constexpr std::array<Words, 12> kKinds = {
    "GUID", "MBR", "ext4", "vfat", "btrfs", "xfs", "Intel 64-bit", "ARM 64-bit", "Full Speed", "High Speed",
    "SuperSpeed", "Unknown",
};

constexpr std::array<Words, 12> kPlaces = {
    "Internal", "External", "Slot 1 (PCIe x16)", "Port 2, Hub 1", "Built-in", "Front panel",
    "Rear panel", "Bay 3", "Thunderbolt Port 1", "M.2 Slot A", "Docking station", "Virtual",
};

constexpr std::array<Words, 16> kNonAscii = {
    "Müller Straße 7", "日本語のキーボード", "Ελληνικό πληκτρολόγιο", "Русская клавиатура", "café crème",
    "Bureau de Zoë", "한국어 장치", "Español (España)", "Čeština", "中文输入法", "Dvořák", "Ångström Lab",
    "Bildschirm 🖥 links", "Ünïcödé Dëvïcé", "עברית", "العربية",
};

constexpr std::array<Words, 14> kPathParts = {
    "usr", "lib", "share", "x86_64-linux-gnu", "firmware", "sys", "devices", "pci0000:00", "drivers",
    "opt", "var", "cache", "rigscan", "modules",
};

// Says how value() makes a property's content, not just its plist type: many kinds end as strings,
// and Data and Blob differ only in their lengths.
enum class Kind : std::uint8_t {
    Vendor, Product, KindName, Place, NonAscii, Serial, Uuid, Mac, Path, Version, YesNo, HexId, ByteSize,
    Count, BigInt, Signed, Real, Bool, Date, Data, Blob, Unit, UnitList, StringList,
};

struct PropertyShape {
    std::string_view id;
    Kind kind;
};

// The order here is the order in which record() collects rows and definitions() numbers them. Rows
// are held by pointer in the lists passed around, which works because the table lives as long as
// the program.
constexpr std::array<PropertyShape, 40> kCatalogue = {{
    {"vendor_name", Kind::Vendor},        {"manufacturer", Kind::Vendor},      {"device_name", Kind::Product},
    {"model", Kind::Product},             {"kind", Kind::KindName},            {"file_system", Kind::KindName},
    {"location", Kind::Place},            {"owner", Kind::NonAscii},           {"localized_name", Kind::NonAscii},
    {"serial_number", Kind::Serial},      {"volume_uuid", Kind::Uuid},         {"mac_address", Kind::Mac},
    {"path", Kind::Path},                 {"firmware_version", Kind::Version}, {"driver_version", Kind::Version},
    {"removable", Kind::YesNo},           {"built_in", Kind::YesNo},           {"vendor_id", Kind::HexId},
    {"device_id", Kind::HexId},           {"size", Kind::ByteSize},            {"free_space", Kind::ByteSize},
    {"link_width", Kind::Count},          {"bus_number", Kind::Count},         {"capacity", Kind::BigInt},
    {"rssi", Kind::Signed},               {"temperature", Kind::Real},         {"clock_speed_ghz", Kind::Real},
    {"enabled", Kind::Bool},              {"smart_verified", Kind::Bool},      {"install_date", Kind::Date},
    {"last_modified", Kind::Date},        {"edid", Kind::Blob},                {"descriptor", Kind::Data},
    {"key_fingerprint", Kind::Data},      {"interfaces", Kind::UnitList},      {"configuration", Kind::Unit},
    {"ip_addresses", Kind::StringList},   {"signed_by", Kind::StringList},     {"bsd_name", Kind::Serial},
    {"power_state", Kind::KindName},
}};

// Written as a list of exceptions, so a new kind counts as scalar until it is named here. A new
// kind that nests other values must be added, or unit() and value() could call each other without
// a bound.
constexpr bool isScalar(Kind k) { return k != Kind::Unit && k != Kind::UnitList && k != Kind::StringList; }

// An empty parent stands for the root type. A weight counts only against the sum of all weights,
// so raising one shrinks the share of every other type.
struct DataTypeShape {
    std::string_view name;
    std::string_view parent;
    unsigned weight;  // share of the document
};

constexpr std::array<DataTypeShape, 17> kDataTypes = {{
    {"Hardware", "", 1},          {"Software", "", 4},           {"USB", "Hardware", 2},
    {"Linkbus", "Hardware", 1},   {"Bluetooth", "Hardware", 1},  {"Modem", "Hardware", 1},
    {"Displays", "Hardware", 1},  {"Network", "", 3},            {"Zephlo", "Hardware", 1},
    {"Memory", "Hardware", 1},    {"PCI", "Hardware", 2},        {"SerialATA", "Hardware", 2},
    {"ParallelATA", "Hardware", 1}, {"ParallelSCSI", "Hardware", 1}, {"FibreChannel", "Hardware", 1},
    {"IDE", "Hardware", 1},       {"SCSI", "Hardware", 1},
}};

// Seconds since 2001 between 2005 and 2024.
constexpr double kDateLow = 126230400.0;
// 8766 days after the start of 2001, which is the start of 2025. It acts as an open end: unit()
// stays below 1 and the results are floored, so dates fall in 2024 at the latest.
constexpr double kDateHigh = 757382400.0;

// Builds a document from the top down: document() shares out the size, record() chooses a set of
// properties, and definitions() and makeItem() both work from that set, so the keys of an item
// have their definitions. All draws come from one stream, so adding, dropping or moving a draw
// changes everything drawn after it.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : random_(seed) {}

    // The weights add up to 25. For 10485760 bytes one share is 419430, and a type of weight 4
    // gets 1677720. Dividing before multiplying drops a few bytes of remainder but keeps the
    // product from overflowing.
    PlistValue document(std::size_t xmlBytes) {
        unsigned totalWeight = 0;
        for (const DataTypeShape& shape : kDataTypes) totalWeight += shape.weight;
        PlistValue records = PlistValue::array();
        records.reserve(kDataTypes.size());
        for (const DataTypeShape& shape : kDataTypes)
            records.append(record(shape, xmlBytes / totalWeight * shape.weight));
        return records;
    }

private:
    // The budget is in bytes of estimated XML and covers the metadata and definitions as well as
    // the items. The chosen properties stay the same for the whole record, which gives its items a
    // common shape, as rows of one data type have.
    PlistValue record(const DataTypeShape& shape, std::size_t budget) {
        std::vector<const PropertyShape*> used;
        for (const PropertyShape& p : kCatalogue)
            if (random_.chance(45)) used.push_back(&p);
        // With 40 rows at 45 percent about 18 are chosen, so this seldom runs. It adds one row,
        // possibly one already chosen, and so the list is never empty.
        if (used.size() < 6) used.push_back(&kCatalogue[random_.below(kCatalogue.size())]);

        // "USB" becomes "RGUSBDataType"; the parent below is built the same way, so the two match
        // across records.
        std::string dataType = "RG" + std::string(shape.name) + "DataType";
        PlistValue r = PlistValue::dictionary();
        r.set("_dataType", PlistValue::string(dataType));
        r.set("_parentDataType",
              PlistValue::string(shape.parent.empty() ? std::string("RGRootDataType")
                                                      : "RG" + std::string(shape.parent) + "DataType"));
        // The manifest value is copied unchanged: sometimes a string of digits.
        if (random_.chance(30))
            r.set("_detailLevel", PlistValue::string(std::to_string(random_.between(-1, 1))));
        else
            r.set("_detailLevel", PlistValue::integer(random_.between(-1, 1)));
        PlistValue versions = PlistValue::dictionary();
        std::string bundle = "org.rigscan.reporter." + lower(shape.name);
        versions.set(bundle, PlistValue::string(version()));
        r.set("_versionInfo", versions);
        // Falls within the 30 days before kDateHigh, in whole seconds. sizeAt() counts a fixed
        // width for dates, which fits text without fractions.
        r.set("_timeStamp", PlistValue::date(std::floor(kDateHigh - random_.unit() * 86400.0 * 30)));
        r.set("_RGCompletionInterval", PlistValue::real(random_.unit() * 0.25));
        PlistValue arguments = PlistValue::array();
        // The views point into dataType, a local that outlives the loop.
        for (std::string_view a : {std::string_view("rigscan"), std::string_view("-xml"), std::string_view(dataType),
                                   std::string_view("-detailLevel"), std::string_view("full")})
            arguments.append(PlistValue::string(a));
        r.set("_RGCommandLineArguments", arguments);
        r.set("_properties", definitions(used));

        PlistValue items = PlistValue::array();
        // The array is put into the record while still empty and filled afterwards, with no second
        // set. That relies on the record and `items` sharing one array; with a copy, the record
        // would keep the empty one.
        r.set("_items", items);
        // Items sit at depth 3: the root array, the record, its "_items".
        std::size_t size = sizeAt(r, 1);
        // The size is checked before each item, so a record passes its budget by at most one item
        // with all its descendants. A budget smaller than the metadata gives a record without
        // items. Adding up each new item alone avoids measuring the whole record again every time
        // round.
        while (size < budget) {
            PlistValue item = makeItem(used, 0);
            size += sizeAt(item, 3);
            items.append(std::move(item));
        }
        return r;
    }

    // Order numbers go up in tens: the third property gets 30, and if it is a byte size its
    // companion gets 31. The step is counted even when -1 is written instead, so the numbers of
    // later properties do not depend on that choice.
    PlistValue definitions(const std::vector<const PropertyShape*>& used) {
        PlistValue defs = PlistValue::dictionary();
        unsigned order = 0;
        for (const PropertyShape* p : used) {
            PlistValue d = PlistValue::dictionary();
            order += 10;
            d.set("_order", random_.chance(5) ? PlistValue::integer(-1) : PlistValue::integer(order));
            if (random_.chance(60)) d.set("_detailLevel", PlistValue::integer(random_.between(-1, 1)));
            if (random_.chance(10)) d.set("_maxDetailLevel", PlistValue::string("1"));
            if (p->kind == Kind::Path && random_.chance(50)) d.set("_isURL", PlistValue::boolean(true));
            if (p->kind == Kind::NonAscii) d.set("_suppressLocalization", PlistValue::string("YES"));
            // The companion's key must be spelled exactly as makeItem() spells it: "size" is
            // paired with "size_in_bytes". Otherwise the number in the items would have no
            // definition.
            if (p->kind == Kind::ByteSize) {
                d.set("_deprecated", PlistValue::boolean(true));
                PlistValue bytes = PlistValue::dictionary();
                bytes.set("_order", PlistValue::integer(order + 1));
                bytes.set("_isByteSize", PlistValue::string("YES"));
                defs.set(std::string(p->id) + "_in_bytes", bytes);
            }
            if (p->kind == Kind::Bool && random_.chance(30)) d.set("_isWarning", PlistValue::string("YES"));
            defs.set(p->id, d);
        }
        // Added outside the loop because "_name" is not in the catalogue, though every item
        // carries it. Its order of 0 lies below the first property's 10.
        PlistValue name = PlistValue::dictionary();
        name.set("_order", PlistValue::integer(0));
        if (random_.chance(30)) name.set("_suppressLocalization", PlistValue::string("YES"));
        defs.set("_name", name);
        return defs;
    }

    // Calls itself for children with the same property list, so a whole tree shares one set of
    // keys. The title is drawn first, so a parent's number is lower than those of its units and
    // children.
    PlistValue makeItem(const std::vector<const PropertyShape*>& used, int depth) {
        PlistValue item = PlistValue::dictionary();
        item.set("_name", PlistValue::string(title()));
        for (const PropertyShape* p : used) {
            // Roughly a third of the properties are left out of any one item, so items of one
            // record differ in which keys they have.
            if (!random_.chance(65)) continue;
            if (p->kind == Kind::ByteSize) {
                // One draw feeds both the text and the number, so the two agree. The upper end is
                // 2^42, shown as "4398.05 GB"; a very small draw shows as "0.00 GB". The cast
                // comes before the shift because a plain int is too narrow for it.
                std::int64_t bytes = random_.between(1, std::int64_t(1) << 42);
                item.set(p->id, PlistValue::string(sizeText(bytes)));
                item.set(std::string(p->id) + "_in_bytes", PlistValue::integer(bytes));
            } else {
                item.set(p->id, value(p->kind, used));
            }
        }
        // Children: up to four levels below a top item, fewer the deeper.
        if (depth < 4 && random_.chance(55 - 10 * static_cast<unsigned>(depth))) {
            // A top item has children 55 times in 100, and then one to four; at depth 3 it is 25
            // in 100 and exactly one. The depth test has to stay in front: at depth 4 this range
            // would be between(1, 0), which divides by zero.
            auto count = random_.between(1, 4 - depth);
            PlistValue children = PlistValue::array();
            for (std::int64_t i = 0; i < count; ++i) children.append(makeItem(used, depth + 1));
            item.set("_items", children);
        }
        return item;
    }

    // Draws two to five rows with repetition and skips those that nest, which ends the recursion
    // through value() after one level. Byte sizes are skipped too, since they belong in pairs of
    // text and number. A unit may therefore end up with fewer properties than draws, or with its
    // name alone.
    PlistValue unit(const std::vector<const PropertyShape*>& used) {
        PlistValue u = PlistValue::dictionary();
        u.set("_name", PlistValue::string(title()));
        auto count = random_.between(2, 5);
        for (std::int64_t i = 0; i < count; ++i) {
            const PropertyShape* p = used[random_.below(used.size())];
            if (isScalar(p->kind) && p->kind != Kind::ByteSize) u.set(p->id, value(p->kind, used));
        }
        return u;
    }

    // `used` matters only to the unit kinds, which pass it on to unit(). The switch has no
    // default, so a compiler can warn when a new kind has no case.
    PlistValue value(Kind kind, const std::vector<const PropertyShape*>& used) {
        switch (kind) {
        case Kind::Vendor: return PlistValue::string(random_.pick(kVendors));
        case Kind::Product: return PlistValue::string(random_.pick(kProducts));
        case Kind::KindName: return PlistValue::string(random_.pick(kKinds));
        case Kind::Place: return PlistValue::string(random_.pick(kPlaces));
        case Kind::NonAscii: return PlistValue::string(random_.pick(kNonAscii));
        case Kind::Serial: return PlistValue::string(hex(random_.between(8, 20)));
        case Kind::Uuid: return PlistValue::string(uuid());
        case Kind::Mac: return PlistValue::string(mac());
        case Kind::Path: return PlistValue::string(path());
        case Kind::Version: return PlistValue::string(version());
        case Kind::YesNo: return PlistValue::string(random_.chance(50) ? "Yes" : "No");
        case Kind::HexId: {
            // Seven bytes are needed: the prefix, four digits and the terminating zero. The draw
            // stays below 0x10000, so a fifth digit cannot appear; 255 gives "0x00ff".
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "0x%04x", static_cast<unsigned>(random_.below(0x10000)));
            return PlistValue::string(buffer);
        }
        case Kind::ByteSize: return PlistValue::integer(random_.between(1, std::int64_t(1) << 42));
        case Kind::Count: return PlistValue::integer(random_.between(0, 32));
        case Kind::BigInt:
            // Now and then a value above INT64_MAX, which needs the unsigned form.
            if (random_.chance(2)) return PlistValue::unsignedInteger(random_.next() | (std::uint64_t(1) << 63));
            // A shift of at least 1 clears the top bit, so the cast cannot turn negative. The
            // varying shift spreads the magnitudes: by 1 the result is below 2^63, by 40 below
            // 2^24, so numbers of many lengths occur.
            return PlistValue::integer(static_cast<std::int64_t>(random_.next() >> random_.between(1, 40)));
        case Kind::Signed: return PlistValue::integer(random_.between(-100, 20));
        // Half the values keep all their digits and half are rounded to one decimal, so both long
        // and short number texts are written: a fraction of 0.12345 gives 12.345 or 12.3.
        case Kind::Real: return PlistValue::real(random_.chance(50) ? random_.unit() * 100.0
                                                                      : std::round(random_.unit() * 1000.0) / 10.0);
        case Kind::Bool: return PlistValue::boolean(random_.chance(70));
        case Kind::Date: return PlistValue::date(std::floor(kDateLow + random_.unit() * (kDateHigh - kDateLow)));
        // At most 48 bytes, which fits one line of base64 as sizeAt() counts it; the blobs below
        // take three lines for 128 bytes or five for 256.
        case Kind::Data: return PlistValue::data(bytes(static_cast<std::size_t>(random_.between(6, 48))));
        case Kind::Blob: return PlistValue::data(bytes(random_.chance(50) ? 128 : 256));
        case Kind::Unit: return unit(used);
        case Kind::UnitList: {
            PlistValue list = PlistValue::array();
            auto count = random_.between(1, 4);
            for (std::int64_t i = 0; i < count; ++i) list.append(unit(used));
            return list;
        }
        case Kind::StringList: {
            PlistValue list = PlistValue::array();
            auto count = random_.between(1, 4);
            for (std::int64_t i = 0; i < count; ++i)
                list.append(PlistValue::string(random_.chance(50) ? ipAddress() : std::string(random_.pick(kVendors))));
            return list;
        }
        }
        return PlistValue::string("");
    }

    // The running number makes every title in the document different, although the words repeat.
    // Items and units draw from the same counter, which starts at 1.
    std::string title() {
        std::string s;
        if (random_.chance(8))
            s = std::string(random_.pick(kNonAscii));
        else
            s = std::string(random_.pick(kProducts));
        s += " #";
        s += std::to_string(++counter_);
        return s;
    }

    // Takes one draw per character, so the length also decides how far the stream moves. The array
    // holds a terminating zero as a seventeenth element, which below(16) cannot reach.
    std::string hex(std::int64_t length) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        std::string s(static_cast<std::size_t>(length), '0');
        for (char& c : s) c = kDigits[random_.below(16)];
        return s;
    }

    std::string uuid() {
        std::string s = hex(32);
        // Each position counts the hyphens already inserted, so the order must be ascending. The
        // result has groups of 8, 4, 4, 4 and 12 digits.
        for (std::size_t at : {8u, 13u, 18u, 23u}) s.insert(at, 1, '-');
        return s;
    }

    std::string mac() {
        // Six pairs and five colons make 17 characters, plus the terminating zero. One draw
        // supplies all six bytes, lowest first, and its top 16 bits are not used.
        char buffer[18];
        std::uint64_t v = random_.next();
        std::snprintf(buffer, sizeof buffer, "%02x:%02x:%02x:%02x:%02x:%02x", unsigned(v & 0xff),
                      unsigned(v >> 8 & 0xff), unsigned(v >> 16 & 0xff), unsigned(v >> 24 & 0xff),
                      unsigned(v >> 32 & 0xff), unsigned(v >> 40 & 0xff));
        return buffer;
    }

    // The two lowest bytes of a single draw become the last two parts: 0x0A01 gives 192.168.1.10.
    // Both can be anything from 0 to 255.
    std::string ipAddress() {
        std::uint64_t v = random_.next();
        return "192.168." + std::to_string(v & 0xff) + "." + std::to_string(v >> 8 & 0xff);
    }

    // Two to six directories, where the same one may come twice, then a file name with six random
    // digits, as in "/usr/lib/lib3FA09C.so.4". Few words, many different paths.
    std::string path() {
        std::string s;
        auto parts = random_.between(2, 6);
        for (std::int64_t i = 0; i < parts; ++i) {
            s += '/';
            s += random_.pick(kPathParts);
        }
        s += "/lib" + hex(6) + ".so." + std::to_string(random_.between(0, 9));
        return s;
    }

    std::string version() {
        return std::to_string(random_.between(0, 12)) + "." + std::to_string(random_.between(0, 30)) + "." +
               std::to_string(random_.between(0, 200));
    }

    // One draw fills eight bytes, lowest first, taken out by shifting, so the byte order of the
    // machine has no effect. The inner test on n stops a short tail: six bytes use one draw and
    // drop its last two bytes.
    std::string bytes(std::size_t n) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; i += 8) {
            std::uint64_t v = random_.next();
            for (std::size_t k = i; k < n && k < i + 8; ++k, v >>= 8) s[k] = static_cast<char>(v & 0xff);
        }
        return s;
    }

    // Decimal gigabytes with two places: 1500000000 gives "1.50 GB".
    static std::string sizeText(std::int64_t bytes) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.2f GB", static_cast<double>(bytes) / 1e9);
        return buffer;
    }

    // Changes ASCII letters only and ignores the locale, so "SerialATA" becomes "serialata" under
    // any language setting.
    static std::string lower(std::string_view s) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }

public:
    // Static and public because estimateXmlSize() measures values without a generator. The same
    // count steers record(), so the two agree on what a byte of output is.
    static std::size_t sizeAt(const PlistValue& value, std::size_t depth);

private:
    Random random_;
    // Goes on counting across records and is not reset, which is what keeps titles unique in the
    // whole document.
    unsigned counter_ = 0;
};

// Counts bytes, not characters. An ampersand or carriage return grows from one byte to five, an
// angle bracket to four; quotes are counted as they stand. "AT&T Wireless" has 13 bytes and counts
// as 17.
std::size_t escapedLength(std::string_view s) {
    std::size_t n = s.size();
    for (char c : s) {
        if (c == '&' || c == '\r') n += 4;
        else if (c == '<' || c == '>') n += 3;
    }
    return n;
}

// Adds up what the writer would put out, without building the text. Depth is the number of tabs
// before a line, and each constant holds the tags and the newline: a string's tags take 17 bytes,
// which makes 18. If the writer's layout changes, these numbers must change with it.
std::size_t Generator::sizeAt(const PlistValue& value, std::size_t depth) {
    switch (value.type()) {
    case PlistType::Null: return 0;
    case PlistType::String: return depth + 18 + escapedLength(value.stringValue());
    case PlistType::Integer: {
        std::string digits = value.description();
        return depth + 20 + digits.size();
    }
    case PlistType::Real: return depth + 14 + 17;  // the shortest form of a random fraction has about 17 digits
    case PlistType::Boolean: return depth + (value.boolValue() ? 8 : 9);
    case PlistType::Date: return depth + 34;
    case PlistType::Data: {
        std::size_t n = value.dataValue().size();
        if (n == 0) return depth + 14;
        // Rounds up to lines of 57 bytes, each 76 characters in base64: 57 bytes take one line, 58
        // take two.
        std::size_t lines = (n + 56) / 57;
        // The tags stand on lines of their own, hence twice the depth. At depth 4, 128 bytes give
        // 8 + 15 for the tags, 3 * 5 for tabs and newlines, and 172 characters of base64, 210 in
        // all.
        return 2 * depth + 15 + lines * (depth + 1) + (n + 2) / 3 * 4;
    }
    case PlistType::Array: {
        if (value.empty()) return depth + 9;
        std::size_t n = 2 * depth + 17;
        for (const PlistValue& v : value.elements()) n += sizeAt(v, depth + 1);
        return n;
    }
    case PlistType::Dictionary: {
        if (value.empty()) return depth + 8;
        std::size_t n = 2 * depth + 15;
        // A key has its own line, one tab deeper than the dictionary, and its value follows on the
        // next line at the same depth. The 12 is the key's tags and newline.
        for (const PlistDictEntry& e : value.entries())
            n += depth + 1 + 12 + escapedLength(e.key) + sizeAt(e.value, depth + 1);
        return n;
    }
    }
    return 0;
}

}  // namespace

// A new generator for each call starts both the stream and the title counter afresh, so one call
// does not affect the next. The size is a target: every record carries its metadata even when the
// size asked for is tiny.
PlistValue generateReport(std::size_t xmlBytes, std::uint64_t seed) {
    Generator generator(seed);
    return generator.document(xmlBytes);
}

// The root is measured at depth 0, the numbering record() follows when it takes itself as depth 1
// and its items as depth 3. The fixed bytes added here are not part of the budgets in document().
std::size_t estimateXmlSize(const PlistValue& value) {
    // The declaration, <plist version="1.0"> and </plist>.
    return 39 + 23 + 9 + Generator::sizeAt(value, 0);
}

}  // namespace rg::bench

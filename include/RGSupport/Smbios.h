// SMBIOS (DMI) tables: the firmware's description of the machine. Reads the
// kernel's copy (/sys/firmware/dmi/tables/{smbios_entry_point,DMI}) through
// the path context, or a dump file (entry point at offset 0, the table at the
// offset that the entry point gives), splits the table into structures and
// decodes the ones that the reporters need. When the tables cannot be read
// (an unprivileged user, a machine without them), the identity facts come
// from /sys/class/dmi/id instead, which the kernel mostly lets anyone read.
//
// Parsing never reads outside its input: a bad length, a string index past
// the string set, an unterminated string set or a truncated table stops or
// skips with one line in problems(), and what was read before stays.
#pragma once

#include <RGSupport/Export.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rg {

class PathContext;

namespace smbios {

struct Version {
    int major = 0;
    int minor = 0;
    int docrev = 0;
    bool atLeast(int wantMajor, int wantMinor) const noexcept {
        return major > wantMajor || (major == wantMajor && minor >= wantMinor);
    }
};

// One structure: its formatted area (header included) and its string set.
class RG_EXPORT Structure {
public:
    Structure(std::string formatted, std::vector<std::string> strings);

    std::uint8_t type() const noexcept { return static_cast<std::uint8_t>(formatted_[0]); }
    std::uint8_t length() const noexcept { return static_cast<std::uint8_t>(formatted_.size()); }
    std::uint16_t handle() const noexcept { return word(2).value_or(0); }

    // Little-endian fields at an offset of the formatted area; nullopt past its end.
    std::optional<std::uint8_t> byte(std::size_t offset) const noexcept;
    std::optional<std::uint16_t> word(std::size_t offset) const noexcept;
    std::optional<std::uint32_t> dword(std::size_t offset) const noexcept;
    std::optional<std::uint64_t> qword(std::size_t offset) const noexcept;
    // The string that the byte at offset names (1-based); nullopt for index 0,
    // an index past the string set, or an offset past the formatted area.
    std::optional<std::string> string(std::size_t offset) const;
    // The raw bytes of the formatted area, from offset on (empty past its end).
    std::string_view bytes(std::size_t offset, std::size_t count) const noexcept;
    const std::vector<std::string>& strings() const noexcept { return strings_; }

private:
    std::string formatted_;
    std::vector<std::string> strings_;
};

class RG_EXPORT Table {
public:
    // The kernel's form: the entry point file and the table file.
    static Table parse(std::string_view entryPoint, std::string_view table);
    // A dump file: the entry point at offset 0, the table where it says.
    static Table parseDump(std::string_view dump);

    const Version& version() const noexcept { return version_; }
    const std::vector<Structure>& structures() const noexcept { return structures_; }
    // One line per problem met while reading, in order.
    const std::vector<std::string>& problems() const noexcept { return problems_; }
    bool empty() const noexcept { return structures_.empty(); }

    const Structure* first(std::uint8_t type) const noexcept;
    std::vector<const Structure*> ofType(std::uint8_t type) const;
    const Structure* byHandle(std::uint16_t handle) const noexcept;

private:
    void addProblem(std::string line);
    void walk(std::string_view table, std::optional<std::size_t> count, bool stopAtEnd);
    bool readEntryPoint(std::string_view entry, std::uint64_t& tableOffset, std::size_t& tableLength,
                        std::optional<std::size_t>& count, bool& stopAtEnd);

    Version version_;
    std::vector<Structure> structures_;
    std::vector<std::string> problems_;
};

// Decoded facts. Strings are as the firmware wrote them, with trailing
// white space removed; empty strings are left out.

struct Bios {  // type 0
    std::optional<std::string> vendor, version, releaseDate;
    std::optional<std::string> biosRevision;      // "5.26" (major.minor), when given
    std::optional<std::string> firmwareRevision;  // the embedded controller's, when not 0xFF
};

struct System {  // type 1
    std::optional<std::string> manufacturer, productName, version, serialNumber, sku, family;
    std::optional<std::string> uuid;  // "03000200-0400-0500-0006-000700080009"; absent when all 0x00 or all 0xFF
};

struct Board {  // type 2
    std::optional<std::string> manufacturer, productName, version, serialNumber, assetTag;
};

struct Chassis {  // type 3
    std::optional<std::string> manufacturer, version, serialNumber, assetTag;
    std::optional<std::uint8_t> typeCode;  // without the lock bit
    std::optional<std::string> typeName;   // "Notebook", "Desktop", ...
};

struct Processor {  // type 4
    std::optional<std::string> socket, manufacturer, version, serialNumber, partNumber;
    bool populated = false;
    std::optional<unsigned> maxSpeedMHz, currentSpeedMHz;
    std::optional<unsigned> coreCount, coresEnabled, threadCount, threadsEnabled;
};

struct MemoryArray {  // type 16
    std::uint16_t handle = 0;
    std::optional<std::uint8_t> use;             // 0x03: system memory
    std::optional<std::string> errorCorrection;  // "None", "Single-bit ECC", ...
    std::optional<std::uint8_t> errorCorrectionCode;
    std::optional<std::uint64_t> maximumCapacityBytes;
    std::optional<unsigned> deviceCount;
};

struct MemoryDevice {  // type 17
    std::uint16_t handle = 0;
    std::optional<std::uint16_t> arrayHandle;
    bool installed = false;                  // size known and not zero, or unknown but given
    std::optional<std::uint64_t> sizeBytes;  // absent when unknown or empty
    std::optional<std::string> locator, bankLocator, manufacturer, serialNumber, assetTag, partNumber;
    std::optional<std::string> formFactor, type, typeDetail;  // names ("DIMM", "DDR4", "Synchronous")
    std::optional<unsigned> speedMTs, configuredSpeedMTs;
    std::optional<unsigned> rank;
    std::optional<unsigned> minimumMillivolts, maximumMillivolts, configuredMillivolts;
    std::optional<unsigned> totalWidth, dataWidth;
};

// A string index past a structure's string set gives no string and, with
// problems given, one line there.
using Problems = std::vector<std::string>;
RG_EXPORT Bios decodeBios(const Structure& s, Problems* problems = nullptr);
RG_EXPORT System decodeSystem(const Structure& s, const Version& version, Problems* problems = nullptr);
RG_EXPORT Board decodeBoard(const Structure& s, Problems* problems = nullptr);
RG_EXPORT Chassis decodeChassis(const Structure& s, Problems* problems = nullptr);
RG_EXPORT Processor decodeProcessor(const Structure& s, Problems* problems = nullptr);
RG_EXPORT MemoryArray decodeMemoryArray(const Structure& s);
RG_EXPORT MemoryDevice decodeMemoryDevice(const Structure& s, Problems* problems = nullptr);

// The SMBIOS chassis type name of a code (lock bit removed), or nullopt.
RG_EXPORT std::optional<std::string> chassisTypeName(unsigned code);

// What the reporters use, from the tables or, without them, from
// /sys/class/dmi/id.
struct Facts {
    enum class Source { None, Tables, SysfsIds };
    Source source = Source::None;
    Version version;
    std::optional<Bios> bios;
    std::optional<System> system;
    std::optional<Board> board;
    std::optional<Chassis> chassis;
    std::vector<Processor> processors;
    std::vector<MemoryArray> memoryArrays;
    std::vector<MemoryDevice> memoryDevices;
};

// Facts of a parsed table; decoding problems are added to problems.
RG_EXPORT Facts factsFromTable(const Table& table, Problems* problems = nullptr);
// Reads the machine under the path context: the tables, else the sysfs
// identity files. Problems in the tables are logged, one line each, at
// most 32 lines.
RG_EXPORT Facts readFacts(const PathContext& machine);
// True when the machine has the tables but this process may not read them
// (they are readable by root only): the facts then come from the identity
// files, without memory modules, processors' sockets and the serials that
// only root may read.
RG_EXPORT bool tablesDenied(const PathContext& machine);
// readFacts of PathContext::system(), read once per process.
RG_EXPORT const Facts& systemFacts();

// Installed memory of the system-memory arrays in bytes (devices in other
// arrays, such as flash, do not count); nullopt without any sized device.
RG_EXPORT std::optional<std::uint64_t> installedMemoryBytes(const Facts& facts);

// A memory size as firmware tools write it: the largest binary unit that
// holds it without a fraction, or two units' worth when needed: "16 GB",
// "512 MB", "1536 MB".
RG_EXPORT std::string memorySizeText(std::uint64_t bytes);

// True for the texts that firmware leaves in unfilled fields ("To Be Filled
// By O.E.M.", "Default string", "Not Specified", "None", "00000000",
// "SerNum0", ...), compared case-insensitively without the blanks around
// them; an empty text is one too. The one list for every SMBIOS string.
RG_EXPORT bool isPlaceholder(std::string_view text);
// The value unless it is absent or a placeholder.
RG_EXPORT std::optional<std::string> meaningful(const std::optional<std::string>& value);

}  // namespace smbios
}  // namespace rg

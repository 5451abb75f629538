// SMBIOS entry points and the structure walk. Every read is checked against
// the bytes at hand; a problem adds one line and stops or skips, keeping what
// was read before it.
#include <RGSupport/Smbios.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace rg::smbios {

namespace {

constexpr std::size_t kMaxProblems = 32;       // a hostile table must not flood the log
constexpr std::size_t kMaxStructures = 65536;  // more than any 16-bit handle space holds
constexpr std::uint8_t kEndOfTable = 127;

std::uint16_t le16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}
std::uint32_t le32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(le16(bytes, at)) | (static_cast<std::uint32_t>(le16(bytes, at + 2)) << 16);
}
std::uint64_t le64(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint64_t>(le32(bytes, at)) | (static_cast<std::uint64_t>(le32(bytes, at + 4)) << 32);
}

bool checksumOk(std::string_view bytes) {
    unsigned sum = 0;
    for (char c : bytes) sum += static_cast<std::uint8_t>(c);
    return (sum & 0xFF) == 0;
}

std::string hex(unsigned value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", width, value);
    return text;
}

}  // namespace

Structure::Structure(std::string formatted, std::vector<std::string> strings)
    : formatted_(std::move(formatted)), strings_(std::move(strings)) {}

std::optional<std::uint8_t> Structure::byte(std::size_t offset) const noexcept {
    if (offset >= formatted_.size()) return std::nullopt;
    return static_cast<std::uint8_t>(formatted_[offset]);
}
std::optional<std::uint16_t> Structure::word(std::size_t offset) const noexcept {
    if (offset + 2 > formatted_.size()) return std::nullopt;
    return le16(formatted_, offset);
}
std::optional<std::uint32_t> Structure::dword(std::size_t offset) const noexcept {
    if (offset + 4 > formatted_.size()) return std::nullopt;
    return le32(formatted_, offset);
}
std::optional<std::uint64_t> Structure::qword(std::size_t offset) const noexcept {
    if (offset + 8 > formatted_.size()) return std::nullopt;
    return le64(formatted_, offset);
}
std::optional<std::string> Structure::string(std::size_t offset) const {
    const std::optional<std::uint8_t> index = byte(offset);
    if (!index || *index == 0 || *index > strings_.size()) return std::nullopt;
    return strings_[*index - 1];
}
std::string_view Structure::bytes(std::size_t offset, std::size_t count) const noexcept {
    if (offset >= formatted_.size()) return {};
    return std::string_view(formatted_).substr(offset, count);
}

void Table::addProblem(std::string line) {
    if (problems_.size() < kMaxProblems) {
        problems_.push_back("SMBIOS: " + std::move(line));
    } else if (problems_.size() == kMaxProblems) {
        problems_.push_back("SMBIOS: further problems not shown");
    }
}

// Reads an entry point: the version, and where the table is, how long, and
// how to know its end. False when it is no entry point at all.
bool Table::readEntryPoint(std::string_view entry, std::uint64_t& tableOffset, std::size_t& tableLength,
                           std::optional<std::size_t>& count, bool& stopAtEnd) {
    if (entry.size() >= 5 && entry.substr(0, 5) == "_SM3_") {
        if (entry.size() < 0x18) {
            addProblem("the 3.0 entry point is cut short (" + std::to_string(entry.size()) + " bytes)");
            return false;
        }
        const std::size_t length = static_cast<std::uint8_t>(entry[6]);
        if (length < 0x18 || length > entry.size())
            addProblem("the 3.0 entry point gives a length of " + std::to_string(length) + " bytes");
        else if (!checksumOk(entry.substr(0, length)))
            addProblem("the 3.0 entry point's checksum does not add up");
        version_ = {static_cast<std::uint8_t>(entry[7]), static_cast<std::uint8_t>(entry[8]),
                    static_cast<std::uint8_t>(entry[9])};
        tableLength = le32(entry, 0x0C);
        tableOffset = le64(entry, 0x10);
        count.reset();
        stopAtEnd = true;
        return true;
    }
    if (entry.size() >= 4 && entry.substr(0, 4) == "_SM_") {
        if (entry.size() < 0x1F) {
            addProblem("the entry point is cut short (" + std::to_string(entry.size()) + " bytes)");
            return false;
        }
        const std::size_t length = static_cast<std::uint8_t>(entry[5]);
        if (length < 0x1E || length > entry.size())
            addProblem("the entry point gives a length of " + std::to_string(length) + " bytes");
        else if (!checksumOk(entry.substr(0, length)))
            addProblem("the entry point's checksum does not add up");
        if (entry.substr(0x10, 5) != "_DMI_") addProblem("the entry point lacks its _DMI_ part");
        version_ = {static_cast<std::uint8_t>(entry[6]), static_cast<std::uint8_t>(entry[7]), 0};
        // Some firmware writes 2.51 for 2.5 and 2.33 for 2.3.
        if (version_.major == 2 && version_.minor == 51) version_.minor = 6;
        if (version_.major == 2 && version_.minor == 33) version_.minor = 3;
        tableLength = le16(entry, 0x16);
        tableOffset = le32(entry, 0x18);
        count = le16(entry, 0x1C);
        stopAtEnd = false;
        return true;
    }
    if (entry.size() >= 5 && entry.substr(0, 5) == "_DMI_") {
        if (entry.size() < 0x0F) {
            addProblem("the legacy entry point is cut short (" + std::to_string(entry.size()) + " bytes)");
            return false;
        }
        const std::uint8_t bcd = static_cast<std::uint8_t>(entry[0x0E]);
        version_ = {bcd >> 4, bcd & 0x0F, 0};
        tableLength = le16(entry, 0x06);
        tableOffset = le32(entry, 0x08);
        count = le16(entry, 0x0C);
        stopAtEnd = false;
        return true;
    }
    addProblem("no entry point (\"_SM_\", \"_SM3_\" or \"_DMI_\") found");
    return false;
}

Table Table::parse(std::string_view entryPoint, std::string_view table) {
    Table result;
    std::uint64_t offset = 0;
    std::size_t length = 0;
    std::optional<std::size_t> count;
    bool stopAtEnd = true;
    if (!result.readEntryPoint(entryPoint, offset, length, count, stopAtEnd)) return result;
    // The kernel's table file is the table itself; the entry point's address
    // is physical. A 3.0 entry point gives only a maximum size.
    if (length > table.size() && !stopAtEnd) {
        result.addProblem("the table holds " + std::to_string(table.size()) + " bytes of the " +
                          std::to_string(length) + " that the entry point gives");
        length = table.size();
    }
    if (stopAtEnd && (length == 0 || length > table.size())) length = table.size();
    result.walk(table.substr(0, length), count, stopAtEnd);
    return result;
}

Table Table::parseDump(std::string_view dump) {
    Table result;
    std::uint64_t offset = 0;
    std::size_t length = 0;
    std::optional<std::size_t> count;
    bool stopAtEnd = true;
    if (!result.readEntryPoint(dump, offset, length, count, stopAtEnd)) return result;
    if (offset >= dump.size()) {
        result.addProblem("the table offset " + std::to_string(offset) + " lies past the end of the dump (" +
                          std::to_string(dump.size()) + " bytes)");
        return result;
    }
    const std::size_t available = dump.size() - static_cast<std::size_t>(offset);
    if (length > available && !stopAtEnd) {
        result.addProblem("the dump holds " + std::to_string(available) + " bytes of the " + std::to_string(length) +
                          "-byte table");
        length = available;
    }
    if (length > available) length = available;
    result.walk(dump.substr(static_cast<std::size_t>(offset), length), count, stopAtEnd);
    return result;
}

void Table::walk(std::string_view table, std::optional<std::size_t> count, bool stopAtEnd) {
    structures_.reserve(std::min<std::size_t>(count.value_or(table.size() / 32), table.size() / 6 + 1));
    std::size_t at = 0;
    while (at < table.size()) {
        if (count && structures_.size() >= *count) break;
        if (structures_.size() >= kMaxStructures) {
            addProblem("more than " + std::to_string(kMaxStructures) + " structures; the rest is not read");
            break;
        }
        if (table.size() - at < 4) {
            addProblem("the table ends inside a structure header at offset " + std::to_string(at));
            break;
        }
        const std::uint8_t type = static_cast<std::uint8_t>(table[at]);
        const std::size_t length = static_cast<std::uint8_t>(table[at + 1]);
        const std::uint16_t handle = le16(table, at + 2);
        if (length < 4) {
            addProblem("structure " + std::to_string(structures_.size()) + " (handle " + hex(handle, 4) +
                       ") gives an invalid length of " + std::to_string(length) + "; the table is broken from here");
            break;
        }
        if (length > table.size() - at) {
            addProblem("structure type " + std::to_string(type) + " (handle " + hex(handle, 4) +
                       ") runs past the end of the table");
            break;
        }
        // The string set: NUL-terminated strings, ended by a second NUL (two
        // NULs right after the formatted area when there are none).
        const std::size_t stringsStart = at + length;
        std::size_t end = stringsStart;
        while (end + 1 < table.size() && (table[end] != '\0' || table[end + 1] != '\0')) ++end;
        if (end + 1 >= table.size()) {
            addProblem("structure type " + std::to_string(type) + " (handle " + hex(handle, 4) +
                       ") has an unterminated string set; the table ends there");
            break;
        }
        std::vector<std::string> strings;
        for (std::size_t cursor = stringsStart; cursor < end;) {
            const void* nul = std::memchr(table.data() + cursor, '\0', end + 1 - cursor);
            const std::size_t stop = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - table.data()) : end;
            strings.emplace_back(table.substr(cursor, stop - cursor));
            cursor = stop + 1;
        }
        const std::size_t cursor = end + 2;
        structures_.emplace_back(std::string(table.substr(at, length)), std::move(strings));
        at = cursor;
        if (type == kEndOfTable && stopAtEnd) break;
    }
}

const Structure* Table::first(std::uint8_t type) const noexcept {
    for (const Structure& s : structures_)
        if (s.type() == type) return &s;
    return nullptr;
}

std::vector<const Structure*> Table::ofType(std::uint8_t type) const {
    std::vector<const Structure*> found;
    for (const Structure& s : structures_)
        if (s.type() == type) found.push_back(&s);
    return found;
}

const Structure* Table::byHandle(std::uint16_t handle) const noexcept {
    for (const Structure& s : structures_)
        if (s.handle() == handle) return &s;
    return nullptr;
}

}  // namespace rg::smbios

// The SMBIOS table reader on made-up and damaged tables: each case reads
// what is sound, names the damage in one line, and never reads outside its
// input (the sanitizer build checks the last part).
#include "FixturePackages.h"
#include "PeerTools.h"

#include <RGSupport/PathContext.h>
#include <RGSupport/Smbios.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace smbios = rg::smbios;

// A structure: header, the rest of the formatted area, then the strings.
std::string structure(std::uint8_t type, std::uint16_t handle, std::string body,
                      const std::vector<std::string>& strings = {}) {
    // Builds the bytes in the order of the SMBIOS layout. structure(127, 2, "") gives 7F 04 02 00
    // 00 00: four bytes of header and two zero bytes for the empty string set.
    std::string bytes;
    bytes += static_cast<char>(type);
    // The length covers the header and the body but not the strings. It is one byte, so a body may
    // have at most 251 bytes.
    bytes += static_cast<char>(4 + body.size());
    bytes += static_cast<char>(handle & 0xFF);
    bytes += static_cast<char>(handle >> 8);
    bytes += body;
    // Strings end with one zero byte each, and a further one closes the set. A set without strings
    // still needs two, hence the extra byte when the list is empty.
    for (const std::string& s : strings) bytes += s + '\0';
    if (strings.empty()) bytes += '\0';
    bytes += '\0';
    return bytes;
}

// Type 127 is the SMBIOS end-of-table structure. With no body and no strings it takes six bytes.
std::string endOfTable(std::uint16_t handle) { return structure(127, handle, ""); }

// Overwrites width bytes in place, lowest byte first: 500 in two bytes becomes F4 01. The string
// must already reach at + width, because the index is not checked, and higher bytes of a value
// that is too large are dropped.
void putLe(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A 3.x entry point for a table of the given size, with a correct checksum.
std::string entryPoint3(std::size_t tableSize, std::uint64_t tableOffset = 0x20, int major = 3, int minor = 3) {
    // The entry point has 0x18 bytes. The default table offset of 0x20 thus leaves a gap of eight,
    // which the dumps in damageCases fill with zero bytes.
    std::string ep(0x18, '\0');
    ep.replace(0, 5, "_SM3_");
    ep[6] = 0x18;
    ep[7] = static_cast<char>(major);
    ep[8] = static_cast<char>(minor);
    ep[10] = 1;
    putLe(ep, 0x0C, tableSize, 4);
    putLe(ep, 0x10, tableOffset, 8);
    // The checksum makes all bytes add up to 0 modulo 256. It has to be worked out last, while its
    // own byte is still 0: a sum ending in 0x5A stores 0xA6. Fields changed afterwards would make
    // it wrong, which the bad checksum case uses.
    unsigned sum = 0;
    for (char c : ep) sum += static_cast<std::uint8_t>(c);
    ep[5] = static_cast<char>(0x100 - (sum & 0xFF));
    return ep;
}

// A 2.x entry point: version, table length, structure count and where the table lies.
std::string entryPoint2(std::size_t tableSize, std::uint16_t count, std::uint32_t tableOffset = 0x20, int minor = 8) {
    // Here the table length has two bytes, against four in the 3.x form, so a table may have at
    // most 65535. The structure count is a field of its own, and the reader stops when it is
    // reached.
    std::string ep(0x1F, '\0');
    ep.replace(0, 4, "_SM_");
    ep[5] = 0x1F;
    ep[6] = 2;
    ep[7] = static_cast<char>(minor);
    ep.replace(0x10, 5, "_DMI_");
    putLe(ep, 0x16, tableSize, 2);
    putLe(ep, 0x18, tableOffset, 4);
    putLe(ep, 0x1C, count, 2);
    // The same rule as in entryPoint3, but the checksum is byte 4, because the anchor "_SM_" is
    // one character shorter.
    unsigned sum = 0;
    for (char c : ep) sum += static_cast<std::uint8_t>(c);
    ep[4] = static_cast<char>(0x100 - (sum & 0xFF));
    return ep;
}

// A memory device of SMBIOS 3.3 with a 16 GB DDR5 module.
std::string memoryDevice(std::uint16_t handle, std::size_t length = 0x5C) {
    // The body starts after the four-byte header, while the offsets below count from the start of
    // the structure as in the SMBIOS tables. That is why set() takes 4 off.
    std::string body(length - 4, '\0');
    auto set = [&body](std::size_t offset, std::uint64_t value, int width) {
        // A field that does not fit into the chosen length is left out whole. With length 0x22 the
        // body has 30 bytes: the two bytes at 0x20 still fit, the four at 0x54 do not.
        if (offset - 4 + width <= body.size()) putLe(body, offset - 4, value, width);
    };
    set(0x0C, 0x7FFF, 2);  // the size is in the extended field
    set(0x1C, 16384, 4);   // 16 GB
    set(0x0E, 0x0D, 1);    // SODIMM
    set(0x10, 1, 1);       // locator: string 1
    set(0x11, 2, 1);       // bank: string 2
    set(0x12, 0x22, 1);    // DDR5
    set(0x13, 0x4080, 2);  // synchronous, unbuffered
    set(0x15, 0xFFFF, 2);  // the speed is in the extended field
    set(0x54, 5600, 4);
    set(0x17, 3, 1);  // manufacturer: string 3
    set(0x1A, 9, 1);  // part number: string 9, past the set
    set(0x20, 4800, 2);
    // String numbers count from 1, so 1 to 3 name these in order and the 9 set for the part number
    // names nothing.
    return structure(17, handle, body, {"DIMM 0", "BANK 0", "Crucial Technology"});
}

TEST(SmbiosTable, ReadsAKernelTableAndDecodesAMemoryDevice) {
    // The BIOS body of 0x10 bytes makes a structure of 0x14. The filler at the end is counted in
    // the size given to the entry point, so it is the end-of-table structure that has to stop the
    // reader before it.
    const std::string table = structure(0, 0, std::string(0x10, '\0'), {"Vendor", "1.2.3"}) + memoryDevice(1) +
                              endOfTable(2) + std::string(16, '\xAA');  // bytes after the end are not read
    std::string bios = table;
    // The BIOS structure comes first in the table, so its offsets are also offsets into the whole
    // string. Bytes 4 and 5 hold string numbers and were zero, meaning no string, until here.
    bios[4] = 1;  // vendor
    bios[5] = 2;  // version
    const smbios::Table parsed = smbios::Table::parse(entryPoint3(bios.size()), bios);
    // The message is evaluated just when the expectation fails, and then the list has an element
    // for front().
    EXPECT_TRUE(parsed.problems().empty()) << parsed.problems().front();
    // The end-of-table structure counts as one of the three.
    ASSERT_EQ(parsed.structures().size(), 3u);
    EXPECT_EQ(parsed.version().major, 3);
    EXPECT_EQ(parsed.version().minor, 3);

    const smbios::Bios decodedBios = smbios::decodeBios(parsed.structures()[0]);
    EXPECT_EQ(decodedBios.version, "1.2.3");
    EXPECT_FALSE(decodedBios.firmwareRevision);  // the structure is too short to hold it

    const smbios::MemoryDevice device = smbios::decodeMemoryDevice(*parsed.first(17));
    EXPECT_TRUE(device.installed);
    // 0x7FFF in the old size field sends the decoder to the extended one, which counts megabytes:
    // 16384 of them are 16 << 30 bytes.
    EXPECT_EQ(device.sizeBytes, 16ull << 30);
    EXPECT_EQ(device.locator, "DIMM 0");
    EXPECT_EQ(device.bankLocator, "BANK 0");
    EXPECT_EQ(device.type, "DDR5");
    EXPECT_EQ(device.formFactor, "SODIMM");
    // 0x4080 has bits 7 and 14 set; their names are joined by a space, the lower bit first.
    EXPECT_EQ(device.typeDetail, "Synchronous Unbuffered (Unregistered)");
    // 0xFFFF in the two-byte speed field makes the decoder take the four-byte field at 0x54. The
    // configured speed below comes straight from its two-byte field.
    EXPECT_EQ(device.speedMTs, 5600u);
    EXPECT_EQ(device.configuredSpeedMTs, 4800u);
    EXPECT_EQ(device.manufacturer, "Crucial Technology");
    EXPECT_FALSE(device.partNumber);  // string 9 of 3
    EXPECT_EQ(smbios::memorySizeText(*device.sizeBytes), "16 GB");
}

// From version 2.6 on, the first three groups of the UUID are little-endian; before that the bytes
// are printed in stored order. The same bytes 01 to 10 therefore give two different texts.
TEST(SmbiosTable, SystemUuidByteOrderFollowsTheVersion) {
    std::string body(0x15, '\0');
    for (int i = 0; i < 16; ++i) body[0x08 - 4 + i] = static_cast<char>(i + 1);
    // A Structure takes the formatted area alone and the strings as a list, so substr cuts off the
    // two zero bytes that structure() added.
    const smbios::Structure system(structure(1, 0, body).substr(0, 4 + body.size()), {});
    EXPECT_EQ(smbios::decodeSystem(system, {2, 6, 0}).uuid, "04030201-0605-0807-090a-0b0c0d0e0f10");
    EXPECT_EQ(smbios::decodeSystem(system, {2, 5, 0}).uuid, "01020304-0506-0708-090a-0b0c0d0e0f10");
    std::string unset = body;
    // Sixteen bytes of FF stand for a UUID that is not set, so the decoder must give none instead
    // of a row of f's.
    for (int i = 0; i < 16; ++i) unset[0x08 - 4 + i] = '\xFF';
    EXPECT_FALSE(
        smbios::decodeSystem(smbios::Structure(structure(1, 0, unset).substr(0, 4 + unset.size()), {}), {3, 0, 0})
            .uuid);
}

// 0xFF in a one-byte count means that the number is in the matching two-byte field: 0x23 goes with
// 0x2A, 0x24 with 0x2C and 0x25 with 0x2E.
TEST(SmbiosTable, ProcessorCountsUseTheTwoByteExtensions) {
    std::string body(0x32 - 4, '\0');
    // No bounds check as in memoryDevice: the body reaches up to offset 0x32 and the last field
    // written ends at 0x30.
    auto set = [&body](std::size_t offset, std::uint64_t value, int width) { putLe(body, offset - 4, value, width); };
    set(0x16, 2250, 2);
    set(0x18, 0x41, 1);  // populated, enabled
    set(0x23, 0xFF, 1);
    set(0x2A, 96, 2);
    set(0x24, 0xFF, 1);
    set(0x2C, 96, 2);
    set(0x25, 0xFF, 1);
    set(0x2E, 192, 2);
    const std::string bytes = structure(4, 0, body);
    const smbios::Processor cpu = smbios::decodeProcessor(smbios::Structure(bytes.substr(0, 4 + body.size()), {}));
    EXPECT_TRUE(cpu.populated);
    EXPECT_EQ(cpu.currentSpeedMHz, 2250u);
    EXPECT_EQ(cpu.coreCount, 96u);
    EXPECT_EQ(cpu.coresEnabled, 96u);
    EXPECT_EQ(cpu.threadCount, 192u);
}

// One row of the damage test. An empty entry sends table through parseDump, as one file with the
// entry point inside; otherwise both parts go to parse.
struct DamageCase {
    const char* name;
    std::string entry;  // empty: a dump file in table
    std::string table;
    // How many structures must survive, counting an end-of-table structure where the row has one.
    std::size_t structures;
    std::string problem;  // the first problem line, or empty for none
};

std::vector<DamageCase> damageCases() {
    // Two bare structures of six bytes each. These 12 bytes are the sound part in front of the
    // damage in most rows, which is why so many of them expect 2.
    const std::string two = structure(0, 0, "") + structure(1, 1, "");
    std::string zeroLength = two + structure(2, 2, "");
    // The third structure starts at two.size(), so its length byte is the one after: index 13.
    zeroLength[two.size() + 1] = 0;
    std::string longLength = two + structure(2, 2, "");
    // Claims 240 bytes where six are left.
    longLength[two.size() + 1] = static_cast<char>(0xF0);
    std::string unterminated = two + structure(2, 2, "", {"abc"});
    // Takes away both closing zero bytes, the one that ends "abc" and the one that ends the set,
    // so the table stops in the middle of a string.
    unterminated.resize(unterminated.size() - 2);
    std::string dump = entryPoint3(two.size()) + std::string(8, '\0') + two;
    // The offset 0x4000 is 16384, while this dump has 24 + 8 + 12 = 44 bytes, so no structure can
    // be read.
    std::string pastEnd = entryPoint3(two.size(), 0x4000) + std::string(8, '\0') + two;
    // The 2.x entry point is 0x1F bytes long and the table follows without a gap. It promises 200
    // bytes and 12 are there.
    const std::string cutDump = entryPoint2(200, 2, 0x1F) + two;
    // Some rows turn on small numbers. "header cut" adds two bytes, fewer than the four of a
    // header, at offset 12. "2.x count reached" says one structure although two are present, and
    // stopping after the first is not a problem.
    return {
        {"no entry point", "", "garbage", 0, "SMBIOS: no entry point (\"_SM_\", \"_SM3_\" or \"_DMI_\") found"},
        {"short entry point", "_SM3_\x01\x02", two, 0, "SMBIOS: the 3.0 entry point is cut short (7 bytes)"},
        {"zero length", entryPoint3(zeroLength.size()), zeroLength, 2,
         "SMBIOS: structure 2 (handle 0x0002) gives an invalid length of 0; the table is broken from here"},
        {"length past the end", entryPoint3(longLength.size()), longLength, 2,
         "SMBIOS: structure type 2 (handle 0x0002) runs past the end of the table"},
        {"unterminated strings", entryPoint3(unterminated.size()), unterminated, 2,
         "SMBIOS: structure type 2 (handle 0x0002) has an unterminated string set; the table ends there"},
        {"table shorter than said", entryPoint2(500, 2), two, 2,
         "SMBIOS: the table holds " + std::to_string(two.size()) + " bytes of the 500 that the entry point gives"},
        // 3.0 gives a maximum size: a shorter table that ends properly is sound.
        {"table shorter than the maximum", entryPoint3(500), two + endOfTable(2), 3, ""},
        {"header cut", entryPoint3(two.size() + 2), two + "\x11\x05", 2,
         "SMBIOS: the table ends inside a structure header at offset " + std::to_string(two.size())},
        {"2.x count reached", entryPoint2(two.size(), 1), two, 1, ""},
        {"bad checksum",
         [] {
             // Flipping the lowest bit of the checksum puts the sum off by one. The row still
             // expects two structures: a wrong checksum is reported but does not stop the reading.
             std::string ep = entryPoint3(20);
             ep[5] ^= 1;
             return ep;
         }(),
         two, 2, "SMBIOS: the 3.0 entry point's checksum does not add up"},
        {"dump", "", dump, 2, ""},
        {"dump table past its end", "", pastEnd, 0,
         "SMBIOS: the table offset 16384 lies past the end of the dump (" + std::to_string(pastEnd.size()) + " bytes)"},
        {"dump cut short", "", cutDump, 2,
         "SMBIOS: the dump holds " + std::to_string(two.size()) + " bytes of the 200-byte table"},
    };
}

TEST(SmbiosTable, DamagedTablesKeepWhatIsSoundAndSayWhy) {
    for (const DamageCase& c : damageCases()) {
        SCOPED_TRACE(c.name);
        const smbios::Table table =
            c.entry.empty() ? smbios::Table::parseDump(c.table) : smbios::Table::parse(c.entry, c.table);
        EXPECT_EQ(table.structures().size(), c.structures);
        if (c.problem.empty()) {
            EXPECT_TRUE(table.problems().empty()) << table.problems().front();
        } else {
            // Fatal, because the next line reads front().
            ASSERT_FALSE(table.problems().empty());
            EXPECT_EQ(table.problems().front(), c.problem);
        }
        // Decoding whatever was read never reads past a structure.
        const smbios::Facts facts = smbios::factsFromTable(table);
        // The facts count as coming from the tables exactly when at least one structure was read.
        // The rows that expect 0 structures must therefore name another source.
        EXPECT_EQ(facts.source == smbios::Facts::Source::Tables, c.structures > 0);
    }
}

TEST(SmbiosTable, ShortStructuresGiveFewerFacts) {
    // Every decoder on every length from the bare header up: no fact past the end.
    const std::string full = memoryDevice(7);
    // Starts at 4, the size of the bare header, and ends at 0x5C, the full length that
    // memoryDevice builds.
    for (std::size_t length = 4; length <= 0x5C; ++length) {
        std::string formatted = full.substr(0, length);
        // The length byte has to agree with the shortened bytes, or the structure would claim more
        // than it holds.
        formatted[1] = static_cast<char>(length);
        const smbios::Structure s(formatted, {"DIMM 0", "BANK 0", "Crucial Technology"});
        const smbios::MemoryDevice device = smbios::decodeMemoryDevice(s);
        // The locator is the single byte at 0x10, so a structure needs at least 0x11 bytes to hold
        // it.
        EXPECT_EQ(device.locator.has_value(), length > 0x10) << length;
        // The old speed field holds 0xFFFF, so the speed depends on the four bytes from 0x54 to
        // 0x57. Any shorter structure must give no speed rather than 65535.
        EXPECT_EQ(device.speedMTs.has_value(), length >= 0x58) << length;
        (void)smbios::decodeBios(s);
        (void)smbios::decodeSystem(s, {3, 0, 0});
        (void)smbios::decodeBoard(s);
        (void)smbios::decodeChassis(s);
        (void)smbios::decodeProcessor(s);
        (void)smbios::decodeMemoryArray(s);
    }
}

TEST(SmbiosTable, BadStringIndexesAreLoggedAndTheFloodIsCapped) {
    // A hundred memory devices whose every string index points past their
    // (empty) string sets, in the kernel's files under a replaced root.
    std::string table;
    // Seventeen bytes of 9 make structures of 21 bytes, ending at offset 0x14. The locator at 0x10
    // and the bank at 0x11 are inside, the manufacturer at 0x17 is not, so a device has two bad
    // string numbers.
    for (int i = 0; i < 100; ++i) table += structure(17, static_cast<std::uint16_t>(i), std::string(0x11, '\x09'));
    rgtest::TempDir root;
    const std::string folder = root.path() + "/sys/firmware/dmi/tables";
    std::filesystem::create_directories(folder);
    // The count is far above the hundred structures present, so the reading ends with the table's
    // length and not with the count.
    rgtest::writeWholeFile(folder + "/smbios_entry_point", entryPoint2(table.size(), 65535));
    rgtest::writeWholeFile(folder + "/DMI", table);

    rgtest::LogCatcher log;
    const smbios::Facts facts = smbios::readFacts(rg::PathContext(root.path()));
    ASSERT_EQ(facts.memoryDevices.size(), 100u);
    EXPECT_FALSE(facts.memoryDevices.front().locator);
    // 100 devices with two bad numbers make 200 problems. The log shows 32 of them and one closing
    // line for the other 168.
    ASSERT_EQ(log.lines.size(), 33u);
    EXPECT_EQ(log.lines.front(), "SMBIOS: structure type 17 (handle 0x0000) names string 9 of 0");
    EXPECT_EQ(log.lines.back(), "SMBIOS: 168 further problems not shown");
}

TEST(SmbiosTable, IdentityFilesStandInForUnreadableTables) {
    rgtest::TempDir root;
    const std::string folder = root.path() + "/sys/class/dmi/id/";
    std::filesystem::create_directories(folder);
    // The values end in a newline, as the kernel writes these files; the expectations below show
    // that it must be stripped.
    const std::pair<const char*, const char*> files[] = {
        {"sys_vendor", "LENOVO\n"},
        {"product_name", "20L8S07A14\n"},
        {"product_version", "ThinkPad T480s\n"},
        {"bios_version", "N22ET52W (1.29 )\n"},
        {"ec_firmware_release", "1.11\n"},
        {"chassis_type", "10\n"},
        {"product_uuid", "161674cc-2a1e-11b2-a85c-e121881d01b9\n"},
    };
    for (const auto& [name, content] : files) rgtest::writeWholeFile(folder + name, content);
    // Tables that the process may not read count as none.
    std::filesystem::create_directories(root.path() + "/sys/firmware/dmi/tables");
    // Five bytes are just the anchor and there is no DMI file next to it, so the tables yield
    // nothing and the identity files are used.
    rgtest::writeWholeFile(root.path() + "/sys/firmware/dmi/tables/smbios_entry_point", "_SM3_");

    const smbios::Facts facts = smbios::readFacts(rg::PathContext(root.path()));
    EXPECT_EQ(facts.source, smbios::Facts::Source::SysfsIds);
    ASSERT_TRUE(facts.system && facts.bios && facts.chassis);
    EXPECT_EQ(facts.system->manufacturer, "LENOVO");
    EXPECT_EQ(facts.system->version, "ThinkPad T480s");
    EXPECT_EQ(facts.system->uuid, "161674cc-2a1e-11b2-a85c-e121881d01b9");
    // No serial file was written. A missing file must leave its fact unset and must not spoil the
    // others.
    EXPECT_FALSE(facts.system->serialNumber);
    EXPECT_EQ(facts.bios->version, "N22ET52W (1.29 )");
    EXPECT_EQ(facts.bios->firmwareRevision, "1.11");
    // The file holds the number 10 of the chassis type, which is turned into the same name that a
    // table would give.
    EXPECT_EQ(facts.chassis->typeName, "Notebook");

    rgtest::TempDir empty;
    // With neither tables nor identity files the source is None.
    EXPECT_EQ(smbios::readFacts(rg::PathContext(empty.path())).source, smbios::Facts::Source::None);
}

TEST(SmbiosTable, MemorySizeTexts) {
    // The text uses the largest unit that divides the size evenly: 1.5 GB becomes "1536 MB", here
    // written both as 1536 << 20 and as 3 << 29. 1000 fits no larger unit and stays in bytes.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {16ull << 30, "16 GB"}, {512ull << 20, "512 MB"}, {1536ull << 20, "1536 MB"},
        {1ull << 40, "1 TB"},   {3ull << 29, "1536 MB"},  {1000, "1000 bytes"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(smbios::memorySizeText(bytes), text) << bytes;
}

// One list for every SMBIOS string: the fill-ins of system, board and memory
// fields alike, whatever their case and the blanks around them; real values
// that merely look like them stay.
TEST(SmbiosTable, PlaceholdersOfEveryField) {
    // The pairs that lie close together mark the limits of the rule: "SerNum12" is a fill-in but
    // "SerNumber" is not, "0000" is but "0" is not, "FFFFFFFF" is but "FF" is not, and "None" is
    // but "None of them" is not.
    const std::pair<const char*, bool> cases[] = {
        {"None", true},
        {"NONE", true},
        {"Not Specified", true},
        {"  not specified\t", true},
        {"To Be Filled By O.E.M.", true},
        {"To be filled by O.E.M.", true},
        {"Fill By OEM", true},
        {"Default string", true},
        {"0000000", true},
        {"00000000", true},
        {"0000", true},
        {"FFFFFFFF", true},
        {"Unknown", true},
        {"Undefined", true},
        {"SerNum0", true},
        {"SerNum12", true},
        {"PartNum3", true},
        {"AssetTagNum1", true},
        {"0123456789", true},
        {"1234567890", true},
        {"Not Available", true},
        {"No Asset Information", true},
        {"", true},
        {"   ", true},
        {"Samsung", false},
        {"SK Hynix", false},
        {"M393B5270CH0-CH9", false},
        {"160412A2", false},
        {"00162030", false},
        {"0E08", false},
        {"1.33", false},
        {"9000116105", false},
        {"SerNumber", false},
        {"None of them", false},
        {"FF", false},
        {"0", false},
    };
    for (const auto& [text, placeholder] : cases) {
        EXPECT_EQ(smbios::isPlaceholder(text), placeholder) << '"' << text << '"';
        // meaningful() must keep a value exactly when isPlaceholder() rejects it, so that the two
        // cannot drift apart.
        EXPECT_EQ(smbios::meaningful(std::string(text)).has_value(), !placeholder) << '"' << text << '"';
    }
    EXPECT_FALSE(smbios::meaningful(std::nullopt));
}

}  // namespace

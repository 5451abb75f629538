// The EDID decoder: the real EDIDs of the corpus decoded side by side with
// edid-decode, a DisplayID block built here (the corpus has no DisplayID
// name or timing), and a table of damaged EDIDs that must give their
// problems and no crash.
#include "Corpora.h"
#include "PeerTools.h"

#include <RGSupport/Edid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The same constant goes to RG_REQUIRE_CORPUS and to corpusFolder(), so the folder a test checks
// for is the folder it reads.
constexpr std::string_view kEdidCorpus = "edid/linuxhw-EDID";
std::string corpusFolder() { return rgtest::corpusPath(kEdidCorpus); }

// Iterating a missing directory throws, so callers run RG_REQUIRE_CORPUS first. Directory order is
// unspecified, hence the sort: the files are then visited in the same order on each run.
std::vector<fs::path> corpusEdids() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(corpusFolder()))
        if (entry.path().extension() == ".bin") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// What edid-decode prints for the facts the decoder gives.
struct PeerFacts {
    // The defaults stand for a line edid-decode did not print. A model of -1 cannot be mistaken
    // for a real product code, while a serial of 0 is what the test also uses for an absent serial
    // number.
    std::string manufacturer, name, serialString;
    std::vector<std::string> dataStrings;
    long model = -1, serial = 0;
    int week = 0, year = 0, widthCm = 0, heightCm = 0, width = 0, height = 0;
    double refresh = 0;
    std::string version, interface;
    int bitsPerColor = 0;
    bool digital = false, hdmi = false;
    std::vector<std::string> extensions;
};

// Strips trailing spaces only; leading ones stay. Text made up of spaces alone comes back empty,
// which the data string branch of peerFacts uses to skip it.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Reads the report in one pass. The tests form a single else-if chain, so a line sets the facts of
// the first pattern it matches and no others. Patterns that begin with "^    " demand the
// indentation at the line start, so the same words inside a longer label do not count.
PeerFacts peerFacts(const std::string& text) {
    PeerFacts facts;
    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    // Keeps the first "DTD 1" line as the timing to compare. A later line of that form fails the
    // condition and falls through to the next test instead of overwriting the values.
    bool firstTiming = true;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, std::regex("Manufacturer: (\\w+)")))
            facts.manufacturer = m[1];
        else if (std::regex_search(line, m, std::regex("^    Model: (\\d+)")))
            facts.model = std::stol(m[1]);
        else if (std::regex_search(line, m, std::regex("^    Serial Number: (\\d+)")))
            facts.serial = std::stol(m[1]);
        else if (std::regex_search(line, m, std::regex("Made in: week (\\d+) of (\\d+)")))
            facts.week = std::stoi(m[1]), facts.year = std::stoi(m[2]);
        else if (std::regex_search(line, m, std::regex("Made in: (\\d+)")))
            facts.year = std::stoi(m[1]);
        else if (std::regex_search(line, m, std::regex("Structure Version & Revision: ([0-9.]+)")))
            facts.version = m[1];
        else if (std::regex_search(line, m, std::regex("Bits per primary color channel: (\\d+)")))
            facts.bitsPerColor = std::stoi(m[1]);
        else if (std::regex_search(line, m, std::regex("^    (DVI|HDMI-a|HDMI-b|MDDI|DisplayPort) interface")))
            facts.interface = m[1];
        else if (line == "    Digital display")
            facts.digital = true;
        else if (line.find("Vendor-Specific Data Block (HDMI)") != std::string::npos)
            facts.hdmi = true;
        else if (std::regex_search(line, m, std::regex("Maximum image size: (\\d+) cm x (\\d+) cm")))
            facts.widthCm = std::stoi(m[1]), facts.heightCm = std::stoi(m[2]);
        else if (std::regex_search(line, m, std::regex("Display Product Name: '(.*)'")))
            facts.name = trimmed(m[1]);
        else if (std::regex_search(line, m, std::regex("Display Product Serial Number: '(.*)'")))
            facts.serialString = trimmed(m[1]);
        else if (std::regex_search(line, m, std::regex("Alphanumeric Data String: '(.*)'"))) {
            // Blank strings are left out of the list, so the comparison holds only if the decoder
            // leaves them out as well.
            if (std::string value = trimmed(m[1]); !value.empty()) facts.dataStrings.push_back(value);
        } else if (std::regex_search(line, m, std::regex("DTD 1: +(\\d+)x(\\d+) +([0-9.]+) Hz")) && firstTiming) {
            facts.width = std::stoi(m[1]), facts.height = std::stoi(m[2]), facts.refresh = std::stod(m[3]);
            firstTiming = false;
        } else if (std::regex_search(line, m, std::regex("^Block \\d+, (CTA-861|DisplayID) Extension Block")))
            facts.extensions.push_back(m[1]);
    }
    return facts;
}

// Compares two independent readings of each file, field by field. A field added to the decoder is
// covered here only when peerFacts also learns to read it from the edid-decode text.
TEST(Edid, CorpusMatchesEdidDecode) {
    RG_REQUIRE_PEER("edid-decode");
    RG_REQUIRE_CORPUS(kEdidCorpus);
    const std::vector<fs::path> files = corpusEdids();
    // The exact count keeps the loop from passing with nothing to check. It has to change along
    // with the corpus.
    ASSERT_EQ(files.size(), 4u);
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const PeerFacts peer = peerFacts(rgtest::runCommand({"edid-decode", file.string()}).out);
        // An empty manufacturer means the tool's output was not understood. Stopping here avoids a
        // row of misleading mismatches against default values.
        ASSERT_FALSE(peer.manufacturer.empty());
        const rg::EdidParseResult parsed = rg::parseEdid(rgtest::readWholeFile(file.string()));
        ASSERT_TRUE(parsed.edid.has_value());
        // GoogleTest evaluates the streamed message only when the check fails, so front() is not
        // called on an empty list.
        EXPECT_TRUE(parsed.problems.empty()) << parsed.problems.front();
        const rg::Edid& edid = *parsed.edid;
        EXPECT_EQ(edid.manufacturerId, peer.manufacturer);
        EXPECT_EQ(edid.productCode, peer.model);
        // The serial number is optional in the decoder. Absent and zero compare as equal here,
        // because PeerFacts also starts at 0.
        EXPECT_EQ(edid.serialNumber.value_or(0), static_cast<std::uint32_t>(peer.serial));
        EXPECT_EQ(edid.week, peer.week);
        EXPECT_EQ(edid.year, peer.year);
        EXPECT_EQ(edid.version(), peer.version);
        EXPECT_EQ(edid.digital, peer.digital);
        EXPECT_EQ(edid.bitsPerColor, peer.bitsPerColor);
        EXPECT_EQ(edid.interface, peer.interface);
        EXPECT_EQ(edid.hdmi, peer.hdmi);
        EXPECT_EQ(edid.widthCm, peer.widthCm);
        EXPECT_EQ(edid.heightCm, peer.heightCm);
        EXPECT_EQ(edid.monitorName.value_or(""), peer.name);
        EXPECT_EQ(edid.serialString.value_or(""), peer.serialString);
        EXPECT_EQ(edid.dataStrings, peer.dataStrings);
        ASSERT_TRUE(edid.preferredTiming.has_value());
        EXPECT_EQ(edid.preferredTiming->width, peer.width);
        EXPECT_EQ(edid.preferredTiming->height, peer.height);
        // The peer's rate comes from printed decimal text with limited digits, so it is matched to
        // within 0.000005 Hz and not exactly.
        EXPECT_NEAR(edid.preferredTiming->refreshHz, peer.refresh, 5e-6);
        // Must be an ASSERT: the loop below indexes the decoder's list by the length of the peer's
        // list.
        ASSERT_EQ(edid.extensions.size(), peer.extensions.size());
        // rfind with position 0 looks only at the start of the string, so this is a prefix test.
        // The decoder may add a version: "DisplayID 2.0" matches the peer's "DisplayID".
        for (std::size_t i = 0; i < peer.extensions.size(); ++i)
            EXPECT_EQ(edid.extensions[i].rfind(peer.extensions[i], 0), 0u) << edid.extensions[i];
    }
}

// --- EDIDs made or damaged here ---

std::string corpusBytes(const char* name) { return rgtest::readWholeFile(corpusFolder() + "/" + name + ".bin"); }

// Sets the last byte of a 128-byte block so that all 128 bytes add up to 0 modulo 256. With a sum
// of 0x1234 the low byte is 52, and 256 - 52 = 204 is stored. With a low byte of 0 the subtraction
// gives 256, which the outer mask turns into 0. The block must be present in full.
void fixChecksum(std::string& bytes, std::size_t block) {
    unsigned sum = 0;
    for (std::size_t i = block * 128; i < block * 128 + 127; ++i) sum += static_cast<unsigned char>(bytes[i]);
    bytes[block * 128 + 127] = static_cast<char>((256 - (sum & 0xFF)) & 0xFF);
}

// The 4K monitor's EDID (base block and CTA-861 block) changed by `change`,
// with the checksums made right again unless told otherwise.
std::string damaged(const std::function<void(std::string&)>& change, bool fixSums = true) {
    // Each call starts from a fresh copy of the file, so one case cannot affect another.
    std::string bytes = corpusBytes("AMH0000_22ECE56F263D");
    change(bytes);
    // The size is read after the change, so a callback may shorten the data. Cases that damage a
    // checksum itself pass false, or the damage would be repaired here.
    if (fixSums)
        for (std::size_t block = 0; block < bytes.size() / 128; ++block) fixChecksum(bytes, block);
    return bytes;
}

// One damaged input and its full expected outcome. Damage to the base block leaves no decoded EDID
// at all; damage confined to an extension leaves the base facts and adds a problem.
struct HostileCase {
    const char* what;
    std::string bytes;
    bool decoded;                       // a base block came out
    std::vector<std::string> problems;  // exactly these, in order
};

TEST(Edid, DamagedDataGivesItsProblemsAndFewerFacts) {
    RG_REQUIRE_CORPUS(kEdidCorpus);
    const std::string good = corpusBytes("AMH0000_22ECE56F263D");
    // The good file is two blocks, 256 bytes, with one extension. Cut to 178 bytes it holds one
    // whole block, so the count of 1 in byte 126 meets 0 extensions and two problems follow. The
    // 'A' case would fail its checksum too (128 * 65 leaves 128 modulo 256), but only the header
    // problem is expected: a missing header ends the decoding before the checksum is judged.
    const HostileCase cases[] = {
        {"empty", "", false, {"no data"}},
        {"short", good.substr(0, 100), false, {"100 bytes, shorter than one 128-byte block"}},
        {"no header", damaged([](std::string& b) { b[1] = 0x00; }), false, {"no EDID header"}},
        {"base checksum", damaged([](std::string& b) { b[127] ^= 1; }, false), false, {"block 0 checksum mismatch"}},
        {"text as sent by a terminal", std::string(128 * 2, 'A'), false, {"no EDID header"}},
        {"extension checksum",
         damaged([](std::string& b) { b[255] ^= 1; }, false),
         true,
         {"block 1 checksum mismatch"}},
        {"extension count too high",
         damaged([](std::string& b) { b[126] = 3; }),
         true,
         {"extension count 3, 1 extension blocks present"}},
        {"extension count zero",
         damaged([](std::string& b) { b[126] = 0; }),
         true,
         {"extension count 0, 1 extension blocks present"}},
        {"extension cut short",
         good.substr(0, 128 + 50),
         true,
         {"length 178 is not a multiple of 128", "extension count 1, 0 extension blocks present"}},
        {"timing offset inside the header",
         damaged([](std::string& b) { b[128 + 2] = 2; }),
         true,
         {"block 1 (CTA-861): timing offset 2 out of range"}},
        {"data block past the timings",
         damaged([](std::string& b) { b[128 + 4] = static_cast<char>(0x5F); }),  // tag 2, length 31 > room
         true,
         {"block 1 (CTA-861): data block at 4 runs past the timings"}},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.what);
        const rg::EdidParseResult parsed = rg::parseEdid(c.bytes);
        EXPECT_EQ(parsed.edid.has_value(), c.decoded);
        // Compares the whole list, so an extra, missing or reordered problem fails as surely as a
        // wrong text.
        EXPECT_EQ(parsed.problems, c.problems);
        if (parsed.edid) {
            // The name is stored in the base block, so damage to the extension must not cost it.
            EXPECT_EQ(parsed.edid->monitorName.value_or(""), "AMH A399U");
        }
    }
}

// An EDID of four blocks whose base block announces one extension, the
// first extension overriding that count (HDMI Forum EEODB): all are read.
TEST(Edid, HdmiForumOverrideOfTheExtensionCount) {
    RG_REQUIRE_CORPUS(kEdidCorpus);
    std::string bytes = corpusBytes("AMH0000_22ECE56F263D");
    std::string cta(128, '\0');
    cta[0] = 0x02;
    cta[1] = 0x03;
    // The data blocks begin at byte 4, after the header, and this one takes bytes 4 to 6, so the
    // timings start at 7.
    cta[2] = 7;  // timings after one 3-byte data block
    // The upper three bits of 0xE2 are tag 7, which says that an extended tag follows, and the
    // lower five give a length of 2. Those two bytes are the extended tag 0x78 of the override and
    // the real extension count, 3.
    cta.replace(4, 3, std::string{static_cast<char>(0xE2), 0x78, 0x03});
    bytes.replace(128, 128, cta);
    // Two more copies make four blocks, while the base block still announces one extension.
    bytes += cta + cta;
    for (std::size_t block = 0; block < 4; ++block) fixChecksum(bytes, block);
    const rg::EdidParseResult parsed = rg::parseEdid(bytes);
    ASSERT_TRUE(parsed.edid.has_value());
    EXPECT_TRUE(parsed.problems.empty()) << parsed.problems.front();
    EXPECT_EQ(parsed.edid->extensions.size(), 3u);
    // Without the override the same bytes are a count that lies.
    bytes[128 + 5] = 0x77;
    // The edited byte spoils the sum of block 1. Without this, a checksum problem would appear in
    // place of, or beside, the count problem expected below.
    fixChecksum(bytes, 1);
    EXPECT_EQ(rg::parseEdid(bytes).problems,
              std::vector<std::string>{"extension count 1, 3 extension blocks present"});
}

TEST(Edid, GarbageDescriptorsKeepTheTextPrintableAndSkipEmptyTimings) {
    RG_REQUIRE_CORPUS(kEdidCorpus);
    const std::string bytes = damaged([](std::string& b) {
        // Descriptor 4 (the name): control bytes and bytes above ASCII inside the text.
        b[108 + 5] = 0x07;
        // Descriptors are 18 bytes from offset 54, so the fourth starts at 54 + 3 * 18 = 108 and
        // its text 5 bytes later. The two writes replace the "AM" of "AMH A399U".
        b[108 + 6] = static_cast<char>(0xE9);
        // Descriptor 1 (the timing): a pixel clock with no active pixels.
        b[54 + 2] = 0;
        // Byte 2 holds the low eight bits of the active width and the upper half of byte 4 the
        // rest, so both must be cleared for a width of 0. The pixel clock in bytes 0 and 1 stays.
        b[54 + 4] = 0;
        b[126] = 0;
        // Count and size are cut together. Dropping the block alone would bring a count problem,
        // and the test expects none.
        b.resize(128);
    });
    const rg::EdidParseResult parsed = rg::parseEdid(bytes);
    ASSERT_TRUE(parsed.edid.has_value());
    // Each unprintable byte becomes one question mark and is not dropped, so the text keeps its
    // length.
    EXPECT_EQ(parsed.edid->monitorName.value_or(""), "??H A399U");
    EXPECT_FALSE(parsed.edid->preferredTiming.has_value());
    EXPECT_TRUE(parsed.problems.empty());
}

// Alphanumeric data strings are text only where they are text: a laptop
// panel's descriptor that packs a part number with binary values gives the
// part number; binary bytes never show.
TEST(Edid, DataStringsKeepOnlyTheirText) {
    RG_REQUIRE_CORPUS(kEdidCorpus);
    struct Case {
        const char* name;
        // The copy loop below reads 13 bytes by index, so a payload must not be shorter.
        std::string payload;  // the 13 bytes after the descriptor header
        std::vector<std::string> strings;
    };
    using namespace std::string_literals;
    // The s suffix matters where a payload contains NUL bytes: built from a plain literal, the
    // string would end at the first one.
    const Case cases[] = {
        {"text with its line feed", "B135QAN01.0 \n", {"B135QAN01.0"}},
        {"thirteen characters", "LP133WH2-TLA2", {"LP133WH2-TLA2"}},
        {"part number and binary values", "XP059 \x83(08X\x01\x01\x0a\x20\x20"s, {"XP059"}},
        {"binary only", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0b\x0c\x0d\x0e"s, {}},
        {"padding NULs before the text", "\0\0\0LGDisplay\n"s, {}},
        {"text, then more than spaces", "AUO\n  \x01      "s, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = damaged([&c](std::string& b) {
            // Descriptor 4 (the name) becomes a data string.
            b[108 + 3] = static_cast<char>(0xFE);
            // Overwrites the whole text field, so nothing of the old name is left behind a
            // payload.
            for (std::size_t i = 0; i < 13; ++i) b[108 + 5 + i] = c.payload[i];
            b[126] = 0;
            b.resize(128);
        });
        const rg::EdidParseResult parsed = rg::parseEdid(bytes);
        ASSERT_TRUE(parsed.edid.has_value());
        EXPECT_EQ(parsed.edid->dataStrings, c.strings);
        // The only name descriptor was turned into a data string, so no name may be found.
        EXPECT_FALSE(parsed.edid->monitorName.has_value());
        // With no monitor name, displayName() has to use other facts. Whatever it picks, payload
        // bytes such as 0x01 or 0x83 must not reach it.
        for (unsigned char ch : parsed.edid->displayName()) EXPECT_TRUE(std::isalnum(ch) || ch == '.' || ch == '-');
    }
}

TEST(Edid, EveryByteValueInEveryPositionIsSafe) {
    RG_REQUIRE_CORPUS(kEdidCorpus);
    // A cheap sweep beside the fuzz target: each byte of both blocks set to
    // each of a few values, checksums fixed so the decoder reads on.
    const std::string good = corpusBytes("AMH0000_22ECE56F263D");
    for (std::size_t at = 0; at < good.size(); ++at) {
        // The values sit at the edges: 0x1F and 0x7F lie just outside the printable range 0x20 to
        // 0x7E, and from 0x80 on the top bit is set.
        for (int value : {0x00, 0x01, 0x1F, 0x7F, 0x80, 0xFE, 0xFF}) {
            std::string bytes = good;
            bytes[at] = static_cast<char>(value);
            fixChecksum(bytes, 0);
            fixChecksum(bytes, 1);
            const rg::EdidParseResult parsed = rg::parseEdid(bytes);
            // Some changes, such as one in the header, leave nothing decoded. For those it is
            // enough that the parser returned.
            if (!parsed.edid) continue;
            for (unsigned char c : parsed.edid->displayName()) ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << at;
        }
    }
}

// A base block without timings, and a DisplayID 2.0 block with a product
// identification (name "DID Panel") and a preferred type VII timing.
std::string displayIdEdid(std::size_t sectionLengthDelta = 0) {
    // sectionLengthDelta is added to the declared section length only; the content stays the same,
    // so a non-zero value makes the length lie.
    std::string bytes = corpusBytes("LGD0217_925C880E8A08");
    for (std::size_t i = 54; i < 72; ++i) bytes[i] = 0;  // the one timing becomes a dummy descriptor
    bytes[54 + 3] = 0x10;
    // Has to agree with the single block appended at the end.
    bytes[126] = 1;
    std::string block(128, '\0');
    block[0] = 0x70;
    block[1] = 0x20;  // version 2.0
    block[3] = 0x03;
    std::string data;
    // Product identification: OUI, product code, serial, week, year, name.
    const std::string name = "DID Panel";
    // The length counts what follows the three header bytes: 11 bytes of fixed fields, 1 for the
    // name length and the 9 letters of the name, 21 in all.
    data += {0x20, 0x00, static_cast<char>(12 + name.size())};
    data += std::string(11, '\0') + static_cast<char>(name.size()) + name;
    // Type VII timing: 2560x1600, blanking 160 x 46, 268.5 MHz (1 kHz units), preferred.
    auto le = [](unsigned value, int width) {
        // Writes the low byte first: le(2559, 2) gives 0xFF, 0x09.
        std::string out;
        for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
        return out;
    };
    // The fields store one less than the value they mean, hence the "- 1" terms. Three clock
    // bytes, one flag byte and eight 2-byte fields make the 20 bytes that the block header below
    // declares.
    std::string timing = le(268500 - 1, 3) + static_cast<char>(0x80) + le(2560 - 1, 2) + le(160 - 1, 2) + le(47, 2) +
                         le(31, 2) + le(1600 - 1, 2) + le(46 - 1, 2) + le(2, 2) + le(5, 2);
    data += {0x22, 0x00, 20};
    data += timing;
    // The two data blocks take 24 and 23 bytes, so the section length is 47, or 147 with a delta
    // of 100.
    block[2] = static_cast<char>(data.size() + sectionLengthDelta);
    block.replace(5, data.size(), data);
    unsigned sum = 0;
    // The section has a checksum of its own, apart from the one in byte 127. It covers bytes 1 to
    // 51, without the extension tag in byte 0, and goes directly after the data at byte 52. It
    // must be written before fixChecksum, which sums over it.
    for (std::size_t i = 1; i < 5 + data.size(); ++i) sum += static_cast<unsigned char>(block[i]);
    block[5 + data.size()] = static_cast<char>((256 - (sum & 0xFF)) & 0xFF);
    bytes += block;
    fixChecksum(bytes, 0);
    fixChecksum(bytes, 1);
    return bytes;
}

TEST(Edid, DisplayIdGivesTheNameAndTimingThatTheBaseBlockLacks) {
    RG_REQUIRE_CORPUS(kEdidCorpus);
    const rg::EdidParseResult parsed = rg::parseEdid(displayIdEdid());
    ASSERT_TRUE(parsed.edid.has_value());
    EXPECT_TRUE(parsed.problems.empty()) << parsed.problems.front();
    EXPECT_EQ(parsed.edid->monitorName.value_or(""), "DID Panel");
    EXPECT_EQ(parsed.edid->extensions, std::vector<std::string>{"DisplayID 2.0"});
    ASSERT_TRUE(parsed.edid->preferredTiming.has_value());
    EXPECT_EQ(parsed.edid->preferredTiming->width, 2560);
    EXPECT_EQ(parsed.edid->preferredTiming->height, 1600);
    // The rate is the pixel clock over the total size with blanking: 2560 + 160 = 2720 by 1600 +
    // 46 = 1646, about 59.97 Hz.
    EXPECT_NEAR(parsed.edid->preferredTiming->refreshHz, 268.5e6 / (2720.0 * 1646.0), 1e-9);

    // A section length that runs past the block: the block gives nothing.
    const rg::EdidParseResult lying = rg::parseEdid(displayIdEdid(100));
    // A bad extension must not discard the base block. Finding no name and no timing also shows
    // that the values above came from the DisplayID block alone.
    ASSERT_TRUE(lying.edid.has_value());
    EXPECT_EQ(lying.problems, std::vector<std::string>{"block 1 (DisplayID): section length 147 runs past the block"});
    EXPECT_FALSE(lying.edid->monitorName.has_value());
    EXPECT_FALSE(lying.edid->preferredTiming.has_value());
}

TEST(Edid, PnpVendorNamesComeFromTheDatabase) {
    EXPECT_FALSE(rg::pnpVendorName("").has_value());
    EXPECT_FALSE(rg::pnpVendorName("not an id").has_value());
    // The vendor database belongs to the system and may not be installed, so the real lookup is
    // checked only where the file exists. The two malformed ids must give nothing either way.
    if (fs::exists("/usr/share/hwdata/pnp.ids")) {
        EXPECT_EQ(rg::pnpVendorName("LGD").value_or(""), "LG Display");
    }
}

}  // namespace

// EDID decoding: the 128-byte base block, then the extension blocks that the
// base block announces and the data holds. Every read is bounded by the
// block it belongs to; a length or offset that the data contradicts is a
// problem, never a read past the end.
#include <RGSupport/Edid.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_map>

namespace rg {

namespace {

constexpr std::size_t kBlock = 128;
using Block = const unsigned char*;

std::string numberText(std::size_t value) { return std::to_string(value); }

bool checksumOk(Block block) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += block[i];
    return (sum & 0xFF) == 0;
}

// A descriptor's text: up to 13 bytes, ended by a line feed (or, in some
// panels, a NUL) and padded with spaces. Other bytes outside printable ASCII
// become "?" so the text stays valid.
std::string descriptorText(Block descriptor) {
    std::string text;
    for (std::size_t i = 5; i < 18; ++i) {
        const unsigned char c = descriptor[i];
        if (c == 0x0A || c == 0x00) break;
        text += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '?';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    std::size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

// An alphanumeric data string (0xFE) only where it is text: printable ASCII up
// to the line feed, then spaces. Laptop panels of the notebook panel layout
// pack a 5-character part number and binary values into one such
// descriptor; of those only the part number is text. Anything else gives no
// text: binary bytes are never shown.
std::string dataStringText(Block descriptor) {
    std::size_t end = 5;
    while (end < 18 && descriptor[end] != 0x0A && descriptor[end] != 0x00) {
        if (descriptor[end] < 0x20 || descriptor[end] > 0x7E) break;
        ++end;
    }
    bool clean = end == 18 || descriptor[end] == 0x0A || descriptor[end] == 0x00;
    for (std::size_t i = end + 1; clean && i < 18; ++i)
        clean = descriptor[i] == ' ' || descriptor[i] == 0x0A || (descriptor[end] == 0x00 && descriptor[i] == 0x00);
    if (clean) return descriptorText(descriptor);
    std::string part;
    for (std::size_t i = 5; i < 10; ++i) {
        const unsigned char c = descriptor[i];
        if (!std::isalnum(c) || c > 0x7E) return {};
        part += static_cast<char>(c);
    }
    return part;
}

double refreshOf(double pixelClockHz, long hTotal, double vTotal) {
    if (hTotal <= 0 || vTotal <= 0) return 0;
    return pixelClockHz / (static_cast<double>(hTotal) * vTotal);
}

// An 18-byte detailed timing descriptor; nullopt for a display descriptor
// (pixel clock 0) or one without active pixels.
std::optional<EdidTiming> detailedTiming(Block d) {
    const unsigned clock = d[0] | (d[1] << 8);  // 10 kHz units
    if (clock == 0) return std::nullopt;
    EdidTiming timing;
    timing.width = d[2] | ((d[4] & 0xF0) << 4);
    const int hBlank = d[3] | ((d[4] & 0x0F) << 8);
    int vActive = d[5] | ((d[7] & 0xF0) << 4);
    const int vBlank = d[6] | ((d[7] & 0x0F) << 8);
    if (timing.width == 0 || vActive == 0) return std::nullopt;
    timing.widthMm = d[12] | ((d[14] & 0xF0) << 4);
    timing.heightMm = d[13] | ((d[14] & 0x0F) << 8);
    timing.interlaced = (d[17] & 0x80) != 0;
    // Interlaced: the lines are those of one field, and a field is half a line longer.
    const double vTotal = vActive + vBlank + (timing.interlaced ? 0.5 : 0.0);
    timing.refreshHz = refreshOf(clock * 10000.0, timing.width + hBlank, vTotal);
    timing.height = timing.interlaced ? 2 * vActive : vActive;
    return timing;
}

// A 20-byte DisplayID timing (type I: 10 kHz units, type VII: 1 kHz units).
// Every field is stored minus one.
std::optional<EdidTiming> displayIdTiming(Block t, double clockUnitHz, bool* preferred) {
    auto le16 = [t](int at) { return t[at] | (t[at + 1] << 8); };
    const unsigned long clock = (t[0] | (t[1] << 8) | (static_cast<unsigned long>(t[2]) << 16)) + 1;
    *preferred = (t[3] & 0x80) != 0;
    EdidTiming timing;
    timing.interlaced = (t[3] & 0x10) != 0;
    timing.width = le16(4) + 1;
    const int hBlank = le16(6) + 1;
    const int vActive = le16(12) + 1;
    const int vBlank = le16(14) + 1;
    const double vTotal = vActive + vBlank + (timing.interlaced ? 0.5 : 0.0);
    timing.refreshHz = refreshOf(clock * clockUnitHz, timing.width + hBlank, vTotal);
    timing.height = timing.interlaced ? 2 * vActive : vActive;
    return timing;
}

// Base block descriptors: the timings and the texts.
void readDescriptors(Block base, Edid& edid, std::optional<EdidTiming>& firstTiming) {
    for (std::size_t at = 54; at + 18 <= 126; at += 18) {
        Block d = base + at;
        if (d[0] != 0 || d[1] != 0) {
            if (std::optional<EdidTiming> timing = detailedTiming(d); timing && !firstTiming) firstTiming = timing;
            continue;
        }
        if (d[2] != 0) continue;  // not a display descriptor
        const std::string text = descriptorText(d);
        switch (d[3]) {
        case 0xFC:
            if (!text.empty() && !edid.monitorName) edid.monitorName = text;
            break;
        case 0xFF:
            if (!text.empty() && !edid.serialString) edid.serialString = text;
            break;
        case 0xFE:
            if (std::string data = dataStringText(d); !data.empty()) edid.dataStrings.push_back(data);
            break;
        default: break;
        }
    }
}

// overrideCount, for the first extension only: the HDMI Forum's override
// of the base block's extension count (HF-EEODB), for EDIDs of more than
// 256 bytes that older sinks must not see in full.
void readCta(Block block, std::size_t index, Edid& edid, std::optional<EdidTiming>& firstTiming,
             std::vector<std::string>& problems, std::optional<std::size_t>* overrideCount) {
    edid.extensions.push_back("CTA-861");
    const std::size_t dtdStart = block[2];
    if (dtdStart == 0) return;  // neither data blocks nor timings
    if (dtdStart < 4 || dtdStart > 127) {
        problems.push_back("block " + numberText(index) + " (CTA-861): timing offset " + numberText(dtdStart) +
                           " out of range");
        return;
    }
    for (std::size_t at = 4; at < dtdStart;) {
        const unsigned tag = block[at] >> 5;
        const std::size_t length = block[at] & 0x1F;
        if (at + 1 + length > dtdStart) {
            problems.push_back("block " + numberText(index) + " (CTA-861): data block at " + numberText(at) +
                               " runs past the timings");
            break;
        }
        // Vendor-specific data block with the HDMI licensing OUI 00-0C-03 (stored little-endian).
        if (tag == 3 && length >= 3 && block[at + 1] == 0x03 && block[at + 2] == 0x0C && block[at + 3] == 0x00)
            edid.hdmi = true;
        if (tag == 7 && length >= 2 && block[at + 1] == 0x78 && overrideCount) *overrideCount = block[at + 2];
        at += 1 + length;
    }
    for (std::size_t at = dtdStart; at + 18 <= 127; at += 18) {
        if (block[at] == 0 && block[at + 1] == 0) break;
        if (std::optional<EdidTiming> timing = detailedTiming(block + at); timing && !firstTiming) firstTiming = timing;
    }
}

void readDisplayId(Block block, std::size_t index, Edid& edid, std::optional<EdidTiming>& preferredTiming,
                   std::vector<std::string>& problems) {
    const unsigned version = block[1];
    edid.extensions.push_back("DisplayID " + numberText(version >> 4) + "." + numberText(version & 0x0F));
    const std::size_t sectionLength = block[2];
    // Section: version, length, product type, extension count, the data blocks, a checksum byte.
    const std::size_t end = 5 + sectionLength;
    const std::string where = "block " + numberText(index) + " (DisplayID): ";
    if (end + 1 > 127) {
        problems.push_back(where + "section length " + numberText(sectionLength) + " runs past the block");
        return;
    }
    unsigned sum = 0;
    for (std::size_t i = 1; i <= end; ++i) sum += block[i];
    if ((sum & 0xFF) != 0) {
        problems.push_back(where + "section checksum mismatch");
        return;
    }
    std::optional<EdidTiming> firstTiming;
    for (std::size_t at = 5; at + 3 <= end;) {
        const unsigned tag = block[at];
        const std::size_t length = block[at + 2];
        const std::size_t payload = at + 3;
        if (tag == 0 && length == 0) break;  // padding
        if (payload + length > end) {
            problems.push_back(where + "data block at " + numberText(at) + " runs past the section");
            break;
        }
        if ((tag == 0x00 || tag == 0x20) && length >= 12) {
            // Product identification: id (3), product code (2), serial (4), week, year, name length, name.
            const std::size_t nameLength = block[payload + 11];
            if (12 + nameLength <= length && nameLength > 0 && !edid.monitorName) {
                std::string name;
                for (std::size_t i = 0; i < nameLength; ++i) {
                    const unsigned char c = block[payload + 12 + i];
                    name += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '?';
                }
                while (!name.empty() && name.back() == ' ') name.pop_back();
                if (!name.empty()) edid.monitorName = name;
            }
        } else if (tag == 0x03 || tag == 0x22) {
            const double unit = tag == 0x03 ? 10000.0 : 1000.0;
            for (std::size_t t = payload; t + 20 <= payload + length; t += 20) {
                bool preferred = false;
                std::optional<EdidTiming> timing = displayIdTiming(block + t, unit, &preferred);
                if (!firstTiming) firstTiming = timing;
                if (preferred && !preferredTiming) preferredTiming = timing;
            }
        }
        at = payload + length;
    }
    if (!preferredTiming) preferredTiming = firstTiming;
}

const char* digitalInterface(unsigned code) {
    switch (code) {
    case 1: return "DVI";
    case 2: return "HDMI-a";
    case 3: return "HDMI-b";
    case 4: return "MDDI";
    case 5: return "DisplayPort";
    default: return "";
    }
}

}  // namespace

std::string Edid::version() const { return std::to_string(versionMajor) + "." + std::to_string(versionMinor); }

std::string Edid::displayName() const {
    if (monitorName) return *monitorName;
    std::string joined;
    for (const std::string& text : dataStrings) joined += (joined.empty() ? "" : " ") + text;
    return joined;
}

EdidParseResult parseEdid(std::string_view bytes) {
    EdidParseResult result;
    auto& problems = result.problems;
    if (bytes.size() < kBlock) {
        problems.push_back(bytes.empty() ? std::string("no data")
                                         : numberText(bytes.size()) + " bytes, shorter than one 128-byte block");
        return result;
    }
    Block base = reinterpret_cast<const unsigned char*>(bytes.data());
    static constexpr unsigned char kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    for (std::size_t i = 0; i < 8; ++i) {
        if (base[i] != kHeader[i]) {
            problems.push_back("no EDID header");
            return result;
        }
    }
    if (!checksumOk(base)) {
        problems.push_back("block 0 checksum mismatch");
        return result;
    }
    if (bytes.size() % kBlock != 0)
        problems.push_back("length " + numberText(bytes.size()) + " is not a multiple of 128");

    Edid edid;
    const unsigned id = (base[8] << 8) | base[9];
    const unsigned letters[3] = {(id >> 10) & 0x1F, (id >> 5) & 0x1F, id & 0x1F};
    if (letters[0] >= 1 && letters[0] <= 26 && letters[1] >= 1 && letters[1] <= 26 && letters[2] >= 1 &&
        letters[2] <= 26) {
        for (unsigned letter : letters) edid.manufacturerId += static_cast<char>('A' + letter - 1);
    }
    edid.productCode = static_cast<std::uint16_t>(base[10] | (base[11] << 8));
    const std::uint32_t serial =
        base[12] | (base[13] << 8) | (base[14] << 16) | (static_cast<std::uint32_t>(base[15]) << 24);
    if (serial != 0) edid.serialNumber = serial;
    edid.versionMajor = base[18];
    edid.versionMinor = base[19];
    const bool v14 = edid.versionMajor == 1 && edid.versionMinor >= 4;
    if (base[17] != 0) {
        edid.year = 1990 + base[17];
        if (base[16] == 0xFF && v14)
            edid.isModelYear = true;
        else if (base[16] >= 1 && base[16] <= 54)
            edid.week = base[16];
    }
    edid.digital = (base[20] & 0x80) != 0;
    if (edid.digital && v14) {
        static constexpr int kDepth[8] = {0, 6, 8, 10, 12, 14, 16, 0};
        edid.bitsPerColor = kDepth[(base[20] >> 4) & 0x07];
        edid.interface = digitalInterface(base[20] & 0x0F);
    }
    if (base[21] != 0 && base[22] != 0) {  // one of them 0 gives an aspect ratio instead
        edid.widthCm = base[21];
        edid.heightCm = base[22];
    }
    std::optional<EdidTiming> baseTiming;
    readDescriptors(base, edid, baseTiming);

    std::size_t announced = base[126];
    const std::size_t present = bytes.size() / kBlock - 1;
    std::optional<EdidTiming> ctaTiming, displayIdPreferred;
    std::optional<std::size_t> overrideCount;
    for (std::size_t index = 1; index <= std::min(announced, present); ++index) {
        Block block = base + index * kBlock;
        if (!checksumOk(block)) {
            problems.push_back("block " + numberText(index) + " checksum mismatch");
            continue;
        }
        switch (block[0]) {
        case 0x02: readCta(block, index, edid, ctaTiming, problems, index == 1 ? &overrideCount : nullptr); break;
        case 0x70: readDisplayId(block, index, edid, displayIdPreferred, problems); break;
        default: break;  // block maps and other extensions carry nothing shown here
        }
        if (index == 1 && overrideCount) announced = *overrideCount;
    }
    if (announced != present)
        problems.push_back("extension count " + numberText(announced) + ", " + numberText(present) +
                           " extension blocks present");
    // The first detailed timing of the base block is the preferred one; an
    // EDID without one (DisplayID-led panels) names it in an extension.
    edid.preferredTiming = baseTiming ? baseTiming : displayIdPreferred ? displayIdPreferred : ctaTiming;
    result.edid = std::move(edid);
    return result;
}

std::optional<std::string> pnpVendorName(std::string_view pnpId) {
    static const std::unordered_map<std::string, std::string>* table = [] {
        auto* names = new std::unordered_map<std::string, std::string>();
        std::vector<std::string> candidates;
        if (const char* dir = secure_getenv("RIGSCAN_HWDATA_DIR"); dir && *dir)
            candidates.push_back(std::string(dir) + "/pnp.ids");
        else
            candidates = {"/usr/share/hwdata/pnp.ids", "/usr/share/misc/pnp.ids"};
        for (const std::string& path : candidates) {
            std::ifstream in(path);
            if (!in) continue;
            std::string line;
            while (std::getline(in, line)) {
                const auto tab = line.find('\t');
                if (tab != 3) continue;
                std::string name = line.substr(4);
                while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
                if (!name.empty()) names->emplace(line.substr(0, 3), std::move(name));
            }
            break;
        }
        return names;
    }();
    auto found = table->find(std::string(pnpId));
    if (found == table->end()) return std::nullopt;
    return found->second;
}

}  // namespace rg

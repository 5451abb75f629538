// The facts of a display's EDID: the base block (identification, size,
// preferred timing and descriptors) and the CTA-861 and DisplayID extension
// blocks where they add a name or a timing. Read from the bytes that the
// kernel exposes as a DRM connector's "edid" attribute. Hostile input is
// expected: a block that fails its checksum or is cut short gives no facts,
// and each such problem is noted in the result for the caller to log.
#pragma once

#include <RGSupport/Export.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rg {

struct EdidTiming {
    int width = 0;   // active pixels
    int height = 0;  // active lines of the frame (both fields when interlaced)
    double refreshHz = 0;
    bool interlaced = false;
    int widthMm = 0;  // image size, 0 when not given
    int heightMm = 0;
};

struct RG_EXPORT Edid {
    std::string manufacturerId;  // the three-letter PNP id ("DEL"); empty when not letters
    std::uint16_t productCode = 0;
    std::optional<std::uint32_t> serialNumber;  // the numeric serial, when not 0
    int week = 0;                               // 1-54 when given
    int year = 0;                               // of manufacture, or the model year
    bool isModelYear = false;
    int versionMajor = 0;
    int versionMinor = 0;
    bool digital = false;
    int bitsPerColor = 0;   // EDID 1.4 digital inputs; 0 when undefined
    std::string interface;  // EDID 1.4 digital inputs: "DVI", "HDMI", "DisplayPort" ...; empty when undefined
    int widthCm = 0;        // maximum image size; 0 when not given
    int heightCm = 0;
    std::optional<std::string> monitorName;   // display product name descriptor (or a DisplayID product name)
    std::optional<std::string> serialString;  // display product serial descriptor
    std::vector<std::string> dataStrings;     // alphanumeric data strings, in order
    std::optional<EdidTiming> preferredTiming;
    std::vector<std::string> extensions;  // "CTA-861", "DisplayID 2.0", ... for each block read
    bool hdmi = false;                    // a CTA-861 block carries the HDMI vendor-specific data block

    std::string version() const;  // "1.4"
    // The name to show: the product name, else the data strings, else empty.
    std::string displayName() const;
};

struct EdidParseResult {
    std::optional<Edid> edid;           // absent when the base block is unusable
    std::vector<std::string> problems;  // one short text per problem found, in order
};

// Decodes an EDID. Never throws; bytes of any length are accepted.
RG_EXPORT EdidParseResult parseEdid(std::string_view bytes);

// The company behind a PNP id, from hwdata's pnp.ids (read once per process,
// from RIGSCAN_HWDATA_DIR when set, else /usr/share/hwdata or /usr/share/misc).
RG_EXPORT std::optional<std::string> pnpVendorName(std::string_view pnpId);

}  // namespace rg

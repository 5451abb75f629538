// Size texts and raw-value decoding offered to reporters.
#include <RGSupport/FileSizeDescription.h>
#include <RGSupport/RGStringValue.h>
#include <RGSupport/RGVolumeSize.h>

#include <cstdio>

namespace rg {

namespace {

// A value that is not a number counts as 0 bytes, so callers get the text for size 0 instead of an
// error.
std::int64_t byteCountOf(const PlistValue& number) {
    return number.isNumber() ? number.integerValue() : 0;
}

// Treats the byte as the code point of the same value and appends its UTF-8 form: 0xE9 becomes
// 0xC3 0xA9, while values below 0x80 stay one byte.
void appendCodePoint(std::string& out, unsigned char byte) {
    if (byte < 0x80) {
        out += static_cast<char>(byte);
    } else {
        out += static_cast<char>(0xC0 | (byte >> 6));
        out += static_cast<char>(0x80 | (byte & 0x3F));
    }
}

}  // namespace

std::string RGVolumeSize::volumeSizeString(std::int64_t byteCount) {
    return FileSizeDescription(byteCount, kFileSizeVolume);
}

std::string RGVolumeSize::volumeSizeString(const PlistValue& number) {
    return volumeSizeString(byteCountOf(number));
}

std::string RGVolumeSize::base2SizeString(std::int64_t byteCount) {
    return FileSizeDescription(byteCount, kFileSizeBinary);
}

std::string RGVolumeSize::base2SizeString(const PlistValue& number) {
    return base2SizeString(byteCountOf(number));
}

std::string RGStringValue::stringValueOfData(std::string_view bytes) {
    std::size_t printable = 0;
    std::size_t nonPrintable = 0;
    bool stopped = false;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) continue;
        if (byte >= 0x20 && byte <= 0x7E) {
            ++printable;
        } else if (byte >= 0x80 && byte <= 0xFE) {
            ++nonPrintable;
        } else {
            // A control byte, 0x7F or 0xFF forces hex for the whole value, whatever the counts so
            // far.
            stopped = true;
            break;
        }
    }
    // The division rounds down: 7 printable bytes tolerate one high byte, 3 tolerate none. A lone
    // byte is shown in hex even when printable, and having no printable bytes covers empty input,
    // which gives just "0x".
    const bool hex = stopped || bytes.size() == 1 || nonPrintable > printable / 4 || printable == 0;
    std::string out;
    if (hex) {
        static constexpr char kDigits[] = "0123456789abcdef";
        out.reserve(2 + bytes.size() * 2);
        out += "0x";
        for (const char c : bytes) {
            const auto byte = static_cast<unsigned char>(c);
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0xF];
        }
        return out;
    }
    // High bytes take two bytes each and number at most a quarter of the printable ones, so this
    // reserve is enough.
    out.reserve(bytes.size() + bytes.size() / 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        // Zero bytes separate strings: "ab\0cd\0" gives "ab,cd". Only a zero in last place is
        // dropped, so two at the end still leave one comma.
        if (byte != 0)
            appendCodePoint(out, byte);
        else if (i + 1 < bytes.size())
            out += ',';
    }
    return out;
}

std::string RGStringValue::stringValue(const PlistValue& value) {
    if (value.isData()) return stringValueOfData(value.dataValue());
    if (value.isString()) return std::string(value.stringValue());
    return value.isNull() ? std::string() : value.description();
}

// Reads the first four bytes as little-endian on any host: 01 02 00 00 gives 513. Shorter input
// gives 0 and further bytes are ignored.
std::int32_t RGStringValue::intValue(std::string_view bytes) {
    if (bytes.size() < 4) return 0;
    std::uint32_t word = 0;
    for (int i = 3; i >= 0; --i) word = (word << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return static_cast<std::int32_t>(word);
}

std::int32_t RGStringValue::intValue(const PlistValue& data) {
    return data.isData() ? intValue(data.dataValue()) : 0;
}

std::string RGStringValue::ipv4Addresses(std::string_view bytes) {
    // A length that is not a whole number of 4-byte groups gives an empty string, not a partial
    // list.
    if (bytes.empty() || bytes.size() % 4 != 0) return {};
    std::string out;
    // The longest group is 15 characters plus the terminator.
    char group[20];
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        std::snprintf(group, sizeof group, "%u.%u.%u.%u", static_cast<unsigned char>(bytes[i]),
                      static_cast<unsigned char>(bytes[i + 1]), static_cast<unsigned char>(bytes[i + 2]),
                      static_cast<unsigned char>(bytes[i + 3]));
        if (!out.empty()) out += ',';
        out += group;
    }
    return out;
}

std::string RGStringValue::ipv4Addresses(const PlistValue& data) {
    return data.isData() ? ipv4Addresses(data.dataValue()) : std::string();
}

}  // namespace rg

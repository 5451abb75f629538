// The size texts and raw-value decoding that reporters store in records.
#include <RGSupport/RGStringValue.h>
#include <RGSupport/RGVolumeSize.h>

#include "FixturePackages.h"

#include <gtest/gtest.h>

namespace {

using rg::PlistValue;
namespace sv = rg::RGStringValue;

// Takes ints so that values from 0x80 up can be listed without a narrowing error, and appends them
// one by one so that NUL bytes stay in the string and count in its length.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// Each case pairs raw bytes with the exact text expected. A NUL between two runs of text turns
// into a comma, so "abc", NUL, "def", NUL reads "abc,def", and two NULs in a row give two commas.
// When the bytes are not taken as text, all of them are shown in hexadecimal, including the
// letters before the byte that decided it.
TEST(StringValue, TextOrHexadecimalByTheScan) {
    struct Case {
        std::string data;
        std::string expected;
    } cases[] = {
        {"", "0x"},
        {"A", "0x41"},                                   // one byte is always hexadecimal
        {bytes({'H', 'i', 0}), "Hi"},                    // a trailing NUL adds nothing
        {bytes({1, 2}), "0x0102"},                       // a control byte stops the scan
        {bytes({'a', 'b', 'c', 0, 'd', 'e', 'f', 0}), "abc,def"},
        {bytes({'a', 'b', 'c', 0, 0, 'd', 'e', 'f'}), "abc,,def"},
        {bytes({0, 0}), "0x0000"},                       // nothing printable
        {bytes({'a', 'b', 'c', 'd', 0x80}), "abcd\u0080"},          // 1 > 4/4 is false: text
        {bytes({'a', 'b', 'c', 'd', 0x80, 0x80}), "0x616263648080"},  // 2 > 1: hexadecimal
        {bytes({'a', 'b', 'c', 'd', 0xE9}), "abcd\u00e9"},            // kept as its code point
        {bytes({'a', 'b', 'c', 'd', 0xFF}), "0x61626364ff"},          // 0xFF stops the scan
        {bytes({'a', 'b', 'c', 'd', 0x7F}), "0x616263647f"},
        {bytes({'a', 'b', 0x1F, 'c'}), "0x61621f63"},
    };
    // Both ways in are held to the same table: the raw bytes, and the same bytes wrapped in a data
    // value.
    for (const auto& c : cases) {
        EXPECT_EQ(sv::stringValueOfData(c.data), c.expected) << c.expected;
        EXPECT_EQ(sv::stringValue(PlistValue::data(c.data)), c.expected) << c.expected;
    }
    // Every byte that the text form keeps yields valid UTF-8.
    for (int high = 0x80; high <= 0xFE; ++high) {
        const std::string text = sv::stringValueOfData(bytes({'w', 'x', 'y', 'z', high}));
        // Four ASCII letters plus a two-byte sequence make six. This has to be an ASSERT, since
        // text[4] and text[5] are read below.
        ASSERT_EQ(text.size(), 6u) << high;
        EXPECT_EQ(PlistValue::string(text).stringValue(), text);
        // The byte is taken as a code point and split over two UTF-8 bytes: 0xE9 gives 0xC0 | 3 =
        // 0xC3, then 0x80 | 0x29 = 0xA9.
        EXPECT_EQ(static_cast<unsigned char>(text[4]), 0xC0 | (high >> 6)) << high;
        EXPECT_EQ(static_cast<unsigned char>(text[5]), 0x80 | (high & 0x3F)) << high;
    }
}

TEST(StringValue, StringIsItselfAndNumbersAreDecoded) {
    EXPECT_EQ(sv::stringValue(PlistValue::string("0x41")), "0x41");
    EXPECT_EQ(sv::stringValue(PlistValue()), "");

    EXPECT_EQ(sv::intValue(bytes({1, 0, 0, 0})), 1);
    EXPECT_EQ(sv::intValue(bytes({0xFF, 0xFF, 0xFF, 0xFF})), -1);
    // The first four bytes are read lowest first, so 78 56 34 12 becomes 0x12345678.
    EXPECT_EQ(sv::intValue(bytes({0x78, 0x56, 0x34, 0x12, 0x99})), 0x12345678);  // further bytes ignored
    EXPECT_EQ(sv::intValue(bytes({1, 0, 0})), 0);
    // The string has four characters, enough for a number if its bytes were decoded, yet a string
    // value gives 0.
    EXPECT_EQ(sv::intValue(PlistValue::string("1234")), 0);

    EXPECT_EQ(sv::ipv4Addresses(bytes({192, 168, 1, 2, 10, 0, 0, 1})), "192.168.1.2,10.0.0.1");
    EXPECT_EQ(sv::ipv4Addresses(bytes({255, 255, 255, 255})), "255.255.255.255");
    EXPECT_EQ(sv::ipv4Addresses(bytes({1, 2, 3, 4, 5, 6})), "");
    EXPECT_EQ(sv::ipv4Addresses(std::string()), "");
}

TEST(VolumeSize, DecimalForVolumesAndBinaryMultiples) {
    // The expected texts have English unit names and a decimal point, so the locale variables are
    // fixed before the first size is formatted.
    rgtest::ScopedEnv env({{"LC_ALL", "en_US.UTF-8"}, {"LANGUAGE", std::nullopt}, {"LANG", std::nullopt}});
    namespace vs = rg::RGVolumeSize;
    EXPECT_EQ(vs::volumeSizeString(PlistValue::integer(1000)), "1.00 KB");
    // This is 256 * 2^30 bytes. Divided by 10^9 it is 274.88, which shows that volume sizes count
    // in powers of 1000, while base2SizeString below divides 1536 by 1024 to get 1.5.
    EXPECT_EQ(vs::volumeSizeString(PlistValue::integer(274877906944)), "274.88 GB");
    EXPECT_EQ(vs::volumeSizeString(PlistValue::integer(0)), "0 bytes");
    EXPECT_EQ(vs::base2SizeString(PlistValue::integer(1536)), "1.5 KB");
    EXPECT_EQ(vs::base2SizeString(PlistValue::integer(1024)), "1 KB");
    EXPECT_EQ(vs::volumeSizeString(PlistValue::integer(-1500)), "-1.50 KB");  // read as signed
    EXPECT_EQ(vs::volumeSizeString(PlistValue::string("1000")), "0 bytes");   // not a number
}

}  // namespace

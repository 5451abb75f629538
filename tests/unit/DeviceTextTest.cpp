// Texts that devices report about themselves, cleaned for the report.
#include <RGSupport/ReportText.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DeviceText, CleansControlsInvalidUtf8AndSpace) {
    struct Case {
        std::string raw, clean;
    };
    const Case cases[] = {
        {"  Canon Digital Camera \n", "Canon Digital Camera"},
        {"Ger\xc3\xa4t \xe2\x82\xac \xf0\x9f\x93\xb7", "Ger\xc3\xa4t \xe2\x82\xac \xf0\x9f\x93\xb7"},  // kept whole
        {std::string("a\0b\x01\x1f\x7f" "c", 7), "abc"},                                        // C0 and DEL
        {"a\tb", "a b"},                                                                          // tab is a space
        {"a\xc2\x85" "b\xc2\xa0" "c", "ab\xc2\xa0" "c"},                        // C1 dropped, no-break space kept
        {"\xff\xfe" "x", "\xef\xbf\xbd\xef\xbf\xbd" "x"},                       // stray bytes
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                               // overlong "/"
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},               // a UTF-16 surrogate
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
        {"Drive\xe2\x82", "Drive\xef\xbf\xbd\xef\xbf\xbd"},                     // cut short at the end
        {" \x01 \n", ""},
        {"0123", "0123"},  // cleaning does not mark; the caller decides
    };
    for (const Case& c : cases) EXPECT_EQ(rg::deviceText(c.raw), c.clean) << c.raw;
}

}  // namespace

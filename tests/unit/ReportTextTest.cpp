// Versions, identifiers and digit serials are stored as the machine wrote
// them and come back so in every locale and every rendering: their property
// definitions say "_isLiteral". Records of older files and tools, which
// carried an invisible mark in front of such values instead, lose the mark
// when they are read.
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>

#include "FixturePackages.h"
#include "RenderTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using rg::PlistValue;
using namespace rgtest;

namespace {

// The mark that literalText puts before a text that reads as a number: U+2060, the word joiner. It
// has no width, so a reader sees the text as it was, while its first character is no longer one
// that a number can start with.
constexpr std::string_view kJoiner = "\u2060";

TEST(LiteralValues, ShownAsStoredInEveryLocaleAndRendering) {
    const PlistValue yes = PlistValue::boolean(true);
    const PlistValue literal = dict({{"_isLiteral", yes}});
    struct Case {
        const char* locale;
        PlistValue value;
        PlistValue definition;  // null: none
        const char* shown;
    } cases[] = {
        {"de_DE.UTF-8", str("5.0"), literal, "5.0"},
        {"en_US.UTF-8", str("5.0"), literal, "5.0"},
        {"de_DE.UTF-8", str("0012"), literal, "0012"},
        {"en_US.UTF-8", str("0012"), literal, "0012"},
        {"de_DE.UTF-8", str("2.50 GHz"), {}, "2,50 GHz"},
        {"en_US.UTF-8", str("2.50 GHz"), {}, "2.50 GHz"},
        // Without the setting a version is a number to the renderers.
        {"de_DE.UTF-8", str("5.0"), {}, "5,0"},
        {"de_DE.UTF-8", str("0012"), {}, "12"},
        // Given as the string "YES", as other truth values may be.
        {"de_DE.UTF-8", str("1234.5"), dict({{"_isLiteral", str("YES")}}), "1234.5"},
        // A literal value is not translated either: "KHz" has a German entry.
        {"de_DE.UTF-8", str("KHz"), literal, "KHz"},
        {"de_DE.UTF-8", str("KHz"), {}, "kHz"},
        {"de_DE.UTF-8", arr({str("10.0"), str("2.5")}), literal, "10.0, 2.5"},
        {"de_DE.UTF-8", PlistValue::integer(1024), literal, "1024"},
    };
    for (const Case& c : cases) {
        auto env = readerEnvironment(c.locale);
        auto document = newDocument();
        ASSERT_TRUE(document);
        PlistValue record = dict({{"_items", arr({dict({{"_name", str("Card")}, {"version", c.value}})})}});
        if (c.definition) record.set("_properties", dict({{"version", c.definition}}));
        const PlistValue cached = document->_setReport(record, "T");
        const std::string plain = document->stringForItem(cached, "T");
        EXPECT_NE(plain.find("  version: " + std::string(c.shown) + "\n"), std::string::npos)
            << c.locale << " " << c.shown << "\n" << plain;
        const std::string rich = document->attributedStringForItem(cached, "T").utf8();
        EXPECT_NE(rich.find("\t" + std::string(c.shown) + "\n"), std::string::npos)
            << c.locale << " " << c.shown << "\n" << rich;
    }
}

// Names of slots, disks and devices are the machine's too: a title is looked
// up in the string tables but never written as a number.
TEST(LiteralValues, TitlesAreNeverReadAsNumbers) {
    auto env = readerEnvironment("de_DE.UTF-8");
    auto document = newDocument();
    ASSERT_TRUE(document);
    const PlistValue cached = document->_setReport(
        dict({{"_items", arr({dict({{"_name", str("1.0")}, {"port", dict({{"_name", str("0012")}})}}),
                              dict({{"_name", str("KHz")}, {"kind", str("x")}})})}}),
        "T");
    const std::string plain = document->stringForItem(cached, "T");
    const std::string rich = document->attributedStringForItem(cached, "T").utf8();
    for (const char* title : {"1.0:", "0012:", "kHz:"}) {
        EXPECT_NE(plain.find(title), std::string::npos) << title << "\n" << plain;
        EXPECT_NE(rich.find(title), std::string::npos) << title << "\n" << rich;
    }
}

// The old mark stood only before a text that reads as a number (with or
// without a size or frequency unit); a U+2060 anywhere else is the
// machine's own and stays.
struct MarkCase {
    std::string stored;
    std::string read;
};
const MarkCase kMarkCases[] = {
    {"\u20606.1", "6.1"},           {"\u20600012", "0012"},         {"\u20602.40 GHz", "2.40 GHz"},
    {"\u2060-3", "-3"},             {"\u2060512 MB", "512 MB"},     {"\u2060abc", "\u2060abc"},
    {"\u20601.2.3", "\u20601.2.3"}, {"\u2060 6.1", "\u2060 6.1"}, {"6.1\u2060", "6.1\u2060"},
    {"\u2060\u20606.1", "\u2060\u20606.1"}, {"\u2060", "\u2060"},
};

// An old record: every case as a value at the top, in an item, in a unit
// and in a list.
PlistValue markedRecord(const char* dataType) {
    PlistValue top = dict({{"_dataType", str(dataType)}});
    PlistValue item = dict({{"_name", str("\u20601.0")}});
    PlistValue unit = dict({});
    PlistValue list = arr({});
    for (std::size_t i = 0; i < std::size(kMarkCases); ++i) {
        const std::string key = "value_" + std::to_string(i);
        top.set(key, str(kMarkCases[i].stored));
        item.set(key, str(kMarkCases[i].stored));
        unit.set(key, str(kMarkCases[i].stored));
        list.append(str(kMarkCases[i].stored));
    }
    item.set("unit", unit);
    item.set("list", list);
    top.set("_items", arr({item}));
    return top;
}

void expectMarksGone(const PlistValue& record, const std::string& where) {
    const PlistValue item = record.get("_items").last();
    EXPECT_EQ(item.get("_name").stringValue(), "1.0") << where;
    const PlistValue list = item.get("list");
    ASSERT_EQ(list.size(), std::size(kMarkCases)) << where;
    for (std::size_t i = 0; i < std::size(kMarkCases); ++i) {
        const std::string key = "value_" + std::to_string(i);
        const std::string& read = kMarkCases[i].read;
        EXPECT_EQ(record.get(key).stringValue(), read) << where << ": " << kMarkCases[i].stored;
        EXPECT_EQ(item.get(key).stringValue(), read) << where << ": " << kMarkCases[i].stored;
        EXPECT_EQ(item.get("unit").get(key).stringValue(), read) << where << ": " << kMarkCases[i].stored;
        EXPECT_EQ(list.at(i).stringValue(), read) << where << ": " << kMarkCases[i].stored;
    }
}

TEST(LiteralValues, AnOldDocumentOpensWithTheMarksGone) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const PlistValue records = arr({markedRecord("RGOldDataType")});
    const std::pair<const char*, std::string> files[] = {{"old.rgx", rg::writePlistXml(records).bytes},
                                                         {"old-binary.rgx", rg::writePlistBinary(records).bytes}};
    for (const auto& [name, bytes] : files) {
        const std::string path = dir.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        auto document = rg::RGDocument::create();
        std::optional<rg::DocumentError> error;
        ASSERT_TRUE(document->readFromURL(path, rg::RGDocument::kSystemReportType, error)) << name;
        expectMarksGone(document->reportForDataType("RGOldDataType"), name);
        // Saved again, the file holds the bare values.
        const std::string saved = document->xmlPropertyListRepresentation();
        EXPECT_NE(saved.find("<string>6.1</string>"), std::string::npos) << saved;
        EXPECT_EQ(saved.find("<string>" + std::string(kJoiner) + "6.1</string>"), std::string::npos) << saved;
    }
}

TEST(LiteralValues, AnOlderToolsRecordIsReadWithTheMarksGone) {
    ScopedEnv env({{"RIGSCAN_TOOL", fixtureFolder("tools") + "/marked-record.sh"}});
    auto document = rg::RGDocument::create();
    ASSERT_TRUE(document);
    const PlistValue record = document->_reportFromHelperToolForDataType("RGOldDataType");
    expectMarksGone(record, "tool");
}

}  // namespace

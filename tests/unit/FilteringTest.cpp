// Detail-level filtering of records and the display order of an item's keys.
// Records are written in the text form: { key = value; } and ( a, b ), with
// <*I1> for an integer.
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/ReportKeys.h>

#include "IsolatedTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using rg::PlistValue;
using rg::RGDocument;
using Strings = std::vector<std::string>;

namespace {

PlistValue text(std::string_view source) {
    rg::PlistParseResult result = rg::parsePlistText(source, rg::PlistMutability::Mutable);
    EXPECT_TRUE(result.ok()) << result.error << "\n" << source;
    return result.value;
}

std::string xml(const PlistValue& value) { return rg::writePlistXml(value).bytes; }

// Filters a copy of record at level with the definitions of the original, as
// caching a gathered record does.
PlistValue filtered(const PlistValue& record, std::int32_t level) {
    auto document = RGDocument::create();
    document->setDetailLevel(level);
    PlistValue copy = record.deepCopy();
    document->_enforceDetailLevelForPlist(copy, record.get(rg::keys::kProperties));
    return copy;
}

// One of each kind of definition, at every place a property can stand:
// the record, items, nested items, units, units in units, units in arrays.
constexpr std::string_view kRecord = R"({
    _name = record; _dataType = RGTestDataType; _detailLevel = 1;
    full = r; maxzero = r; onlyzero = r; plain = r;
    _items = (
        { _name = item; full = i; maxzero = i; plain = i;
          _items = ( { full = deep; onlyzero = deep; plain = deep; } );
          unit = { full = u; inner = { maxzero = uu; plain = uu; }; };
          units = ( { full = a; plain = a; }, text, ( { onlyzero = n; } ) ); }
    );
    _properties = {
        full = { _detailLevel = <*I1>; };
        maxzero = { _maxDetailLevel = <*I0>; };
        onlyzero = { _detailLevel = 0; _maxDetailLevel = 0; };
        plain = { _order = <*I2>; };
    };
})";

}  // namespace

TEST(DetailFilter, RemovesWhatTheLevelExcludesAtEveryDepth) {
    struct Case {
        std::int32_t level;
        std::string_view expected;
    } cases[] = {
        {1, R"({
            _name = record; _dataType = RGTestDataType; _detailLevel = 1;
            full = r; plain = r;
            _items = (
                { _name = item; full = i; plain = i;
                  _items = ( { full = deep; plain = deep; } );
                  unit = { full = u; inner = { plain = uu; }; };
                  units = ( { full = a; plain = a; }, text, ( { } ) ); }
            );
            _properties = { full = { _detailLevel = <*I1>; }; plain = { _order = <*I2>; }; };
        })"},
        {0, R"({
            _name = record; _dataType = RGTestDataType; _detailLevel = 1;
            maxzero = r; onlyzero = r; plain = r;
            _items = (
                { _name = item; maxzero = i; plain = i;
                  _items = ( { onlyzero = deep; plain = deep; } );
                  unit = { inner = { maxzero = uu; plain = uu; }; };
                  units = ( { plain = a; }, text, ( { onlyzero = n; } ) ); }
            );
            _properties = {
                maxzero = { _maxDetailLevel = <*I0>; };
                onlyzero = { _detailLevel = 0; _maxDetailLevel = 0; };
                plain = { _order = <*I2>; };
            };
        })"},
        {-1, R"({
            _name = record; _dataType = RGTestDataType; _detailLevel = 1;
            maxzero = r; plain = r;
            _items = (
                { _name = item; maxzero = i; plain = i;
                  _items = ( { plain = deep; } );
                  unit = { inner = { maxzero = uu; plain = uu; }; };
                  units = ( { plain = a; }, text, ( { } ) ); }
            );
            _properties = { maxzero = { _maxDetailLevel = <*I0>; }; plain = { _order = <*I2>; }; };
        })"},
    };
    const PlistValue record = text(kRecord);
    for (const Case& c : cases) EXPECT_EQ(xml(filtered(record, c.level)), xml(text(c.expected))) << c.level;
}

TEST(DetailFilter, HowSettingsAreRead) {
    struct Case {
        std::string_view definition;  // of "key"
        std::int32_t level;
        bool kept;
    } cases[] = {
        {"{ _detailLevel = <*I1>; }", 0, false},
        {"{ _detailLevel = \"1\"; }", 0, false},  // a string of digits
        {"{ _detailLevel = \"1\"; }", 1, true},
        {"{ _detailLevel = <*R1.5>; }", 1, true},  // reals truncate
        {"{ _detailLevel = abc; }", 0, true},      // not a number: 0
        {"{ _detailLevel = abc; }", -1, false},
        {"{ _maxDetailLevel = <*I-1>; }", -1, true},
        {"{ _maxDetailLevel = <*I-1>; }", 0, false},
        {"{ _detailLevel = <*I1099511627776>; }", 7, false},  // beyond 32 bits, not wrapped
        {"{ _maxDetailLevel = <*I-1099511627776>; }", -1, false},
        {"{ _order = <*I1>; }", -1, true},  // no limits
        {"{ }", 1, true},
        {"limit", 1, true},  // a definition that is not a dictionary limits nothing
        {"{ _detailLevel = <*I0>; }", 7, true},  // the stored level of a scripting code
        {"{ _maxDetailLevel = <*I1>; }", 7, false},
    };
    for (const Case& c : cases) {
        PlistValue record = text("{ key = value; other = value; _items = ( { key = value; } ); }");
        PlistValue properties = PlistValue::dictionary();
        properties.set("key", c.definition.starts_with("{") ? text(c.definition) : PlistValue::string(c.definition));
        auto document = RGDocument::create();
        document->setDetailLevel(c.level);
        document->_enforceDetailLevelForPlist(record, properties);
        std::string label = std::string(c.definition) + " at " + std::to_string(c.level);
        EXPECT_EQ(record.contains("key"), c.kept) << label;
        EXPECT_EQ(record.get("_items").at(0).contains("key"), c.kept) << label;
        EXPECT_TRUE(record.contains("other")) << label;
    }
}

TEST(DetailFilter, NullOrUselessDefinitionsRemoveNothing) {
    const PlistValue record = text(kRecord);
    for (const PlistValue& properties : {PlistValue(), PlistValue::string("full"), PlistValue::dictionary()}) {
        auto document = RGDocument::create();
        PlistValue copy = record.deepCopy();
        document->_enforceDetailLevelForPlist(copy, properties);
        EXPECT_EQ(copy, record);
    }
    // A scalar or a null value is left alone.
    auto document = RGDocument::create();
    document->_enforceDetailLevelForPlist(PlistValue::string("full"), record.get(rg::keys::kProperties));
    document->_enforceDetailLevelForPlist(PlistValue(), record.get(rg::keys::kProperties));
}

TEST(DetailFilter, TheRecordsOwnDefinitionsJudgeEveryKeyAlike) {
    // Filtering a record with its own "_properties" removes definitions from the
    // dictionary that is being consulted; every key must still be judged by the
    // unfiltered definitions, also those met after "_properties".
    const PlistValue record = text(R"({
        _properties = { full = { _detailLevel = <*I1>; }; maxzero = { _maxDetailLevel = <*I0>; }; };
        full = r; maxzero = r; _items = ( { full = i; maxzero = i; } );
    })");
    struct Case {
        std::int32_t level;
        std::string_view expected;
    } cases[] = {
        {0, "{ _properties = { maxzero = { _maxDetailLevel = <*I0>; }; };"
            " maxzero = r; _items = ( { maxzero = i; } ); }"},
        {1, "{ _properties = { full = { _detailLevel = <*I1>; }; }; full = r; _items = ( { full = i; } ); }"},
    };
    for (const Case& c : cases) {
        auto document = RGDocument::create();
        document->setDetailLevel(c.level);
        PlistValue copy = record.deepCopy();
        document->_enforceDetailLevelForPlist(copy, copy.get(rg::keys::kProperties));
        EXPECT_EQ(xml(copy), xml(text(c.expected))) << c.level;
    }
}

TEST(DetailFilter, LeavesImmutableContainersAsTheyAre) {
    PlistValue record = text("{ full = r; frozen = { full = f; }; list = ( { full = l; } ); }");
    PlistValue frozen = record.get("frozen");
    PlistValue list = record.get("list");
    frozen.freeze();
    list.freeze();
    PlistValue properties = text("{ full = { _detailLevel = <*I1>; }; }");
    auto document = RGDocument::create();
    document->setDetailLevel(0);
    EXPECT_NO_THROW(document->_enforceDetailLevelForPlist(record, properties));
    EXPECT_FALSE(record.contains("full"));
    EXPECT_TRUE(frozen.contains("full"));
    EXPECT_TRUE(list.at(0).contains("full"));
}

TEST(DetailFilter, DeepAndSelfHoldingValuesEndSafely) {
    PlistValue properties = text("{ full = { _detailLevel = <*I1>; }; }");
    // A chain deeper than any parser makes: filtered down to the depth limit.
    const int depth = rg::kPlistMaxDepth + 100;
    PlistValue root = PlistValue::dictionary();
    PlistValue node = root;
    std::vector<PlistValue> chain;
    for (int i = 0; i < depth; ++i) {
        node.set("full", PlistValue::string("x"));
        chain.push_back(node);
        if (i + 1 < depth) {
            PlistValue next = PlistValue::dictionary();
            node.set("next", next);
            node = next;
        }
    }
    auto document = RGDocument::create();
    document->setDetailLevel(0);
    document->_enforceDetailLevelForPlist(root, properties);
    EXPECT_FALSE(chain.front().contains("full"));
    EXPECT_FALSE(chain[rg::kPlistMaxDepth - 1].contains("full"));  // the deepest one the parsers allow
    EXPECT_TRUE(chain[rg::kPlistMaxDepth].contains("full"));
    EXPECT_TRUE(chain.back().contains("full"));

    // A dictionary that holds itself, directly and through an array.
    PlistValue loop = text("{ full = x; plain = y; }");
    PlistValue array = PlistValue::array();
    loop.set("self", loop);
    loop.set("list", array);
    array.append(loop);
    document->_enforceDetailLevelForPlist(loop, properties);
    EXPECT_FALSE(loop.contains("full"));
    EXPECT_TRUE(loop.contains("plain"));
    loop.remove("self");  // break the cycles so the values are freed
    array.removeAt(0);
}

// ---- order ----

TEST(PropertyOrder, CompareByUnsignedOrderThenCaseInsensitively) {
    const PlistValue properties = text(R"({
        one = { _order = <*I1>; }; other_one = { _order = "1"; };
        thousand = { _order = <*I1000>; };
        minus_five = { _order = <*I-5>; }; minus_one = { _order = <*I-1>; }; minus_two = { _order = <*I-2>; };
        unordered = { _detailLevel = <*I0>; };
    })");
    struct Case {
        std::string_view a, b;
        int expected;  // sign
    } cases[] = {
        {"one", "thousand", -1},
        {"thousand", "one", 1},
        {"minus_five", "thousand", 1},     // negative orders are large unsigned ones
        {"minus_two", "absent", -1},       // 0xFFFFFFFE before 0xFFFFFFFF
        {"minus_one", "zzz", -1},          // a tie with no order: decided by the names
        {"minus_one", "aardvark", 1},
        {"unordered", "absent", 1},        // a definition without "_order" has none
        {"one", "other_one", -1},          // equal orders: by name
        {"alpha", "Beta", -1},             // case-insensitive, not byte order
        {"Beta", "alpha", 1},
        {"_name", "alpha", -1},            // "_" sorts before letters, as in lower case
        {"Zeta", "_name", 1},
        {"a", "A", 1},                     // the same without case: byte order decides
        {"A", "a", -1},
        {"same", "same", 0},
        {"Straße", "STRASSF", -1},         // full case folding: "strasse"
        {"Straße", "STRASSE", 1},          // folded alike: byte order
        {"été", "ÉTÉ", 1},
        {"Ärger", "zebra", 1},             // code point order, no locale rules
        {"Ärger", "ärgern", -1},
    };
    for (const Case& c : cases) {
        int got = RGDocument::_comparePropertyOrders(c.a, c.b, properties);
        EXPECT_EQ((got > 0) - (got < 0), c.expected) << c.a << " vs " << c.b;
    }
    EXPECT_GT(RGDocument::_comparePropertyOrders("b", "a", PlistValue()), 0);  // null definitions: by name
}

TEST(PropertyOrder, NameComesFirstWithoutDefinitions) {
    auto document = RGDocument::create();
    struct Case {
        std::string_view item;
        Strings expected;
    } cases[] = {
        {"{ b = 1; a = 2; _name = n; }", {"_name", "a", "b"}},
        {"{ b = 1; a = 2; }", {"_name", "a", "b"}},  // listed even when absent
        {"{ Beta = 1; alpha = 2; _items = (); }", {"_name", "_items", "alpha", "Beta"}},
        {"{ }", {"_name"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(document->orderedIdentifiersForItem(text(c.item), std::nullopt), c.expected) << c.item;
    EXPECT_EQ(document->orderedIdentifiersForItem(PlistValue::string("x"), std::nullopt), Strings{"_name"});
}

TEST(PropertyOrder, OrderedIdentifiersFollowTheCachedDefinitions) {
    if (!rgtest::runIsolated({})) return;  // no reporter packages
    struct Case {
        std::string_view definitions, item;
        Strings expected;
    } cases[] = {
        {"{ }", "{ b = 1; a = 2; _name = n; }", {"_name", "a", "b"}},
        {"{ b = { _order = <*I1>; }; }", "{ b = 1; a = 2; _name = n; }", {"_name", "b", "a"}},
        {"{ alpha = { _order = <*I5>; }; Beta = { _order = <*I5>; }; }", "{ Beta = 1; alpha = 2; }",
         {"_name", "alpha", "Beta"}},
        {"{ x = { _order = <*I-5>; }; y = { _order = <*I1000>; }; }", "{ x = 1; y = 2; }", {"_name", "y", "x"}},
        // -1 ties with no order at all; -2 comes just before them.
        {"{ p = { _order = <*I-1>; }; r = { _order = <*I-2>; }; }", "{ q = 1; p = 2; r = 3; a = 4; }",
         {"_name", "r", "a", "p", "q"}},
        // "_name" leads whatever its own order; other metadata keys are sorted like properties.
        {"{ _name = { _order = <*I50>; }; size = { _order = <*I10>; }; }", "{ _items = (); size = 1; _name = n; }",
         {"_name", "size", "_items"}},
    };
    for (const Case& c : cases) {
        auto document = RGDocument::create();
        PlistValue record = text("{ _items = (); }");
        record.set(rg::keys::kProperties, text(c.definitions));
        ASSERT_TRUE(document->_setReport(record, "RGOrderDataType"));
        EXPECT_EQ(document->orderedIdentifiersForItem(text(c.item), std::string_view("RGOrderDataType")), c.expected)
            << c.definitions << " " << c.item;
    }
}

TEST(PropertyOrder, OrdersBeyondThirtyTwoBitsAreClampedNotWrapped) {
    if (!rgtest::runIsolated({})) return;  // no reporter packages
    // Each order as the definition gives it, listed in the order the keys must come out in.
    struct Case {
        std::string_view key, order;  // order: the text form of "_order", empty for none
    } cases[] = {
        {"zero", "<*I0>"},
        {"five", "<*I5>"},
        {"big", "<*I4294967296>"},         // clamped to INT32_MAX, not cut to 0
        {"string_big", "\"4294967296\""},  // the same, read from digits
        {"top", "<*I9223372036854775807>"},
        {"bottom", "<*I-9223372036854775808>"},
        {"minus_big", "<*I-4294967296>"},  // clamped to INT32_MIN: after every non-negative order
        {"absent", ""},                    // no order ties with -1: by name
        {"minus_one", "<*I-1>"},
    };
    std::string definitions = "{ ", item = "{ ";
    Strings expected = {"_name"};
    for (const Case& c : cases) {
        if (!c.order.empty()) definitions += std::string(c.key) + " = { _order = " + std::string(c.order) + "; }; ";
        item += std::string(c.key) + " = 1; ";
        expected.emplace_back(c.key);
    }
    auto document = RGDocument::create();
    PlistValue record = text("{ _items = (); }");
    record.set(rg::keys::kProperties, text(definitions + "}"));
    ASSERT_TRUE(document->_setReport(record, "RGOrderDataType"));
    EXPECT_EQ(document->orderedIdentifiersForItem(text(item + "}"), std::string_view("RGOrderDataType")), expected);
    // The comparator agrees pair by pair.
    const PlistValue properties = document->propertiesForDataType(std::string_view("RGOrderDataType"));
    for (std::size_t i = 0; i + 1 < std::size(cases); ++i)
        EXPECT_LT(RGDocument::_comparePropertyOrders(cases[i].key, cases[i + 1].key, properties), 0)
            << cases[i].key << " vs " << cases[i + 1].key;
}

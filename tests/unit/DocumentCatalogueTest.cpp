// The document's state and its data-type catalogue, built from the
// catalogue/ fixture packages (each test runs in a process of its own, see
// IsolatedTest.h): detail levels and their codes, listing by level and
// display name, the data-type tree, parents and property definitions.
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>

#include "FixturePackages.h"
#include "IsolatedTest.h"

#include <gtest/gtest.h>

#include <algorithm>

using rg::PlistValue;
using rg::RGDocument;
using Strings = std::vector<std::string>;

namespace {

const std::string kBasic = "RGCatBasicDataType";
const std::string kFull = "RGCatFullDataType";
const std::string kMini = "RGCatMiniDataType";
const std::string kOrphan = "RGCatOrphanDataType";
const std::string kAlpha = "RGCatAlphaDataType";  // "Zulu child"
const std::string kZulu = "RGCatZuluDataType";    // "Alpha child"
const std::string kHidden = "RGCatHiddenDataType";

std::string catalogue() { return rgtest::fixtureFolder("catalogue"); }

Strings sorted(Strings list) {
    std::sort(list.begin(), list.end());
    return list;
}

}  // namespace

TEST(DocumentCatalogue, NewDocumentBuildsItsCatalogueOnFirstUse) {
    if (!rgtest::runIsolated({catalogue()})) return;
    auto document = RGDocument::create();
    ASSERT_TRUE(document);
    EXPECT_EQ(document->detailLevel(), 1);
    EXPECT_EQ(document->maximumDetailLevel(), 0);  // nothing catalogued yet
    EXPECT_FALSE(document->isLoadedFromFile());
    ASSERT_TRUE(document->reportCache().isDictionary());
    EXPECT_TRUE(document->reportCache().empty());
    EXPECT_EQ(document->localizableUnits().size(), 11u);
    EXPECT_FALSE(document->dataTypes().empty());
    EXPECT_EQ(document->maximumDetailLevel(), 1);  // the full-level package was read
}

TEST(DocumentCatalogue, SetDetailLevelMapsTheScriptingCodes) {
    if (!rgtest::runIsolated({catalogue()})) return;
    struct Case {
        std::int32_t given, stored;
    } cases[] = {
        {RGDocument::kDetailCodeMini, -1}, {RGDocument::kDetailCodeBasic, 0}, {RGDocument::kDetailCodeFull, 1},
        {-1, -1}, {0, 0}, {7, 7},
    };
    auto document = RGDocument::create();
    for (const Case& c : cases) {
        ASSERT_TRUE(document->_setReport(PlistValue::dictionary(), kBasic));
        ASSERT_TRUE(document->reportCache().contains(kBasic));
        document->setDetailLevel(c.given);
        EXPECT_EQ(document->detailLevel(), c.stored) << c.given;
        EXPECT_TRUE(document->reportCache().empty()) << c.given;
    }
}

TEST(DocumentCatalogue, ListsTheDataTypesAllowedAtTheLevel) {
    if (!rgtest::runIsolated({catalogue()})) return;
    struct Case {
        std::int32_t level;
        Strings listed;
    } cases[] = {
        {-2, {}},
        {-1, {kMini}},                                               // the one package at -1
        {0, {kAlpha, kBasic, kHidden, kMini, kOrphan, kZulu}},       // no entry counts as 0
        {1, {kAlpha, kBasic, kFull, kHidden, kMini, kOrphan, kZulu}},  // the level-1 package only from 1
        {7, {kAlpha, kBasic, kFull, kHidden, kMini, kOrphan, kZulu}},
    };
    auto document = RGDocument::create();
    for (const Case& c : cases) {
        document->setDetailLevel(c.level);
        EXPECT_EQ(sorted(document->dataTypes()), c.listed) << "level " << c.level;
    }
    EXPECT_EQ(document->maximumDetailLevel(), 1);  // not changed by the level
}

TEST(DocumentCatalogue, DataTypesAreOrderedByDisplayName) {
    if (!rgtest::runIsolated({catalogue()})) return;
    auto document = RGDocument::create();
    // "Alpha child", "Hidden child", "Whiskey orphan", "X-ray mini", "Yankee full", "Zeta basic", "Zulu child".
    EXPECT_EQ(document->dataTypes(), (Strings{kZulu, kHidden, kOrphan, kMini, kFull, kBasic, kAlpha}));
}

TEST(DocumentCatalogue, EveryPackageAtMiniKeepsTheMaximumAtZero) {
    if (!rgtest::runIsolated({rgtest::fixtureFolder("minionly")})) return;
    auto document = RGDocument::create();
    document->setDetailLevel(-1);
    EXPECT_EQ(document->dataTypes(), Strings{kMini});
    EXPECT_EQ(document->maximumDetailLevel(), 0);
}

TEST(DocumentCatalogue, TreeOfDataTypes) {
    if (!rgtest::runIsolated({catalogue()})) return;
    auto document = RGDocument::create();
    struct Case {
        std::int32_t level;
        std::optional<std::string> parent;
        Strings children;
    } cases[] = {
        // The top level by identifier, the orphan among it; children by display name.
        {1, std::nullopt, {kBasic, kFull, kMini, kOrphan}},
        {1, kBasic, {kZulu, kAlpha}},
        {1, std::string(rg::keys::kRootDataType), {kMini, kFull, kBasic}},  // orphans only at the null parent
        {1, kFull, {kHidden}},
        {1, kMini, {}},
        {1, std::string("RGCatUnknownDataType"), {}},
        // A child of a data type above the level is not at the top level either.
        {0, std::nullopt, {kBasic, kMini, kOrphan}},
        {-1, std::nullopt, {kMini}},
    };
    for (const Case& c : cases) {
        document->setDetailLevel(c.level);
        std::optional<std::string_view> parent;
        if (c.parent) parent = *c.parent;
        EXPECT_EQ(document->dataTypesWithParent(parent), c.children)
            << "level " << c.level << ", parent " << c.parent.value_or("(null)");
    }
}

TEST(DocumentCatalogue, ParentOfDataType) {
    if (!rgtest::runIsolated({catalogue()})) return;
    auto document = RGDocument::create();
    document->setDetailLevel(-1);  // the catalogue holds every level, whatever the document's
    const std::string root(rg::keys::kRootDataType);
    struct Case {
        std::string dataType;
        std::optional<std::string> parent;
    } cases[] = {
        {kBasic, root},
        {kFull, root},
        {kAlpha, kBasic},
        {kOrphan, "RGCatMissingDataType"},
        {"RGCatMissingDataType", std::nullopt},  // named as a parent, not catalogued
        {root, std::nullopt},
        {"rgcatbasicdatatype", std::nullopt},  // identifiers are case-sensitive
    };
    for (const Case& c : cases) EXPECT_EQ(document->parentOfDataType(c.dataType), c.parent) << c.dataType;
}

TEST(DocumentCatalogue, AddDataTypeKeepsTheLaterEntryAndTheHighestLevel) {
    if (!rgtest::runIsolated({catalogue()})) return;
    auto document = RGDocument::create();
    document->_addDataType("RGOneDataType", std::nullopt, 5);
    document->_addDataType("RGOneDataType", std::string_view("RGOtherDataType"), -3);
    document->_addDataType("RGTwoDataType", std::nullopt, -4);
    EXPECT_EQ(document->maximumDetailLevel(), 5);
    EXPECT_EQ(document->parentOfDataType("RGOneDataType"), "RGOtherDataType");
    EXPECT_EQ(document->parentOfDataType("RGTwoDataType"), std::string(rg::keys::kRootDataType));
    // A catalogue made this way is never filled from the packages.
    EXPECT_EQ(document->parentOfDataType(kBasic), std::nullopt);
    document->setDetailLevel(-3);
    EXPECT_EQ(document->dataTypes(), (Strings{"RGOneDataType", "RGTwoDataType"}));
    document->setDetailLevel(-4);
    EXPECT_EQ(document->dataTypes(), Strings{"RGTwoDataType"});
}

TEST(DocumentCatalogue, PropertiesOfAnUncachedDataTypeMergeTheReporters) {
    if (!rgtest::runIsolated({catalogue()})) return;
    auto document = RGDocument::create();
    EXPECT_TRUE(document->propertiesForDataType(std::nullopt).isNull());

    rgtest::LogCatcher log;
    PlistValue merged = document->propertiesForDataType(kBasic);
    ASSERT_TRUE(merged.isDictionary());
    // In package order: the later package's definition of a shared key wins.
    EXPECT_EQ(merged.get("shared_setting").get("_order").intValue(), 2);
    EXPECT_TRUE(merged.contains("first_only"));
    EXPECT_TRUE(merged.contains("second_only"));
    EXPECT_TRUE(merged.contains("_name"));  // the library's own definitions come with every reporter's
    // The two packages without a usable reporter are skipped, one line each.
    const std::string noClass = rgtest::fixturePackagePath("CatBasicNoClass", "catalogue");
    const std::string plain = rgtest::fixturePackagePath("CatBasicPlain", "catalogue");
    EXPECT_EQ(log.lines, (Strings{"Error loading " + noClass + ": class MissingReporter not found in " + noClass,
                                  "Class NotAReporter in " + plain + " is not a reporter class"}));
    // Asking for definitions never gathers the report.
    EXPECT_TRUE(document->reportCache().empty());
    // Built again on every call, not kept.
    EXPECT_FALSE(document->propertiesForDataType(kBasic).sameObject(merged));

    PlistValue none = document->propertiesForDataType(std::string_view("RGCatUnknownDataType"));
    ASSERT_TRUE(none.isDictionary());
    EXPECT_TRUE(none.empty());
}

TEST(DocumentCatalogue, PropertiesOfACachedDataTypeAreTheRecordsOwn) {
    if (!rgtest::runIsolated({catalogue()})) return;
    auto document = RGDocument::create();
    PlistValue record = PlistValue::dictionary();
    PlistValue own = PlistValue::dictionary();
    own.set("own_setting", PlistValue::dictionary());
    record.set(rg::keys::kProperties, own);
    rgtest::LogCatcher log;
    ASSERT_TRUE(document->_setReport(record, kBasic));
    ASSERT_TRUE(document->_setReport(PlistValue::dictionary(), kMini));

    PlistValue cached = document->propertiesForDataType(kBasic);
    EXPECT_TRUE(cached.sameObject(document->reportCache().get(kBasic).get(rg::keys::kProperties)));
    EXPECT_EQ(cached, own);  // not the reporters' definitions
    EXPECT_TRUE(document->propertiesForDataType(kMini).isNull());  // a cached record without definitions
    EXPECT_TRUE(log.lines.empty()) << "no reporter was asked";
    // Once the record is gone, the reporters answer again.
    document->refreshReportForDataType(kBasic);
    EXPECT_TRUE(document->propertiesForDataType(kBasic).contains("shared_setting"));
}

// A document read from a file runs no reporter: the definitions of a data
// type that the file does not hold come from the packages' files, and no
// package's code is loaded for them.
TEST(DocumentCatalogue, PropertiesForADocumentReadFromAFileLoadNoCode) {
    if (!rgtest::runIsolated({catalogue()})) return;
    rgtest::TempDir dir;
    const std::string path = dir.path() + "/report.rgx";
    PlistValue record = PlistValue::dictionary();
    record.set(rg::keys::kDataType, PlistValue::string(kMini));
    record.set(rg::keys::kItems, PlistValue::array());
    PlistValue records = PlistValue::array();
    records.append(record);
    rgtest::writeWholeFile(path, rg::writePlistXml(records).bytes);
    auto document = RGDocument::create();
    std::optional<rg::DocumentError> error;
    ASSERT_TRUE(document->readFromURL(path, RGDocument::kSystemReportType, error)) << error->message;

    rgtest::LogCatcher log;
    PlistValue merged = document->propertiesForDataType(kBasic);
    EXPECT_EQ(merged.get("shared_setting").get("_order").intValue(), 2);  // the later package's, as a reporter gives
    EXPECT_TRUE(merged.contains("first_only"));
    EXPECT_TRUE(merged.contains("_name"));
    for (const auto& bundle : *rg::RGReporter::reporterBundlesForDataType(kBasic))
        EXPECT_FALSE(bundle->isLoaded()) << bundle->path();
    // The two packages without definitions say so, as their reporters would.
    EXPECT_EQ(log.lines,
              (Strings{"Error reading or parsing RGProperties.plist from: " +
                           rgtest::fixturePackagePath("CatBasicNoClass", "catalogue") + "/Resources",
                       "Error reading or parsing RGProperties.plist from: " +
                           rgtest::fixturePackagePath("CatBasicPlain", "catalogue") + "/Resources"}));
}

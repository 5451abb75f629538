// The report document file and the exports: saving a live document (every
// report gathered first, progress on the window controller), opening a file
// (all or nothing, never gathering), the XML text, the content of each
// document type, and hostile files. Each test runs in a process of its own
// (IsolatedTest.h), with its own reporter folders.
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/ReportToolSeam.h>
#include <RGSupport/WorkQueue.h>

#include "FixturePackages.h"
#include "IsolatedTest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <set>

namespace keys = rg::keys;
namespace queues = rg::queues;
using rg::PlistValue;
using rg::RGDocument;
using rg::SaveOperation;
using namespace std::chrono_literals;

namespace {

// A saved document's XML without the saving level that each record gets,
// after checking that every record has it.
std::string withoutSavedLevel(const std::string& bytes, std::int64_t level) {
    // Parsed as mutable because the loop below edits the records. Input that is not an array comes
    // back unchanged, so the caller's comparison fails and shows the raw text.
    rg::PlistParseResult parsed = rg::parsePlistXml(bytes, rg::PlistMutability::Mutable);
    if (!parsed.value.isArray()) return bytes;
    for (const rg::PlistValue& record : parsed.value.elements()) {
        EXPECT_EQ(record.get(keys::kSavedDetailLevel).intValue(), level);
        // The removal goes through a temporary made from the const element. It works because a
        // PlistValue copy refers to the same dictionary, so the key also disappears from
        // parsed.value, which is written out below.
        rg::PlistValue(record).remove(keys::kSavedDetailLevel);
    }
    return rg::writePlistXml(parsed.value, rg::XmlInvalidChars::Replace).bytes;
}

PlistValue dict(std::initializer_list<std::pair<std::string_view, PlistValue>> entries) {
    PlistValue d = PlistValue::dictionary();
    for (const auto& [key, value] : entries) d.set(key, value);
    return d;
}

PlistValue arrayOf(std::initializer_list<PlistValue> elements) {
    PlistValue a = PlistValue::array();
    for (const PlistValue& e : elements) a.append(e);
    return a;
}

PlistValue str(std::string_view s) { return PlistValue::string(s); }
PlistValue num(std::int64_t i) { return PlistValue::integer(i); }

// Builds one report record. Without a parent the key is left out altogether, which the tests
// expect to read as the top level. Without items the record gets a single item named after the
// data type, so it is not empty.
PlistValue record(std::string_view dataType, std::optional<std::string_view> parent, std::int64_t level,
                  PlistValue items = {}) {
    PlistValue r = dict({{keys::kDataType, str(dataType)}, {keys::kDetailLevel, num(level)}});
    if (parent) r.set(keys::kParentDataType, str(*parent));
    r.set(keys::kItems, items ? items : arrayOf({dict({{"_name", str(dataType)}})}));
    return r;
}

std::string writeFile(const std::string& path, const std::string& bytes) {
    rgtest::writeWholeFile(path, bytes);
    return path;
}

// Decodes the plain text export so that it can be compared with the UTF-8 text. The caller strips
// the byte order mark first. For example, the bytes 3D D8 00 DE give the units D83D and DE00,
// hence 0x10000 + (0x3D << 10) + 0x200 = U+1F600, written as F0 9F 98 80.
std::string utf8FromUtf16le(std::string_view bytes) {
    std::string out;
    auto unit = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    // Two bytes at a time, low byte first. The bound i + 1 < size keeps unit() inside the string,
    // and an odd last byte is dropped.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t c = unit(i);
        // A pair needs four bytes, so i + 3 must be inside the string. A high surrogate in the
        // last unit falls through and is written in the three-byte form.
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            // Skips the low surrogate just used; the loop's own step then passes the high one.
            i += 2;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: U+FF21 gives 0xE0 | 0xF, 0x80 | 0x3C and 0x80 |
            // 0x21, which is EF BC A1.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string xmlOf(const PlistValue& value) { return rg::writePlistXml(value).bytes; }

// Counts report tool runs, and answers with a record per data type.
class ScopedToolRun {
public:
    // The installed function captures this, so the object must stay in place while reports can
    // run. The member runs is declared before previous_ and is therefore already zero when the
    // function is installed by the initialiser of previous_. Without an answer function each run
    // returns an empty dictionary.
    explicit ScopedToolRun(std::function<PlistValue(std::string_view)> answer = {})
        : previous_(rg::setReportToolRun([this, answer](std::string_view dataType) {
              ++runs;
              return answer ? answer(dataType) : PlistValue::dictionary();
          })) {}
    // Puts the earlier function back before the counter goes away, so that later runs do not reach
    // a destroyed object.
    ~ScopedToolRun() { rg::setReportToolRun(std::move(previous_)); }
    // Atomic because reports are gathered on work queues, while the test reads and resets the
    // count from its own thread.
    std::atomic<int> runs{0};

private:
    rg::ReportToolRun previous_;
};

// The progress calls of one window, in order.
class RecordingController : public rg::WindowController {
public:
    // Titles and hides go to one list and percentages to another, so a test can check each
    // sequence exactly, but not how the two interleave.
    void showProgressSheetWithTitle(const std::string& title) override { calls.push_back("show " + title); }
    void updateProgressPercentage(double percent) override { percents.push_back(percent); }
    void hideProgressSheet() override { calls.push_back("hide"); }
    std::vector<std::string> calls;
    std::vector<double> percents;
};

struct SaveResult {
    bool completed = false;
    std::optional<rg::DocumentError> error;
};

// Saves and drains the main queue until the completion handler has run.
SaveResult save(RGDocument& document, const std::string& path, std::string_view type, SaveOperation operation,
                bool* completedBeforeReturn = nullptr) {
    // Shared with the completion handler, not a local captured by reference: if the wait below
    // times out, the handler may still run after this function has returned.
    auto result = std::make_shared<SaveResult>();
    document.saveToURL(path, type, operation, [result](const std::optional<rg::DocumentError>& error) {
        result->completed = true;
        result->error = error;
    });
    // Sampled before the main queue is drained, so true means that the handler ran inside
    // saveToURL itself. That is how the tests tell an immediate save from one that gathers first.
    if (completedBeforeReturn) *completedBeforeReturn = result->completed;
    // The deadline turns a handler that does not run into completed == false, which fails the test
    // instead of hanging it.
    queues::runMainQueueUntil([&] { return result->completed; }, queues::Clock::now() + 30s);
    return *result;
}

// A snapshot of what a document shows from outside, taken before and after a failed open to prove
// that nothing changed. The entries of parents match those of dataTypes by index.
struct DocumentState {
    std::vector<std::string> dataTypes;
    std::vector<std::optional<std::string>> parents;
    std::string xml;
    std::int32_t level;
    bool loaded;
};

DocumentState stateOf(RGDocument& document) {
    DocumentState state{document.dataTypes(), {}, document.xmlPropertyListRepresentation(), document.detailLevel(),
                        document.isLoadedFromFile()};
    // Filled in a second step because it walks the list of data types already stored in the
    // snapshot.
    for (const std::string& dataType : state.dataTypes) state.parents.push_back(document.parentOfDataType(dataType));
    return state;
}

void expectSameState(const DocumentState& a, const DocumentState& b, const std::string& what) {
    EXPECT_EQ(a.dataTypes, b.dataTypes) << what;
    EXPECT_EQ(a.parents, b.parents) << what;
    EXPECT_EQ(a.xml, b.xml) << what;
    EXPECT_EQ(a.level, b.level) << what;
    EXPECT_EQ(a.loaded, b.loaded) << what;
}

}  // namespace

TEST(DocumentFile, ASavedLiveDocumentOpensWithTheSameReportsWithoutGathering) {
    // The body runs only where runIsolated returns true. The folder passed here supplies the
    // reporters, so the document has data types to gather; the tests that pass an empty list start
    // with none.
    if (!rgtest::runIsolated({rgtest::fixtureFolder("catalogue")})) return;
    rgtest::TempDir dir;
    const std::string path = dir.path() + "/report.rgx";
    // Fullwidth letters, a private-use character and U+FFFD are all legal in XML. They must come
    // through the save as they are, unlike the control character and the U+FFFE that the tool adds
    // below.
    std::string fullWidth = "\uFF21\uFF22 \uE000 \uFFFD";
    ScopedToolRun tool([&](std::string_view dataType) {
        // The literal is split after \x01 because a hex escape takes every hex digit that follows,
        // and the b and e of "bell" would be read as part of it.
        return dict({{keys::kItems, arrayOf({dict({{"_name", str(std::string(dataType) + "\x01" "bell")},
                                                   {"wide", str(fullWidth)},
                                                   {"nonchar", str("a\uFFFEb")}})})}});
    });
    auto document = RGDocument::create();
    auto controller = std::make_shared<RecordingController>();
    document->addWindowController(controller);
    const std::vector<std::string> types = document->dataTypes();
    // With at least three data types, the checks of progress and record order below cover more
    // than a trivial list.
    ASSERT_GE(types.size(), 3u);

    // Starts as true, so that the false expected below can only have been set by the save.
    bool early = true;
    SaveResult saved = save(*document, path, RGDocument::kSystemReportType, SaveOperation::Save, &early);
    ASSERT_TRUE(saved.completed);
    EXPECT_FALSE(early);  // gathered on the queues first
    EXPECT_FALSE(saved.error) << saved.error->message;
    EXPECT_EQ(tool.runs, static_cast<int>(types.size()));
    EXPECT_EQ(controller->calls, (std::vector<std::string>{"show Saving System Report\u2026", "hide"}));
    // One progress call per report, the last at 100. The exact steps are checked in the next test,
    // where the number of records is fixed.
    ASSERT_EQ(controller->percents.size(), types.size());
    EXPECT_DOUBLE_EQ(controller->percents.back(), 100.0);
    EXPECT_EQ(document->fileURL(), path);
    EXPECT_EQ(document->fileType(), std::string(RGDocument::kSystemReportType));

    // The file: the cached records, one per listed data type, characters
    // that XML cannot hold as "?".
    const std::string bytes = rgtest::readWholeFile(path);
    // The live document's own XML has no saved level; the save adds it to the file's records, here
    // with the value 1. It has to be stripped before the two texts can match.
    EXPECT_EQ(withoutSavedLevel(bytes, 1), document->xmlPropertyListRepresentation());
    EXPECT_NE(bytes.find(types[0] + "?bell"), std::string::npos);
    EXPECT_NE(bytes.find(fullWidth), std::string::npos);
    EXPECT_NE(bytes.find("a?b"), std::string::npos);
    rg::PlistParseResult parsed = rg::parsePlistXml(bytes, rg::PlistMutability::Immutable);
    ASSERT_TRUE(parsed.value.isArray());
    ASSERT_EQ(parsed.value.size(), types.size());
    for (std::size_t i = 0; i < types.size(); ++i)
        EXPECT_EQ(parsed.value.at(i).get(keys::kDataType).stringValue(), types[i]);

    // Opened by another document: the same data types, parents and reports, nothing run.
    tool.runs = 0;
    // A second document, so nothing can come from the cache of the first. The run count was reset
    // just before, so the zero at the end covers the whole open.
    auto opened = RGDocument::create();
    std::optional<rg::DocumentError> error;
    ASSERT_TRUE(opened->readFromURL(path, RGDocument::kSystemReportType, error));
    EXPECT_FALSE(error);
    EXPECT_TRUE(opened->isLoadedFromFile());
    EXPECT_EQ(opened->dataTypes(), types);
    for (const std::string& dataType : types)
        EXPECT_EQ(opened->parentOfDataType(dataType), document->parentOfDataType(dataType)) << dataType;
    // No stripping this time: an opened document keeps the records as the file has them, with the
    // saved level, so its XML equals the file byte for byte.
    EXPECT_EQ(opened->xmlPropertyListRepresentation(), bytes);
    EXPECT_EQ(tool.runs, 0);
}

TEST(DocumentFile, SavingAnOpenedDocumentCompletesAtOnceAndOnlySaveMovesTheFile) {
    if (!rgtest::runIsolated({})) return;
    rgtest::TempDir dir;
    // Four records, so that each one moves the progress by 25 percent. None carries a saved level,
    // and the highest record level is 0, which is the level the saved copies are checked for.
    const std::string source = writeFile(dir.path() + "/source.rgx",
                                         xmlOf(arrayOf({record("RGADataType", {}, 0), record("RGBDataType", {}, 0),
                                                        record("RGCDataType", {}, -1), record("RGDDataType", {}, 0)})));
    ScopedToolRun tool;
    auto document = RGDocument::create();
    std::optional<rg::DocumentError> error;
    ASSERT_TRUE(document->readFromURL(source, RGDocument::kSystemReportType, error));
    // The location and type are set by hand here so that the loop has a known starting point to
    // compare with.
    document->setFileURL(source);
    document->setFileType(std::string(RGDocument::kSystemReportType));
    auto controller = std::make_shared<RecordingController>();
    document->addWindowController(std::make_shared<RecordingController>());
    document->addWindowController(controller);  // the last one shows the progress

    using Types = std::vector<std::string>;
    EXPECT_EQ(document->writableTypesForSaveOperation(SaveOperation::Save),
              (Types{"System Report", "text/rtf", "text/plain"}));
    // SaveTo does not offer the report type, but the list does not restrict saveToURL: the second
    // case below writes a System Report with SaveTo and succeeds.
    EXPECT_EQ(document->writableTypesForSaveOperation(SaveOperation::SaveTo), (Types{"text/rtf", "text/plain"}));

    // The order of the rows matters, because each starts from the location the previous one left.
    // Both SaveTo rows must leave the document at source.rgx; SaveAs then moves it to moved.rgx
    // and Save to again.rgx.
    struct Case {
        const char* name;
        std::string type;
        SaveOperation operation;
        bool movesTheDocument;
    } cases[] = {
        {"copy.txt", "text/plain", SaveOperation::SaveTo, false},
        {"copy.rgx", "System Report", SaveOperation::SaveTo, false},
        {"moved.rgx", "System Report", SaveOperation::SaveAs, true},
        {"again.rgx", "System Report", SaveOperation::Save, true},
    };
    for (const Case& c : cases) {
        // Taken before the save, since a SaveTo must leave exactly these values behind.
        const std::optional<std::string> oldURL = document->fileURL(), oldType = document->fileType();
        controller->calls.clear();
        controller->percents.clear();
        bool early = false;
        const std::string path = dir.path() + "/" + c.name;
        SaveResult saved = save(*document, path, c.type, c.operation, &early);
        // An opened document has nothing to gather, so the handler has already run when saveToURL
        // returns.
        EXPECT_TRUE(early && saved.completed && !saved.error) << c.name;
        // Progress is still reported once per record: 1, 2, 3 and 4 of 4.
        EXPECT_EQ(controller->percents, (std::vector<double>{25, 50, 75, 100})) << c.name;
        EXPECT_EQ(controller->calls.size(), 2u) << c.name;
        EXPECT_EQ(document->fileURL(), c.movesTheDocument ? std::optional<std::string>(path) : oldURL) << c.name;
        EXPECT_EQ(document->fileType(), c.movesTheDocument ? std::optional<std::string>(c.type) : oldType) << c.name;
        if (c.type == "System Report") {
            // The source has no saved level, so the copy equals it once the added key is removed.
            // This also shows that saving an opened document does not alter the records.
            EXPECT_EQ(withoutSavedLevel(rgtest::readWholeFile(path), 0), rgtest::readWholeFile(source));
        }
    }
    EXPECT_EQ(tool.runs, 0);

    // Failed writes reach the completion handler, leave the old file and the
    // document's location, and hide the sheet as on success.
    const std::string before = rgtest::readWholeFile(source);
    // The loop left the document at again.rgx. Back at source, the second failure below aims at
    // the document's own file, the case in which old content could be lost.
    document->setFileURL(source);
    // The first row fails because its folder does not exist, the second because the type has no
    // content to write. In both, the document must stay where it was.
    struct Failure {
        std::string path, type;
    } failures[] = {{dir.path() + "/missing/report.rgx", "System Report"}, {source, "text/html"}};
    for (const Failure& f : failures) {
        controller->calls.clear();
        SaveResult saved = save(*document, f.path, f.type, SaveOperation::SaveAs);
        ASSERT_TRUE(saved.completed) << f.path;
        ASSERT_TRUE(saved.error) << f.path;
        EXPECT_FALSE(saved.error->message.empty());
        EXPECT_EQ(document->fileURL(), source);
        EXPECT_EQ(controller->calls.back(), "hide");
    }
    EXPECT_EQ(rgtest::readWholeFile(source), before);
    struct stat st;
    // The failed save must not have created the missing folder either.
    EXPECT_NE(::stat((dir.path() + "/missing").c_str(), &st), 0);
}

TEST(DocumentFile, ASaveWithNothingToGatherWritesAtOnceWithoutAWindow) {
    if (!rgtest::runIsolated({})) return;
    rgtest::TempDir dir;
    auto document = RGDocument::create();
    // Without reporter folders a live document lists no data types, so there is nothing to gather
    // and the handler can run before saveToURL returns.
    ASSERT_TRUE(document->dataTypes().empty());
    bool early = false;
    SaveResult saved = save(*document, dir.path() + "/empty.rgx", RGDocument::kSystemReportType,
                            SaveOperation::Save, &early);
    EXPECT_TRUE(early && saved.completed && !saved.error);
    rg::PlistParseResult parsed = rg::parsePlist(rgtest::readWholeFile(dir.path() + "/empty.rgx"),
                                                 rg::kPlistFormsDocument);
    // Even with no reports the file is a well-formed property list holding an empty array, not an
    // empty file.
    EXPECT_TRUE(parsed.value.isArray() && parsed.value.empty());
}

TEST(DocumentFile, OpeningIsAllOrNothing) {
    if (!rgtest::runIsolated({})) return;
    rgtest::TempDir dir;
    ScopedToolRun tool;
    // The document that all the failures below must leave intact. Its second record has a parent,
    // so the snapshot also covers the hierarchy.
    const std::string good =
        writeFile(dir.path() + "/good.rgx", xmlOf(arrayOf({record("RGAlphaDataType", {}, 1),
                                                           record("RGBetaDataType", "RGAlphaDataType", 0)})));
    std::string tooDeep = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">";
    // One array more than the limit. The plist tag takes 21 characters and each array tag 7, so
    // the 513th array starts at column 21 + 512 * 7 + 1 = 3606, the column in the expected
    // message. The arrays need no closing tags, since the depth error comes first.
    for (int i = 0; i < rg::kPlistMaxDepth + 1; ++i) tooDeep += "<array>";
    struct Case {
        std::string name, bytes;
        std::string why;  // the error after the file's path and ": "
        std::string type = "System Report";
        int errorCode = 0;  // the system's error expected, 0 for none
    } cases[] = {
        {"empty array", xmlOf(PlistValue::array()), "not a report document (it holds no records)"},
        {"dictionary", xmlOf(dict({{keys::kDataType, str("RGAlphaDataType")}})),
         "not a report document (its root is a dictionary, not an array of records)"},
        {"string", xmlOf(str("RGAlphaDataType")),
         "not a report document (its root is a string, not an array of records)"},
        {"text file", "RGAlphaDataType: not a property list\n", "not a property list (neither XML nor binary)"},
        {"empty file", "", "an empty file, not a report document"},
        {"records without a data type",
         xmlOf(arrayOf({dict({{"_items", PlistValue::array()}}), dict({{keys::kDataType, num(7)}}),
                        dict({{keys::kDataType, str("")}}), str("RGAlphaDataType")})),
         "not a report document (no record names its data type)"},
        {"truncated", xmlOf(arrayOf({record("RGGammaDataType", {}, 0)})).substr(0, 120),
         "XML property list, line 6, column 21: no element found"},
        {"too deep", tooDeep, "XML property list, line 2, column 3606: nesting deeper than 512 levels"},
        {"rich text", xmlOf(arrayOf({record("RGGammaDataType", {}, 0)})),
         "a document of type text/rtf cannot be opened", "text/rtf"},
        {"unknown type", xmlOf(arrayOf({record("RGGammaDataType", {}, 0)})),
         "a document of type text/html cannot be opened", "text/html"},
        {"missing", "", "No such file or directory", "System Report", ENOENT},
        {"folder", "", "Is a directory", "System Report", EISDIR},
    };
    auto document = RGDocument::create();
    std::optional<rg::DocumentError> error;
    ASSERT_TRUE(document->readFromURL(good, RGDocument::kSystemReportType, error));
    // One document goes through all the cases, so a change left by one failure would also show up
    // in those after it.
    const DocumentState opened = stateOf(*document);
    EXPECT_EQ(opened.dataTypes, (std::vector<std::string>{"RGAlphaDataType", "RGBetaDataType"}));
    ASSERT_EQ(opened.parents.size(), 2u);
    EXPECT_EQ(opened.parents[1], "RGAlphaDataType");
    for (const Case& c : cases) {
        std::string path = dir.path() + "/" + c.name;
        // The expected system error decides what is put at the path: a folder for EISDIR, nothing
        // for ENOENT, and a file with the given bytes when no system error is expected.
        if (c.errorCode == EISDIR)
            ::mkdir(path.c_str(), 0755);
        else if (c.errorCode == 0)
            writeFile(path, c.bytes);
        // A leftover message would hide a failure that reports nothing; the check on the text
        // proves that this open wrote its own.
        error = rg::DocumentError{"stale"};
        EXPECT_FALSE(document->readFromURL(path, c.type, error)) << c.name;
        // Why, in the parser's or the system's words.
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->message, path + ": " + c.why);
        EXPECT_EQ(error->code, c.errorCode) << c.name;
        expectSameState(stateOf(*document), opened, c.name);
        // A revert of a file that went bad does the same.
        document->setFileURL(path);
        document->setFileType(c.type);
        // Rereads from the location and type just set. The refresh has no error to return, so the
        // unchanged state is the evidence that a failed reread keeps what was held.
        document->refreshReports();
        expectSameState(stateOf(*document), opened, c.name + std::string(" (revert)"));
    }
    // A fresh document that fails to open stays a live, empty one.
    auto fresh = RGDocument::create();
    // Reads the file that the "empty array" case left in the folder.
    EXPECT_FALSE(fresh->readFromURL(dir.path() + "/empty array", RGDocument::kSystemReportType, error));
    EXPECT_FALSE(fresh->isLoadedFromFile());
    EXPECT_EQ(fresh->detailLevel(), keys::kDetailFull);

    // Any file as "System Reporter": accepted unread, the cache emptied, live again.
    EXPECT_TRUE(document->readFromURL(dir.path() + "/missing", RGDocument::kSystemReporterType, error));
    // The variable still held the message of the failure above, so an empty one shows that a
    // successful open clears it.
    EXPECT_FALSE(error);
    EXPECT_FALSE(document->isLoadedFromFile());
    EXPECT_TRUE(document->reportCache().empty());
    EXPECT_EQ(tool.runs, 0);
}

TEST(DocumentFile, TheFileSetsTheLevelAndTheCatalogue) {
    if (!rgtest::runIsolated({})) return;
    rgtest::TempDir dir;
    ScopedToolRun tool;
    // A level-1 property in records of levels 0 and -1: the document opens at
    // level 0 and filters at that level, as a revert will.
    PlistValue items = arrayOf({dict({{"_name", str("one")}, {"always", str("kept")}, {"full_only", str("x")}})});
    // The properties entry gives full_only the detail level 1. The item carries the value all the
    // same, so it is up to the document to hide it at level 0.
    PlistValue withDefinitions = record("RGBasicDataType", {}, 0, items);
    withDefinitions.set(keys::kProperties, dict({{"full_only", dict({{keys::kDetailLevel, num(1)}})}}));
    const std::string path = writeFile(dir.path() + "/basic.rgx",
                                       xmlOf(arrayOf({withDefinitions, record("RGMiniDataType", {}, -1),
                                                      record("RGChildDataType", "RGBasicDataType", 0)})));
    // The opening level is the lower of the document's own level and the highest level among the
    // records, here 0: full gives 0, basic gives 0 and mini gives -1. At -1 the two level-0
    // records are not listed.
    struct Case {
        std::int32_t documentLevel, opensAt;
        std::vector<std::string> dataTypes;
    } cases[] = {
        {keys::kDetailFull, 0, {"RGBasicDataType", "RGChildDataType", "RGMiniDataType"}},
        {keys::kDetailBasic, 0, {"RGBasicDataType", "RGChildDataType", "RGMiniDataType"}},
        {keys::kDetailMini, -1, {"RGMiniDataType"}},
    };
    for (const Case& c : cases) {
        auto document = RGDocument::create();
        // Set before the open, because the level the document already has acts as the ceiling for
        // the file's.
        document->setDetailLevel(c.documentLevel);
        std::optional<rg::DocumentError> error;
        ASSERT_TRUE(document->readFromURL(path, RGDocument::kSystemReportType, error));
        document->setFileURL(path);
        document->setFileType(std::string(RGDocument::kSystemReportType));
        EXPECT_EQ(document->detailLevel(), c.opensAt);
        // The maximum comes from the file and stays 0 even when the document opens at -1.
        EXPECT_EQ(document->maximumDetailLevel(), 0);
        EXPECT_EQ(document->dataTypes(), c.dataTypes);
        // Without a parent in the file: the top level.
        EXPECT_EQ(document->parentOfDataType("RGMiniDataType"), std::string(keys::kRootDataType));
        // The child is a level-0 record, so at level -1 it is missing from its parent's list as
        // well.
        EXPECT_EQ(document->dataTypesWithParent(std::string_view("RGBasicDataType")).size(), c.opensAt == 0 ? 1u : 0u);
        if (c.opensAt == 0) {
            const std::string before = document->xmlPropertyListRepresentation();
            PlistValue item = document->reportForDataType(std::string_view("RGBasicDataType")).get(keys::kItems).at(0);
            EXPECT_TRUE(item.contains("always"));
            EXPECT_FALSE(item.contains("full_only"));
            // A revert reads the file again. Identical text shows that it filters at the level the
            // document opened with.
            document->refreshReports();
            EXPECT_EQ(document->xmlPropertyListRepresentation(), before);
        }
    }
    EXPECT_EQ(tool.runs, 0);
}

TEST(DocumentFile, TheXmlTextAndTheExports) {
    if (!rgtest::runIsolated({})) return;
    rgtest::TempDir dir;
    // Characters outside the XML ranges become "?"; the rest stay.
    struct Case {
        // A carriage return is expected as a character reference, since XML parsers turn a bare
        // one into a line feed. \x7F is legal in XML 1.0 and stays, while \x1F is not and becomes
        // "?".
        std::string in, out;
    } cases[] = {
        {"a\x01z", "a?z"},
        {"tab\tline\ncr\r", "tab\tline\ncr&#13;"},
        {"\x1F\x7F", "?\x7F"},
        {"\uD7FF\uE000\uFF21\uFFFD", "\uD7FF\uE000\uFF21\uFFFD"},
        {"\uFFFE\uFFFF", "??"},
        {"\U00010000\U0010FFFF", "\U00010000\U0010FFFF"},
    };
    for (const Case& c : cases) {
        std::string xml = RGDocument::_xmlPropertyListRepresentationForArray(arrayOf({str(c.in)}));
        // The search includes the tags, so an extra or missing character at either end fails too.
        EXPECT_NE(xml.find("<string>" + c.out + "</string>"), std::string::npos) << xml;
        EXPECT_TRUE(rg::parsePlistXml(xml, rg::PlistMutability::Immutable).ok()) << xml;
    }
    EXPECT_EQ(RGDocument::_xmlPropertyListRepresentationForArray(PlistValue::array()).rfind("<?xml", 0), 0u);

    // A binary document can hold what XML cannot: the document keeps it as
    // the file has it, and only the XML form writes "?".
    {
        // Uses the binary form because XML cannot carry the escape character 0x1B: an XML file
        // would already hold "?" and prove nothing about what the document keeps.
        PlistValue escaped = record("RGEscapeDataType", {}, 0);
        escaped.set(keys::kItems, arrayOf({dict({{"_name", str("bold \x1B[1m")}})}));
        const std::string binary =
            writeFile(dir.path() + "/escape.rgx", rg::writePlistBinary(arrayOf({escaped})).bytes);
        auto opened = RGDocument::create();
        std::optional<rg::DocumentError> failure;
        ASSERT_TRUE(opened->readFromURL(binary, RGDocument::kSystemReportType, failure));
        const PlistValue held = opened->reportCache().get("RGEscapeDataType").get(keys::kItems).at(0);
        EXPECT_EQ(held.get("_name").stringValue(), "bold \x1B[1m");
        EXPECT_NE(opened->xmlPropertyListRepresentation().find("<string>bold ?[1m</string>"), std::string::npos);
    }

    const std::string path = writeFile(dir.path() + "/r.rgx", xmlOf(arrayOf({record("RGADataType", {}, 0)})));
    auto document = RGDocument::create();
    std::optional<rg::DocumentError> error;
    ASSERT_TRUE(document->readFromURL(path, RGDocument::kSystemReportType, error));
    auto bytes = document->dataOfType(RGDocument::kSystemReportType, error);
    ASSERT_TRUE(bytes);
    // The exported records carry the saved level, here 0, while this document's own XML does not,
    // as the file it came from had none.
    EXPECT_EQ(withoutSavedLevel(*bytes, 0), document->xmlPropertyListRepresentation());
    // Plain text: UTF-16, little-endian after the mark FF FE.
    bytes = document->dataOfType(RGDocument::kPlainTextType, error);
    ASSERT_TRUE(bytes && bytes->size() >= 2);
    EXPECT_EQ(bytes->substr(0, 2), "\xFF\xFE");
    const std::string text = document->plainTextRepresentation();
    EXPECT_FALSE(text.empty());
    // Decodes what follows the two-byte mark and compares it with the document's text, which
    // checks byte order and surrogates together.
    EXPECT_EQ(utf8FromUtf16le(bytes->substr(2)), text);
    bytes = document->dataOfType(RGDocument::kRichTextType, error);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->rfind("{\\rtf", 0), 0u);
    // No content for anything else, and no error from dataOfType itself.
    for (const char* type : {"text/html", "System Reporter", ""}) {
        // The stale message must be gone after the call: dataOfType clears the error even when it
        // returns no content.
        error = rg::DocumentError{"stale"};
        EXPECT_FALSE(document->dataOfType(type, error)) << type;
        EXPECT_FALSE(error) << type;
    }
    EXPECT_FALSE(error);
}

TEST(DocumentFile, HostileDocumentsOpenAsFailedOrWithTheUsableRecords) {
    if (!rgtest::runIsolated({})) return;
    rgtest::TempDir dir;
    ScopedToolRun tool;
    // Nesting just within the parser's limit, inside a record, and one level past it.
    auto nested = [](int depth) {
        std::string open, close;
        // Each step adds an opening tag at the end and a closing tag at the front, so both parts
        // hold depth tags and the result is well formed. A rejection can then only be due to
        // depth.
        for (int i = 0; i < depth; ++i) open += "<array>", close = "</array>" + close;
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><dict><key>_dataType</key>"
               "<string>RGDeepDataType</string><key>_items</key>" +
               open + close + "</dict></array></plist>";
    };
    // Found by trial from above the limit downwards, because the array and dictionary around the
    // nested part use up levels too. The first depth that parses is the deepest, so deepest + 1 is
    // certain to fail.
    int deepest = 0;
    for (int depth = rg::kPlistMaxDepth + 2; depth > 0 && !deepest; --depth)
        if (rg::parsePlistXml(nested(depth), rg::PlistMutability::Mutable).ok()) deepest = depth;
    // Also fails if no depth parsed, which would leave deepest at 0 and make the two depth cases
    // meaningless.
    ASSERT_GT(deepest, rg::kPlistMaxDepth - 10);

    PlistValue wrongKinds = PlistValue::array();
    // Items, level and properties are all of the wrong kind, yet the record has a usable data type
    // and is still listed.
    wrongKinds.append(dict({{keys::kDataType, str("RGWrongItemsDataType")}, {keys::kItems, str("not an array")},
                            {keys::kDetailLevel, str("garbage")}, {keys::kProperties, num(3)}}));
    // A parent that is not a string counts as none, so this data type is expected at the top level
    // further down. The fractional level and the items that are not dictionaries do not keep the
    // record out.
    wrongKinds.append(dict({{keys::kDataType, str("RGWrongParentDataType")}, {keys::kParentDataType, num(1)},
                            {keys::kItems, arrayOf({num(1), str("x"), PlistValue::array()})},
                            {keys::kDetailLevel, PlistValue::real(0.9)}}));
    wrongKinds.append(record("RGTooHighDataType", {}, 0));
    // A level far beyond the integer range. The record is missing from the expected list, so such
    // a value must not wrap round to a level that would be shown. The set reaches the array
    // because at() refers to the same dictionary.
    wrongKinds.at(wrongKinds.size() - 1).set(keys::kDetailLevel, PlistValue::real(1e300));
    // A data type that is a dictionary names nothing, so this record is skipped while the others
    // still open.
    wrongKinds.append(dict({{keys::kDataType, PlistValue::dictionary()}}));
    // A single string of 4 << 20 = 4194304 characters, to carry a very large value through the
    // parser and each export.
    wrongKinds.append(dict({{keys::kDataType, str("RGHugeDataType")},
                            {keys::kItems, arrayOf({dict({{"_name", str(std::string(4 << 20, 'h'))}})})}}));
    struct Case {
        std::string name, bytes;
        std::vector<std::string> dataTypes;  // none: the open fails
    } cases[] = {
        {"at the depth limit", nested(deepest), {"RGDeepDataType"}},
        {"past the depth limit", nested(deepest + 1), {}},
        {"wrong kinds", xmlOf(wrongKinds), {"RGHugeDataType", "RGWrongItemsDataType", "RGWrongParentDataType"}},
        {"malformed", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict><key>_dataType</key></array>", {}},
        {"binary garbage", std::string("bplist00\xFF\x00\x01", 10), {}},
        {"binary", rg::writePlistBinary(arrayOf({record("RGBinaryDataType", {}, 0)})).bytes, {"RGBinaryDataType"}},
    };
    for (const Case& c : cases) {
        auto document = RGDocument::create();
        std::optional<rg::DocumentError> error;
        const int runsBefore = tool.runs;
        const std::string path = writeFile(dir.path() + "/hostile.rgx", c.bytes);
        EXPECT_EQ(document->readFromURL(path, RGDocument::kSystemReportType, error), !c.dataTypes.empty()) << c.name;
        EXPECT_EQ(error.has_value(), c.dataTypes.empty()) << c.name;  // a failure says why
        // After a failed open the list is empty because the document stays live and this test has
        // no reporter folders.
        EXPECT_EQ(document->dataTypes(), c.dataTypes) << c.name;
        // Everything that renders the records copes with them too.
        std::string xml = document->xmlPropertyListRepresentation();
        // The XML must parse again and hold one record per listed data type; a failed open gives
        // an empty array, hence 0.
        EXPECT_EQ(rg::parsePlistXml(xml, rg::PlistMutability::Immutable).value.size(), c.dataTypes.size()) << c.name;
        for (std::string_view type : {RGDocument::kPlainTextType, RGDocument::kRichTextType})
            document->dataOfType(type, error);
        // Only the wrong kinds file has this data type. In the other cases it is unknown, and an
        // unknown data type has no parent value at all, not the root.
        EXPECT_EQ(document->parentOfDataType("RGWrongParentDataType"),
                  c.name == "wrong kinds" ? std::optional<std::string>(keys::kRootDataType) : std::nullopt);
        // An opened document never gathers (a failed one is live, and its header may).
        if (document->isLoadedFromFile()) {
            EXPECT_EQ(tool.runs, runsBefore) << c.name;
        }
    }
}

TEST(DocumentFile, LoweringTheLevelFiltersWhatIsHeldWhenTheFileCannotBeReread) {
    if (!rgtest::runIsolated({})) return;
    rgtest::TempDir dir;
    ScopedToolRun tool;
    // A data type listed at every level, saved at full, with a property for
    // full only and one from basic on, in the record, an item and a unit.
    PlistValue items = arrayOf({dict({{"_name", str("one")},
                                      {"always", str("kept-value")},
                                      {"full_only", str("full-secret")},
                                      {"basic_up", str("basic-secret")},
                                      {"unit", dict({{"full_only", str("full-secret")}})}})});
    // Level -1 keeps the record listed at the lowest level. The test is then about properties
    // being filtered, not about a record dropping out.
    PlistValue full = record("RGPrivateDataType", {}, -1, items);
    full.set("full_only", str("full-secret"));
    full.set(keys::kProperties, dict({{"full_only", dict({{keys::kDetailLevel, num(1)}})},
                                      {"basic_up", dict({{keys::kDetailLevel, num(0)}})}}));
    // Makes the document open at full detail although the record's own level is -1; without it the
    // highest record level would decide.
    full.set(keys::kSavedDetailLevel, num(1));
    const std::string saved = xmlOf(arrayOf({full}));

    struct Case {
        const char* name;
        std::function<void(const std::string& path)> change;  // what becomes of the file after the open
        std::string why;                                       // the reason logged, after the path
    } changes[] = {
        {"deleted", [](const std::string& path) { ::unlink(path.c_str()); }, "No such file or directory"},
        {"moved", [&](const std::string& path) { ::rename(path.c_str(), (path + ".moved").c_str()); },
         "No such file or directory"},
        {"overwritten", [](const std::string& path) { rgtest::writeWholeFile(path, "garbage\n"); },
         "not a property list (neither XML nor binary)"},
        {"emptied", [](const std::string& path) { rgtest::writeWholeFile(path, ""); },
         "an empty file, not a report document"},
    };
    // A property is hidden when its level is above the document's. At basic, 0, that is full_only
    // with level 1; at mini, -1, it is basic_up with level 0 as well.
    struct Level {
        std::int32_t level;
        std::vector<std::string> hidden;  // values that must be gone everywhere
    } levels[] = {{keys::kDetailBasic, {"full-secret"}}, {keys::kDetailMini, {"full-secret", "basic-secret"}}};
    for (const Case& c : changes) {
        for (const Level& l : levels) {
            const std::string what = std::string(c.name) + " at level " + std::to_string(l.level);
            // Written afresh for each pair, since the previous change deleted, moved or overwrote
            // it.
            const std::string path = writeFile(dir.path() + "/report.rgx", saved);
            auto document = RGDocument::create();
            std::optional<rg::DocumentError> error;
            ASSERT_TRUE(document->readFromURL(path, RGDocument::kSystemReportType, error)) << what;
            document->setFileURL(path);
            document->setFileType(std::string(RGDocument::kSystemReportType));
            ASSERT_EQ(document->detailLevel(), keys::kDetailFull) << what;
            // The value has to be visible first, or its absence after the level change would prove
            // nothing.
            ASSERT_NE(document->xmlPropertyListRepresentation().find("full-secret"), std::string::npos) << what;

            // Must come after the open and before the level change: the document holds full
            // reports, and the reread that setDetailLevel starts then finds the damaged file.
            c.change(path);
            rgtest::LogCatcher log;
            document->setDetailLevel(l.level);
            EXPECT_EQ(document->detailLevel(), l.level) << what;
            // Compares the whole list, so a second log line fails as much as a wrong one. The
            // reason repeats the wording that a failed open gives.
            EXPECT_EQ(log.lines, (std::vector<std::string>{"Cannot reread the report document (" + path + ": " + c.why +
                                                           "); the reports held are filtered to detail level " +
                                                           std::to_string(l.level) + " instead"}))
                << what;
            // The failed reread must not turn the document into a live one, which would replace
            // the opened reports with those of this machine.
            EXPECT_TRUE(document->isLoadedFromFile()) << what;
            // Nothing above the level in the cache, the XML, the saved bytes or the text;
            // what the level shows is still there.
            PlistValue cached = document->reportCache().get("RGPrivateDataType");
            ASSERT_TRUE(cached) << what;
            // The value was put in the record itself as well as in an item and a unit. This covers
            // the record, and the text searches below cover the nested places.
            EXPECT_FALSE(cached.contains("full_only")) << what;
            // The definition goes too, so the held record no longer names a property it does not
            // show.
            EXPECT_FALSE(cached.get(keys::kProperties).contains("full_only")) << what;
            const std::string xml = document->xmlPropertyListRepresentation();
            std::optional<std::string> bytes = document->dataOfType(RGDocument::kSystemReportType, error);
            ASSERT_TRUE(bytes) << what;
            // Labelled with the level it holds, in the export as in what a save writes.
            EXPECT_EQ(cached.get(keys::kSavedDetailLevel).intValue(), l.level) << what;
            // Equal without stripping, because the held records already carry the saved level, now
            // lowered from 1 to the new level.
            EXPECT_EQ(*bytes, xml) << what;
            const std::string text = document->plainTextRepresentation();
            for (const std::string& hidden : l.hidden) {
                // Searches for the values, not the keys, so a copy that survived under any key or
                // depth is found.
                EXPECT_EQ(xml.find(hidden), std::string::npos) << what << ": " << hidden;
                EXPECT_EQ(text.find(hidden), std::string::npos) << what << ": " << hidden;
            }
            // Guards against passing by emptying the report: a property without a level of its own
            // must still be shown at both levels.
            EXPECT_NE(text.find("kept-value"), std::string::npos) << what;
            ::unlink((path + ".moved").c_str());
        }
    }
    // Covers all the combinations: filtering works on the held reports, and no failed reread falls
    // back to gathering.
    EXPECT_EQ(tool.runs, 0);
}

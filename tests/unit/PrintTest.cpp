// Printing: PDFs of report documents read back by pdftotext (every heading,
// label and value in order, page breaks, German and right-to-left text, links),
// the print command's settings and panel options, the scope accessory (the
// view's text, redraws, preview refreshes, summary), the paper of the locale,
// and the report tool's -pdf and -print.
#include <RGSupport/LayoutDirection.h>
#include <RGSupport/PlistCodec.h>
#include <RGSupport/Print.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/RGPrintAccessoryController.h>

#include "PeerTools.h"
#include "RenderTestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>

using rg::PlistValue;
using rg::PrintSettings;
using namespace rgtest;

namespace {

constexpr const char* kWidgets = "RGWidgetsDataType";
constexpr const char* kGadgets = "RGGadgetsDataType";

PlistValue softwareRecord() {
    return dict({{"_dataType", str("RGSoftwareDataType")},
                 {"_timeStamp", PlistValue::date(788000000)},
                 {"_items", arr({dict({{"_name", str("os_overview")}, {"local_host_name", str("printhost")}})})}});
}

std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// One section: items with a title, labels and values, and a link.
PlistValue widgetsRecord(int items) {
    PlistValue list = PlistValue::array();
    for (int i = 0; i < items; ++i)
        list.append(dict({{"_name", str("Widget " + std::to_string(i))},
                          {"colour", str("Blue " + std::to_string(i))},
                          {"serial", str("SN" + std::to_string(1000 + i))},
                          {"longest_label_of_all", str("value" + std::to_string(i))},
                          // Wider than the view: it wraps, and no word is cut off at the edge.
                          {"notes", str(i % 50 ? "short" : repeated("lorem ipsum dolor sit amet ", 14) + "end")}}));
    return dict({{"_dataType", str(kWidgets)},
                 {"_items", list},
                 {"_properties", dict({{"homepage", dict({{"_isURL", str("YES")}})}})}});
}

PlistValue gadgetsRecord(std::initializer_list<std::pair<const char*, PlistValue>> values) {
    PlistValue item = dict({{"_name", str("Gadget")}});
    for (const auto& [key, value] : values) item.set(key, value);
    return dict({{"_dataType", str(kGadgets)}, {"_items", arr({item})}});
}

// A document opened from a report document of these records: it never gathers.
std::shared_ptr<rg::RGDocument> openReport(const TempDir& folder, const PlistValue& records) {
    const std::string path = folder.path() + "/report.rgx";
    rg::PlistWriteResult xml = rg::writePlistXml(records);
    EXPECT_TRUE(xml.ok);
    writeWholeFile(path, xml.bytes);
    auto document = newDocument();
    std::optional<rg::DocumentError> error;
    EXPECT_TRUE(document && document->readFromURL(path, rg::RGDocument::kSystemReportType, error));
    return document;
}

// Words between white space; the reader gives no-break spaces as spaces.
std::vector<std::string> wordsOf(std::string text) {
    for (std::string_view space : {"\u00A0", "\u202F"})
        for (std::size_t at; (at = text.find(space)) != std::string::npos;) text.replace(at, space.size(), " ");
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The text of a PDF as its reader sees it, line by line in place; raw: in
// the order the pages draw it, as a tool that reads the drawing sees it.
std::string pdfText(const std::string& path, bool raw = false) {
    CommandResult run = runCommand({"pdftotext", raw ? "-raw" : "-layout", "-enc", "UTF-8", path, "-"});
    EXPECT_EQ(run.status, 0) << path;
    return run.out;
}

int pdfPages(const std::string& path) {
    CommandResult run = runCommand({"pdfinfo", path});
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Pages:")) return std::stoi(line.substr(6));
    return -1;
}

std::string pdfPageSize(const std::string& path) {
    CommandResult run = runCommand({"pdfinfo", path});
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Page size:")) return wordsOf(line.substr(10))[0] + "x" + wordsOf(line.substr(10))[2];
    return {};
}

// A document whose print command's operation is kept for the test.
class CapturingDocument : public rg::RGDocument {
public:
    static std::shared_ptr<CapturingDocument> make() { return std::shared_ptr<CapturingDocument>(new CapturingDocument); }
    void runModalPrintOperation(const std::shared_ptr<rg::PrintOperation>& operation, PrintCompletion didRun,
                                void* contextInfo) override {
        last = operation;
        RGDocument::runModalPrintOperation(operation, std::move(didRun), contextInfo);
    }
    std::shared_ptr<rg::PrintOperation> last;
};

std::shared_ptr<CapturingDocument> openCapturing(const TempDir& folder, const PlistValue& records) {
    const std::string path = folder.path() + "/report.rgx";
    writeWholeFile(path, rg::writePlistXml(records).bytes);
    auto document = CapturingDocument::make();
    std::optional<rg::DocumentError> error;
    EXPECT_TRUE(document->readFromURL(path, rg::RGDocument::kSystemReportType, error));
    return document;
}

// Prints the document's whole report to a PDF through the print command.
rg::PrintResult printToPdf(CapturingDocument& document, const std::string& path) {
    document.printInfo()->destination = PrintSettings::Destination::PdfFile;
    document.printInfo()->pdfPath = path;
    document.printShowingPrintPanel(false);
    EXPECT_TRUE(document.last && document.last->result());
    return document.last && document.last->result() ? *document.last->result() : rg::PrintResult{};
}

}  // namespace

// The PDF holds every word of the rich text in order: header, headings,
// titles, labels and values (the printed lines read left to right), and
// draws them in that order too.
TEST(Print, ThePdfHoldsTheWholeReportInOrder) {
    RG_REQUIRE_PEER("pdftotext");
    auto env = readerEnvironment();
    TempDir folder;
    auto document = openCapturing(folder, arr({softwareRecord(), widgetsRecord(3)}));
    const std::string pdf = folder.path() + "/report.pdf";
    rg::PrintResult result = printToPdf(*document, pdf);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.pages, 1);

    const std::vector<std::string> expected = wordsOf(document->richTextRepresentation().utf8());
    ASSERT_GT(expected.size(), 30u);
    EXPECT_EQ(wordsOf(pdfText(pdf)), expected);
    EXPECT_EQ(wordsOf(pdfText(pdf, true)), expected);
    for (const char* word : {"printhost", "RGWidgetsDataType:", "Widget", "colour:", "Blue", "SN1002", "value2"})
        EXPECT_NE(std::find(expected.begin(), expected.end(), word), expected.end()) << word;

    // The print command's settings stay with the document, even without a panel.
    const PrintSettings& settings = *document->printInfo();
    EXPECT_EQ(settings.verticalPagination, PrintSettings::Pagination::Automatic);
    EXPECT_EQ(settings.horizontalPagination, PrintSettings::Pagination::Fit);
    EXPECT_FALSE(settings.verticallyCentered);
    // The panel offers paper size, orientation, scaling and selection besides its defaults.
    EXPECT_EQ(document->last->printPanel().options(), rg::PrintPanel::kDefaultOptions | 0x3c);
    EXPECT_FALSE(document->last->showsPrintPanel());
    EXPECT_FALSE(document->last->printPanel().wasShown());
}

// A long report breaks into pages between lines: every word arrives, in
// order, and each paragraph of the text is laid out exactly once.
TEST(Print, ALongReportTakesSeveralPagesLaidOutOnce) {
    RG_REQUIRE_PEER("pdftotext");
    auto env = readerEnvironment();
    TempDir folder;
    auto document = openCapturing(folder, arr({softwareRecord(), widgetsRecord(400)}));
    const std::string pdf = folder.path() + "/long.pdf";
    rg::PrintResult result = printToPdf(*document, pdf);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_GT(result.pages, 10);
    EXPECT_EQ(pdfPages(pdf), result.pages);

    const std::u16string text = document->richTextRepresentation().utf16();
    const auto newlines = static_cast<int>(std::count(text.begin(), text.end(), u'\n'));
    EXPECT_EQ(result.paragraphsLaidOut, newlines + (text.empty() || text.back() == u'\n' ? 0 : 1));
    EXPECT_EQ(wordsOf(pdfText(pdf)), wordsOf(document->richTextRepresentation().utf8()));
}

// A value longer than a line or a page, with or without places to break it,
// runs on over the lines and pages that it needs, and none of its text is
// lost: lines break between words, and inside a word only when the word is
// longer than a line. (A paragraph of a few lines is broken by the page
// writer itself, a longer one by Pango a slice at a time.)
TEST(Print, ALongValueRunsOnOverLinesAndPagesWithAllItsText) {
    RG_REQUIRE_PEER("pdftotext");
    auto env = readerEnvironment();
    auto digits = [](int numbers) {
        std::string out;
        for (int i = 0; i < numbers; ++i) out += std::to_string(100000 + i);
        return out;
    };
    auto words = [](int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += "word" + std::to_string(i) + " ";
        return out;
    };
    const struct {
        const char* name;
        std::string value;
        int pages;
    } cases[] = {{"one unbreakable run", digits(9000), 6},  // 54,000 characters
                 {"many words", words(6000), 6},
                 {"one word of a few lines", digits(250), 1},
                 {"a few lines of words", words(200), 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        auto document = openCapturing(folder, arr({softwareRecord(), gadgetsRecord({{"blob", str(c.value)}})}));
        const std::string pdf = folder.path() + "/value.pdf";
        rg::PrintResult result = printToPdf(*document, pdf);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_GE(result.pages, c.pages);
        EXPECT_EQ(pdfPages(pdf), result.pages);
        // Each paragraph is still one paragraph, however many slices it took.
        const std::u16string text = document->richTextRepresentation().utf16();
        EXPECT_EQ(result.paragraphsLaidOut, static_cast<int>(std::count(text.begin(), text.end(), u'\n')));

        const std::vector<std::string> printed = wordsOf(pdfText(pdf));
        std::string joined;  // the printed words after the label, without the breaks between lines
        auto label = std::find(printed.begin(), printed.end(), "blob:");
        ASSERT_NE(label, printed.end());
        const std::vector<std::string> valueWords = wordsOf(c.value);
        const std::set<std::string> whole(valueWords.begin(), valueWords.end());
        for (auto word = label + 1; word != printed.end(); ++word) {
            if (*word == "Software:") break;
            joined += *word;
            if (whole.size() > 1) {
                EXPECT_TRUE(whole.count(*word)) << "a word cut at the end of a line: " << *word;
            }
        }
        joined += "Software:";
        std::string expected = c.value;
        std::erase(expected, ' ');
        // The value, whole and in order, then the next section (software sorts after gadgets).
        EXPECT_TRUE(joined.substr(0, expected.size()) == expected) << "the value comes back changed";
        EXPECT_TRUE(joined.substr(expected.size()).starts_with("Software:")) << joined.substr(expected.size(), 80);
    }
}

// A letter with 50,000 combining marks, as a label and as a value: the rich
// text keeps every mark, and the PDF is drawn on one page.
TEST(Print, ALongRunOfCombiningMarksRenders) {
    RG_REQUIRE_PEER("pdftotext");
    auto env = readerEnvironment();
    std::string marked = "a";
    for (int i = 0; i < 50000; ++i) marked += "\u0301";
    TempDir folder;
    auto document = openCapturing(
        folder, arr({softwareRecord(), gadgetsRecord({{marked.c_str(), str("plain")}, {"accent", str(marked)}})}));
    const rg::AttributedString text = document->richTextRepresentation();
    const std::u16string& units = text.utf16();
    EXPECT_EQ(std::count(units.begin(), units.end(), u'\u0301'), 100000);
    const std::string rtf = rg::writeRTF(text);
    std::size_t escapes = 0;
    for (std::size_t at = 0; (at = rtf.find("\\u769?", at)) != std::string::npos; ++at) ++escapes;
    EXPECT_EQ(escapes, 100000u);

    const std::string pdf = folder.path() + "/marks.pdf";
    rg::PrintResult result = printToPdf(*document, pdf);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.pages, 1);
    const std::vector<std::string> printed = wordsOf(pdfText(pdf));
    // The reader sees the marks piled over the lines around them; the labels stand clear.
    for (const char* word : {"Gadget:", "accent:"})
        EXPECT_NE(std::find(printed.begin(), printed.end(), word), printed.end()) << word;
}

// German, right-to-left and other scripts come back as they went in; links
// become PDF links; a right-to-left report is drawn right-to-left.
TEST(Print, GermanAndRightToLeftTextComeBackIntact) {
    RG_REQUIRE_PEER("pdftotext");
    auto env = readerEnvironment("de_DE.UTF-8");
    for (const bool rtl : {false, true}) {
        SCOPED_TRACE(rtl ? "right to left" : "left to right");
        rg::setApplicationLayoutDirectionProvider(
            [rtl] { return rtl ? rg::LayoutDirection::RightToLeft : rg::LayoutDirection::LeftToRight; });
        TempDir folder;
        PlistValue gadgets = dict({{"_dataType", str(kGadgets)},
                                   {"_properties", dict({{"homepage", dict({{"_isURL", str("YES")}})}})},
                                   {"_items", arr({dict({{"_name", str("Gerät")},
                                                         {"größe", str("Übergröße äöü ß")},
                                                         {"hebrew", str("שלום עולם")},
                                                         {"arabic", str("مرحبا بالعالم")},
                                                         {"homepage", str("https://example.org/a'b")}})})}});
        auto document = openCapturing(folder, arr({softwareRecord(), gadgets}));
        const std::string pdf = folder.path() + "/intl.pdf";
        rg::PrintResult result = printToPdf(*document, pdf);
        ASSERT_TRUE(result.ok) << result.error;
        const std::string text = pdfText(pdf);
        for (const char* expected : {"Gerät", "größe", "Übergröße äöü ß", "שלום", "עולם", "مرحبا", "بالعالم"})
            EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
        // The link annotation, its quote escaped in the PDF string.
        EXPECT_NE(readWholeFile(pdf).find("/URI (https://example.org/a'b)"), std::string::npos);
    }
    rg::setApplicationLayoutDirectionProvider({});
}

// The scope accessory re-fills the printed view: the selected section shows
// the header and that data type only; the entire document its stored text.
TEST(Print, TheScopeControlRefillsTheViewAndRedrawsOnlyOnAChange) {
    auto env = readerEnvironment();
    TempDir folder;
    auto document = openReport(folder, arr({softwareRecord(), widgetsRecord(2), gadgetsRecord({{"size", str("9")}})}));
    ASSERT_TRUE(document);

    std::shared_ptr<rg::TextView> view = document->printableView();
    EXPECT_EQ(view->frame(), (rg::Rect{0, 0, 800, 200}));
    EXPECT_TRUE(view->allowsBackgroundLayout());
    const rg::AttributedString whole = document->richTextRepresentation();
    EXPECT_EQ(view->textStorage().string().utf16(), whole.utf16());

    auto settings = std::make_shared<PrintSettings>();
    settings->dictionary().set("RGDocument", std::static_pointer_cast<rg::Object>(document));
    settings->dictionary().set("RGRichTextRepresentation", whole);
    settings->dictionary().set("RGDataType", str(kGadgets));
    auto operation = rg::PrintOperation::printOperationWithView(view, settings);
    rg::PrintOperation::setCurrentOperation(operation);

    auto controller = std::make_shared<rg::RGPrintAccessoryController>();
    controller->setRepresentedObject(settings);
    auto controls = std::make_shared<rg::View>();
    int redraws = 0;
    controls->setRedrawHook([&] { ++redraws; });
    controller->setView(controls);
    operation->printPanel().addAccessoryController(controller);
    EXPECT_EQ(controller->keyPathsForValuesAffectingPreview(),
              std::set<std::string>{"representedObject.dictionary.RGScope"});

    auto summary = [&] {
        PlistValue items = controller->localizedSummaryItems();
        EXPECT_EQ(items.size(), 1u);
        return items.at(0).get("name").description() + ": " + items.at(0).get("description").description();
    };
    const rg::PrintPanel& panel = operation->printPanel();
    EXPECT_EQ(controller->scope(), 0);
    EXPECT_EQ(summary(), "Contents: Entire document");

    // The current scope: nothing changes, nothing is redrawn.
    controller->setScope(0);
    EXPECT_EQ(redraws, 0);
    EXPECT_EQ(panel.previewRefreshCount(), 0);
    EXPECT_FALSE(settings->dictionary().contains("RGScope"));

    rg::AttributedString section = document->reportHeader();
    section.append(document->attributedStringForDataTypes({kGadgets}));
    const std::string sectionText = section.utf8();
    ASSERT_NE(sectionText.find("size:"), std::string::npos);
    EXPECT_EQ(sectionText.find("Widget"), std::string::npos);

    struct Step {
        std::int32_t scope;
        std::string text, summary;
        int redraws;
    } steps[] = {
        {1, sectionText, "Contents: Selected section", 1},
        {1, sectionText, "Contents: Selected section", 1},  // unchanged: no redraw
        {-7, sectionText, "Contents: Selected section", 2},  // any non-zero scope is the section
        {0, whole.utf8(), "Contents: Entire document", 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.scope);
        controller->setScope(step.scope);
        EXPECT_EQ(view->textStorage().string().utf8(), step.text);
        EXPECT_EQ(controller->scope(), step.scope);
        EXPECT_EQ(settings->dictionary().plist("RGScope"), PlistValue::integer(step.scope));
        EXPECT_EQ(summary(), step.summary);
        EXPECT_EQ(redraws, step.redraws);
        EXPECT_EQ(panel.previewRefreshCount(), step.redraws);
    }
    EXPECT_EQ(panel.lastPreviewKeyPath(), "representedObject.dictionary.RGScope");
    EXPECT_EQ(view->textStorage().editingDepth(), 0);

    // Missing entries: no data type leaves the header; no stored text or no document leaves nothing.
    settings->dictionary().remove("RGDataType");
    controller->setScope(1);
    EXPECT_EQ(view->textStorage().string().utf8(), document->reportHeader().utf8());
    settings->dictionary().remove("RGRichTextRepresentation");
    controller->setScope(0);
    EXPECT_EQ(view->textStorage().string().utf8(), "");
    settings->dictionary().remove("RGDocument");
    controller->setScope(2);
    EXPECT_EQ(view->textStorage().string().utf8(), "");
    rg::PrintOperation::setCurrentOperation(nullptr);
}

TEST(Print, TheSummaryIsLocalised) {
    struct Case {
        const char* locale;
        const char* entire;
        const char* selected;
        const char* heading;
    } cases[] = {
        {"de_DE.UTF-8", "Gesamtes Dokument", "Ausgewählter Abschnitt", "Inhalt"},
        {"fr_FR.UTF-8", "Document entier", "Section sélectionnée", "Contenu"},
    };
    for (const Case& c : cases) {
        auto env = readerEnvironment(c.locale);
        rg::RGPrintAccessoryController controller;
        auto settings = std::make_shared<PrintSettings>();
        controller.setRepresentedObject(settings);
        for (std::int32_t scope : {0, 3}) {
            settings->dictionary().set("RGScope", PlistValue::integer(scope));
            PlistValue item = controller.localizedSummaryItems().at(0);
            EXPECT_EQ(item.get("name").description(), c.heading);
            EXPECT_EQ(item.get("description").description(), scope == 0 ? c.entire : c.selected);
        }
    }
}

TEST(Print, ThePaperComesFromTheLocale) {
    struct Case {
        const char* locale;
        const char* paper;
    } cases[] = {{"en_US.UTF-8", "Letter"}, {"en_CA", "Letter"},      {"es_MX.UTF-8@euro", "Letter"},
                 {"de_DE.UTF-8", "A4"},     {"en_GB.UTF-8", "A4"},    {"C", "A4"},
                 {"POSIX", "A4"},           {"", "A4"},               {"fr", "A4"}};
    for (const Case& c : cases) EXPECT_EQ(rg::paperSizeForLocale(c.locale).name, c.paper) << c.locale;
    {
        ScopedEnv env({{"LC_ALL", std::nullopt}, {"LC_PAPER", "en_US.UTF-8"}, {"LANG", "de_DE.UTF-8"}});
        EXPECT_EQ(rg::defaultPaperSize(), (rg::PaperSize{"Letter", 612, 792}));
    }
    {
        ScopedEnv env({{"LC_ALL", "de_DE.UTF-8"}, {"LC_PAPER", "en_US.UTF-8"}});
        EXPECT_EQ(rg::defaultPaperSize().name, "A4");
    }
    {
        ScopedEnv env({{"LC_ALL", std::nullopt}, {"LC_PAPER", std::nullopt}, {"LANG", "en_PH.UTF-8"}});
        EXPECT_EQ(PrintSettings().paper.name, "Letter");
    }
}

// A PDF that cannot be written fails the job and leaves no file behind.
TEST(Print, AnUnwritablePdfFailsAndLeavesNothing) {
    TempDir folder;
    auto view = std::make_shared<rg::TextView>(rg::Rect{0, 0, 800, 200});
    view->textStorage().append(rg::AttributedString("text\n"));
    auto settings = std::make_shared<PrintSettings>();
    settings->destination = PrintSettings::Destination::PdfFile;
    settings->pdfPath = folder.path() + "/missing/out.pdf";
    rg::PrintResult result = rg::PrintOperation::printOperationWithView(view, settings)->runOperation();
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("missing/out.pdf"), std::string::npos) << result.error;

    settings->pdfPath = folder.path() + "/out.pdf";
    result = rg::PrintOperation::printOperationWithView(view, settings)->runOperation();
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
    struct stat st;
    ASSERT_EQ(::stat(settings->pdfPath.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0044, 0u) << "readable like any other file the user writes";
}

// ---- the report tool ----

namespace {

struct ToolRun {
    int status = -1;
    std::string out, err;
};

ToolRun runTool(const std::vector<std::string>& arguments, const std::string& folder,
                std::initializer_list<std::pair<const char*, std::optional<std::string>>> environment = {}) {
    ScopedEnv env({{"RIGSCAN_REPORTER_PATH", "/nonexistent"}, {"LC_ALL", "C"}, {"CUPS_SERVER", std::nullopt}});
    for (const auto& [name, value] : environment) env.set(name, value);
    CapturedRun run = runCapturing(std::string(RG_BIN_DIR) + "/rigscan", arguments, folder);
    return {run.status, run.out, run.err};
}

}  // namespace

// -pdf of an opened document, whole or one section (the header and that
// section only), on the paper of the locale.
TEST(PrintTool, WritesThePdfOfTheReportOrOfOneSection) {
    RG_REQUIRE_PEER("pdftotext");
    TempDir folder;
    const std::string rgx = folder.path() + "/report.rgx";
    writeWholeFile(rgx,
                   rg::writePlistXml(arr({softwareRecord(), widgetsRecord(2), gadgetsRecord({{"size", str("9")}})}))
                       .bytes);
    const std::string whole = folder.path() + "/whole.pdf", section = folder.path() + "/section.pdf";

    ToolRun run = runTool({"-open", rgx, "-pdf", whole}, folder.path(), {{"LC_ALL", std::nullopt},
                                                                           {"LC_PAPER", "en_US.UTF-8"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(pdfPageSize(whole), "612x792");
    const std::string wholeText = pdfText(whole);
    for (const char* expected : {"printhost", "RGGadgetsDataType:", "size:", "RGWidgetsDataType:", "Widget 1", "SN1001"})
        EXPECT_NE(wholeText.find(expected), std::string::npos) << expected;

    run = runTool({"-open", rgx, "-section", kGadgets, "-pdf", section}, folder.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(pdfPageSize(section), "595.276x841.89");
    const std::vector<std::string> words = wordsOf(pdfText(section));
    ASSERT_GE(words.size(), 5u);
    EXPECT_EQ(words.front(), "printhost");
    const std::string sectionText = pdfText(section);
    EXPECT_NE(sectionText.find("RGGadgetsDataType:"), std::string::npos);
    EXPECT_NE(sectionText.find("size:"), std::string::npos);
    EXPECT_EQ(sectionText.find("Widget"), std::string::npos) << sectionText;
}

// The pages of the whole report hold what -txt writes, word for word: every
// section in the same order, and an empty one with its heading and the line
// that says why it is empty.
TEST(PrintTool, ThePdfHoldsWhatTheTextExportHolds) {
    RG_REQUIRE_PEER("pdftotext");
    TempDir folder;
    const std::string rgx = folder.path() + "/report.rgx";
    const PlistValue noGadgets = dict({{"_dataType", str(kGadgets)}, {"_items", PlistValue::array()}});
    writeWholeFile(rgx, rg::writePlistXml(arr({softwareRecord(), widgetsRecord(2), noGadgets})).bytes);
    const std::string pdf = folder.path() + "/whole.pdf", txt = folder.path() + "/whole.txt";
    for (const auto& arguments : {std::vector<std::string>{"-open", rgx, "-pdf", pdf},
                                  std::vector<std::string>{"-open", rgx, "-txt", txt}}) {
        ToolRun run = runTool(arguments, folder.path());
        ASSERT_EQ(run.status, 0) << run.err;
    }
    const std::vector<std::string> words = wordsOf(readWholeFile(txt));
    EXPECT_NE(std::find(words.begin(), words.end(), "RGGadgetsDataType:"), words.end());
    EXPECT_EQ(wordsOf(pdfText(pdf)), words);
}

TEST(PrintTool, ErrorsAreClear) {
    TempDir folder;
    const std::string rgx = folder.path() + "/report.rgx";
    writeWholeFile(rgx, rg::writePlistXml(arr({softwareRecord(), widgetsRecord(1)})).bytes);
    // Nothing listens on port 1 of the loopback address: there is no CUPS server.
    const std::pair<const char*, std::optional<std::string>> noServer{"CUPS_SERVER", "127.0.0.1:1"};
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string errorStart;
    } cases[] = {
        {{"-open", rgx, "-print"}, 1, "rigscan: cannot print: no default printer, or no CUPS server to ask ("},
        {{"-open", rgx, "-print", "-printer", "office"}, 1, "rigscan: cannot print: no printer named \"office\" ("},
        {{"-open", rgx, "-pdf", "out.pdf", "-section", "RGNoSuchDataType"}, 2,
         "rigscan: unknown data type 'RGNoSuchDataType' (see rigscan -list)"},
        {{"-open", rgx, "-pdf", folder.path() + "/no/such/dir.pdf"}, 1, "rigscan: cannot write " + folder.path()},
        {{"-pdf"}, 2, "rigscan: -pdf needs a file name"},
        {{"-print", "-section"}, 2, "rigscan: -section needs a data type"},
        {{"-xml", "-section", kWidgets}, 2, "rigscan: -section goes with -txt, -rtf, -pdf or -print"},
        {{"-pdf", "a.pdf", "-printer", "office"}, 2, "rigscan: -printer goes with -print"},
    };
    for (const Case& c : cases) {
        ToolRun run = runTool(c.arguments, folder.path(), {noServer});
        EXPECT_EQ(run.status, c.status) << c.arguments.back() << ": " << run.err;
        EXPECT_TRUE(run.err.starts_with(c.errorStart)) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/out.pdf"));
}

// Vertical centring lowers a short page by half of what is left of it; the
// link stays over its text. The print command turns centring off.
TEST(Print, VerticalCentringLowersTheLinesOfAPage) {
    RG_REQUIRE_PEER("pdftotext");
    TempDir folder;
    rg::AttributedString text("first line\n");
    rg::AttributeSet link;
    link.link = str("https://example.org/");
    text.append(rg::AttributedString("https://example.org/\n", link));
    auto view = std::make_shared<rg::TextView>(rg::Rect{0, 0, 800, 200});
    view->textStorage().append(text);
    // The top of the word "first" on the page, in points.
    auto topOf = [&](bool centred) {
        auto settings = std::make_shared<PrintSettings>();
        settings->paper = {"A4", 595.276, 841.89};
        settings->horizontalPagination = PrintSettings::Pagination::Fit;
        settings->verticallyCentered = centred;
        settings->destination = PrintSettings::Destination::PdfFile;
        settings->pdfPath = folder.path() + (centred ? "/centred.pdf" : "/top.pdf");
        rg::PrintResult result = rg::PrintOperation::printOperationWithView(view, settings)->runOperation();
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_NE(readWholeFile(settings->pdfPath).find("/URI (https://example.org/)"), std::string::npos);
        CommandResult run = runCommand({"pdftotext", "-bbox", settings->pdfPath, "-"});
        const std::size_t word = run.out.find(">first<");
        const std::size_t y = run.out.rfind("yMin=\"", word);
        EXPECT_NE(word, std::string::npos) << run.out;
        return word == std::string::npos || y == std::string::npos ? -1.0 : std::stod(run.out.substr(y + 6));
    };
    const double top = topOf(false), centred = topOf(true);
    EXPECT_GT(top, 30);
    EXPECT_LT(top, 50);
    // Two lines of about 15 points at a scale of 0.65 take 20 of the 770 points between the margins.
    EXPECT_NEAR(centred, top + (770 - 20) / 2.0, 10);
}

// Pango, Cairo and CUPS are loaded with the print module on the first print,
// libcurl with the upload module on the first upload and ICU with the locale
// module on first use, never with the library itself: most programs that use
// it never print or upload, and a gathering run needs no ICU.
TEST(Print, TheLibraryDoesNotNeedThePrintingUploadOrIcuLibraries) {
    RG_REQUIRE_PEER("readelf");
    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&rg::defaultPaperSize), &info), 0);
    const std::string path = info.dli_fname;
    const std::string modules = path.substr(0, path.rfind('/')) + "/rgsupport/";
    CommandResult library = runCommand({"readelf", "-d", path});
    ASSERT_EQ(library.status, 0);
    const std::pair<const char*, const char*> cases[] = {{"libpango", "rgsupport-print.so"},
                                                         {"libcairo", "rgsupport-print.so"},
                                                         {"libcups", "rgsupport-print.so"},
                                                         {"libcurl", "rgsupport-upload.so"},
                                                         {"libicuuc", "rgsupport-icu.so"},
                                                         {"libicui18n", "rgsupport-icu.so"}};
    for (const auto& [name, moduleName] : cases) {
        CommandResult module = runCommand({"readelf", "-d", modules + moduleName});
        ASSERT_EQ(module.status, 0) << moduleName;
        EXPECT_EQ(library.out.find(std::string("[") + name), std::string::npos) << name << "\n" << library.out;
        EXPECT_NE(module.out.find(std::string("[") + name), std::string::npos) << name << "\n" << module.out;
    }
}

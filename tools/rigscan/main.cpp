// rigscan: the report tool. Users run it for the report of this machine (as
// text, XML or JSON, or saved as a report document or an export); the library
// runs it as "rigscan -xml TYPE -detailLevel full" to gather one data type in
// a process of its own, and reads the XML it prints.
#include <RGSupport/CrashAnnotation.h>
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/ReportText.h>
#include <RGSupport/ShownText.h>
#include <RGSupport/WorkQueue.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#ifndef RG_VERSION
#define RG_VERSION "0"
#endif

namespace {

constexpr int kUsageError = 2;

enum class Mode { Text, Xml, Json, List, Save, Txt, Rtf, Pdf, Print, Micro, Upload, Help, Version };

struct Options {
    Mode mode = Mode::Text;
    bool modeGiven = false;
    bool micro = false;     // -micro: the micro report
    bool microXml = false;  // and with -xml, in its XML form
    std::int32_t detailLevel = rg::keys::kDetailFull;
    std::vector<std::string> dataTypes;
    std::string output;                // the file of -save, -txt, -rtf
    std::optional<std::string> input;  // the report document of -open
    std::optional<std::string> section;  // -section: one data type of -txt, -rtf, -pdf, -print
    std::optional<std::string> printer;  // -printer
    std::string uploadURL;               // the web service of -upload
    bool compress = false;               // -compress: the upload zlib-compressed
};

constexpr const char* kUsage =
    "usage: rigscan [-open FILE.rgx] [-xml | -json] [-detailLevel LEVEL] [DATATYPE...]\n"
    "       rigscan [-open FILE.rgx] -save FILE.rgx [-detailLevel LEVEL] [DATATYPE...]\n"
    "       rigscan [-open FILE.rgx] -txt FILE | -rtf FILE [-section DATATYPE] [-detailLevel LEVEL]\n"
    "       rigscan [-open FILE.rgx] -pdf FILE | -print [-printer NAME] [-section DATATYPE]\n"
    "       rigscan [-open FILE.rgx] -list [-detailLevel LEVEL]\n"
    "       rigscan [-open FILE.rgx] -micro [-xml] [-detailLevel LEVEL]\n"
    "       rigscan [-open FILE.rgx] -upload URL [-compress] [-detailLevel LEVEL]\n"
    "       rigscan -help | -version\n"
    "\n"
    "  (no mode)       the plain-text report of the data types (all when none is named)\n"
    "  -xml            the records of the data types as an XML property list\n"
    "  -json           the records as JSON: {\"schemaVersion\": 1, \"records\": [...]}\n"
    "  -save FILE      save a report document (the data types gathered in parallel)\n"
    "  -txt FILE       export the plain-text report (UTF-16 with a byte-order mark)\n"
    "  -rtf FILE       export the rich-text report as RTF\n"
    "  -pdf FILE       write the report as a PDF (paper from the locale: A4 or Letter)\n"
    "  -print          print the report through CUPS (-printer NAME: not the default printer)\n"
    "  -section TYPE   with -txt, -rtf, -pdf or -print: the report header and that data type only\n"
    "  -open FILE      read a saved report document instead of gathering\n"
    "  -detailLevel    mini, basic or full (or -1, 0, 1); full by default; with -open\n"
    "                  it can only lower the document's own level\n"
    "  -list           the data types: identifier, display name and parent, tab-separated\n"
    "  -micro          one line per main component; with -xml as an XML property list\n"
    "  -upload URL     send the report document and the serial number to an http or https\n"
    "                  URL (a multipart POST); -compress sends it zlib-compressed\n"
    "  -help           this text\n"
    "  -version        the version of rigscan\n"
    "\n"
    "The word after -xml is a data type even when it begins with \"-\"; \"--\" ends the options.\n";

// One line on standard error; the caller exits with the usage status.
int usageError(const std::string& message) {
    std::fprintf(stderr, "rigscan: %s (see rigscan -help)\n", message.c_str());
    return kUsageError;
}

std::optional<std::int32_t> parseDetailLevel(std::string_view word) {
    static constexpr std::pair<std::string_view, std::int32_t> kLevels[] = {
        {"mini", rg::keys::kDetailMini}, {"basic", rg::keys::kDetailBasic}, {"full", rg::keys::kDetailFull},
        {"-1", rg::keys::kDetailMini},   {"0", rg::keys::kDetailBasic},     {"1", rg::keys::kDetailFull},
    };
    for (const auto& [name, level] : kLevels)
        if (word == name) return level;
    return std::nullopt;
}

// nullopt when the arguments are fine; else the exit status after the message.
std::optional<int> parseArguments(int argc, char** argv, Options& options) {
    static const std::set<std::string_view> kOptions = {"-xml", "-json", "-save", "-txt", "-rtf",        "-open",
                                                        "-list", "-help", "-version", "-detailLevel", "--",
                                                        "-pdf", "-print", "-printer", "-section", "-micro",
                                                        "-upload", "-compress"};
    auto setMode = [&](Mode mode, std::string_view word) -> std::optional<int> {
        if (options.modeGiven) return usageError("only one output mode per run; " + std::string(word) + " is a second");
        options.mode = mode;
        options.modeGiven = true;
        return std::nullopt;
    };
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        if (optionsEnded || word.empty() || word[0] != '-') {
            options.dataTypes.emplace_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
        } else if (word == "-xml") {
            if (auto status = setMode(Mode::Xml, word)) return status;
            // The library names the data type right after -xml; it is taken
            // literally, whatever it begins with, unless it is an option.
            if (i + 1 < argc && !kOptions.count(argv[i + 1])) options.dataTypes.emplace_back(argv[++i]);
        } else if (word == "-json") {
            if (auto status = setMode(Mode::Json, word)) return status;
        } else if (word == "-save" || word == "-txt" || word == "-rtf") {
            if (auto status = setMode(word == "-save" ? Mode::Save : word == "-txt" ? Mode::Txt : Mode::Rtf, word))
                return status;
            if (i + 1 >= argc || std::string_view(argv[i + 1]).empty())
                return usageError(std::string(word) + " needs a file name");
            options.output = argv[++i];
        } else if (word == "-pdf" || word == "-print") {
            if (auto status = setMode(word == "-pdf" ? Mode::Pdf : Mode::Print, word)) return status;
            if (word == "-pdf") {
                if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) return usageError("-pdf needs a file name");
                options.output = argv[++i];
            }
        } else if (word == "-section" || word == "-printer") {
            if (i + 1 >= argc || std::string_view(argv[i + 1]).empty())
                return usageError(std::string(word) + (word == "-section" ? " needs a data type" : " needs a name"));
            (word == "-section" ? options.section : options.printer) = argv[++i];
        } else if (word == "-open") {
            if (options.input) return usageError("only one -open per run");
            if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) return usageError("-open needs a file name");
            options.input = argv[++i];
        } else if (word == "-micro") {
            // Checked below: it goes with -xml (its XML form) and no other mode.
            options.micro = true;
        } else if (word == "-upload") {
            if (auto status = setMode(Mode::Upload, word)) return status;
            if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) return usageError("-upload needs a URL");
            options.uploadURL = argv[++i];
        } else if (word == "-compress") {
            options.compress = true;
        } else if (word == "-list") {
            if (auto status = setMode(Mode::List, word)) return status;
        } else if (word == "-help") {
            if (auto status = setMode(Mode::Help, word)) return status;
        } else if (word == "-version") {
            if (auto status = setMode(Mode::Version, word)) return status;
        } else if (word == "-detailLevel") {
            if (i + 1 >= argc) return usageError("-detailLevel needs a level: mini, basic, full, -1, 0 or 1");
            std::optional<std::int32_t> level = parseDetailLevel(argv[++i]);
            if (!level)
                return usageError("invalid detail level '" + std::string(argv[i]) +
                                  "': use mini, basic, full, -1, 0 or 1");
            options.detailLevel = *level;
        } else {
            return usageError("unknown option '" + std::string(word) + "'");
        }
    }
    if (options.micro) {
        if (options.modeGiven && options.mode != Mode::Xml)
            return usageError("-micro goes with -xml only, not with another output mode");
        if (!options.dataTypes.empty()) return usageError("unexpected argument '" + options.dataTypes.front() + "'");
        options.microXml = options.modeGiven;
        options.mode = Mode::Micro;
        options.modeGiven = true;
    }
    const bool takesDataTypes = options.mode == Mode::Text || options.mode == Mode::Xml ||
                                options.mode == Mode::Json || options.mode == Mode::Save;
    if (!options.dataTypes.empty() && !takesDataTypes)
        return usageError("unexpected argument '" + options.dataTypes.front() + "'");
    if (options.section && options.mode != Mode::Pdf && options.mode != Mode::Print && options.mode != Mode::Txt &&
        options.mode != Mode::Rtf)
        return usageError("-section goes with -txt, -rtf, -pdf or -print");
    if (options.printer && options.mode != Mode::Print) return usageError("-printer goes with -print");
    if (options.compress && options.mode != Mode::Upload) return usageError("-compress goes with -upload");
    if (options.input && (options.mode == Mode::Help || options.mode == Mode::Version))
        return usageError("-open goes with an output, not with -help or -version");
    return std::nullopt;
}

// The run that the library starts per data type, the only one that gathers
// in this process. Read with getenv as the library reads it (see there), so
// that a set-id tool does not start helper after helper.
bool isHelperRun() {
    const char* helper = std::getenv("RIGSCAN_HELPER");
    return helper && std::string_view(helper) == "1";
}

// The records of the data types, as the library reads them: for the
// library's own run the records as gathered here (it filters them itself,
// with their own definitions, so a property that only a lower level shows
// survives); otherwise filtered to the document's level, each data type
// gathered in a rigscan of its own (bounded by the timeout, so that a
// reporter that hangs or crashes costs only its data type), several in
// parallel.
rg::PlistValue gatherRecords(rg::RGDocument& document, const std::vector<std::string>& dataTypes) {
    if (isHelperRun()) {
        rg::PlistValue records = rg::PlistValue::array();
        for (const std::string& dataType : dataTypes) {
            rg::PlistValue record = document._reportFromBundlesForDataType(dataType);
            if (!record.contains(rg::keys::kDataType))
                record.set(rg::keys::kDataType, rg::PlistValue::string(dataType));
            records.append(record);
        }
        return records;
    }
    if (dataTypes.size() > 1) {
        std::size_t pending = dataTypes.size();
        for (const std::string& dataType : dataTypes)
            document.reportForDataType(dataType, nullptr, [&pending](const std::string&, const std::shared_ptr<void>&) {
                --pending;
            });
        // Each run ends by its timeout at the latest.
        while (!rg::queues::runMainQueueUntil([&pending] { return pending == 0; },
                                              rg::queues::Clock::now() + std::chrono::hours(1))) {
        }
    }
    return document.reportsForDataTypes(dataTypes);
}

int writeOut(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
        std::perror("rigscan: standard output");
        return 1;
    }
    return 0;
}

int printXml(rg::RGDocument& document, std::vector<std::string> dataTypes) {
    if (dataTypes.empty()) dataTypes = document.dataTypes();
    rg::PlistValue records = gatherRecords(document, dataTypes);
    // As in a report document: a character that XML cannot hold becomes "?",
    // so that one odd value does not lose the whole record.
    rg::PlistWriteResult xml = rg::writePlistXml(records, rg::XmlInvalidChars::Replace);
    if (!xml.ok) {
        std::fprintf(stderr, "rigscan: cannot write the records: %s\n", xml.error.c_str());
        return 1;
    }
    return writeOut(xml.bytes);
}

// JSON for scripts: a versioned root object, so that the shape can grow.
int printJson(rg::RGDocument& document, std::vector<std::string> dataTypes) {
    if (dataTypes.empty()) dataTypes = document.dataTypes();
    rg::PlistValue root = rg::PlistValue::dictionary();
    root.set("schemaVersion", rg::PlistValue::integer(1));
    root.set("records", gatherRecords(document, dataTypes));
    rg::PlistWriteResult json = rg::writePlistJson(root);
    if (!json.ok) {
        std::fprintf(stderr, "rigscan: cannot write the records: %s\n", json.error.c_str());
        return 1;
    }
    if (json.bytes.empty() || json.bytes.back() != '\n') json.bytes.push_back('\n');
    return writeOut(json.bytes);
}

int printText(rg::RGDocument& document, const std::vector<std::string>& dataTypes) {
    // Gathered in parallel first; the renderer then finds every record cached.
    gatherRecords(document, dataTypes.empty() ? document.dataTypes() : dataTypes);
    std::string text;
    if (dataTypes.empty()) {
        text = document.plainTextRepresentation();
    } else {
        text = document.reportHeader().utf8() + document.stringForDataTypes(dataTypes);
        std::replace(text.begin(), text.end(), '\0', ' ');
    }
    return writeOut(text);
}

// The progress of a save on standard error: one line, updated in place, and
// only on a terminal (nothing in pipes and logs).
class TerminalProgress : public rg::WindowController {
public:
    void showProgressSheetWithTitle(const std::string& title) override {
        title_ = title;
        draw(0);
    }
    void updateProgressPercentage(double percent) override { draw(percent); }
    void hideProgressSheet() override {
        if (shown_) std::fputs("\n", stderr);
        shown_ = false;
    }

private:
    void draw(double percent) {
        if (!::isatty(STDERR_FILENO)) return;
        std::fprintf(stderr, "\r%s %3.0f%%", title_.c_str(), percent);
        std::fflush(stderr);
        shown_ = true;
    }
    std::string title_;
    bool shown_ = false;
};

// A document whose report document holds only the named data types.
class ToolDocument : public rg::RGDocument {
public:
    static std::shared_ptr<ToolDocument> make() {
        std::shared_ptr<ToolDocument> document(new ToolDocument());
        document->refreshReports();
        return document;
    }
    std::optional<std::string> dataOfType(std::string_view type, std::optional<rg::DocumentError>& error) override {
        if (section && (type == kPlainTextType || type == kRichTextType)) return sectionOfType(type);
        if (only.empty() || type != kSystemReportType) return RGDocument::dataOfType(type, error);
        error.reset();
        std::string xml = _xmlPropertyListRepresentationForArray(_recordsAsSaved(reportsForDataTypes(only)));
        if (xml.empty()) {
            error = rg::DocumentError{"cannot write the records"};
            return std::nullopt;
        }
        return xml;
    }
    // The print command's job, run here so that its outcome is the tool's.
    void runModalPrintOperation(const std::shared_ptr<rg::PrintOperation>& operation, PrintCompletion didRun,
                                void* contextInfo) override {
        printResult = operation ? operation->runOperation() : rg::PrintResult{};
        if (didRun) didRun(*this, printResult.ok, contextInfo);
    }
    std::vector<std::string> only;
    std::optional<std::string> section;  // -txt and -rtf of the header and this data type

    // The exports of the header and one section, in the forms of the whole ones.
    std::string sectionOfType(std::string_view type) {
        rg::AttributedString text = reportHeader();
        if (type == kRichTextType) {
            text.append(attributedStringForDataTypes({*section}));
            return rg::writeRTF(text);
        }
        text.append(rg::AttributedString(stringForDataTypes({*section})));
        std::string bytes = "\xFF\xFE";  // UTF-16, little-endian after its mark
        for (const char16_t unit : text.utf16()) {
            bytes += static_cast<char>(unit & 0xFF);
            bytes += static_cast<char>(unit >> 8);
        }
        return bytes;
    }
    rg::PrintResult printResult;

private:
    ToolDocument() = default;
};

int saveDocument(ToolDocument& document, const std::string& path, const std::vector<std::string>& dataTypes) {
    std::optional<rg::DocumentError> error;
    if (!dataTypes.empty()) {
        // Only the named data types: gathered as -xml does, then written safely.
        gatherRecords(document, dataTypes);
        document.only = dataTypes;
        document.writeSafelyToURL(path, rg::RGDocument::kSystemReportType, rg::SaveOperation::Save, error);
    } else {
        auto progress = std::make_shared<TerminalProgress>();
        document.addWindowController(progress);
        bool done = false;
        document.saveToURL(path, rg::RGDocument::kSystemReportType, rg::SaveOperation::Save,
                           [&](const std::optional<rg::DocumentError>& result) {
                               error = result;
                               done = true;
                           });
        // Each report tool run ends by its timeout at the latest.
        while (!rg::queues::runMainQueueUntil([&done] { return done; },
                                              rg::queues::Clock::now() + std::chrono::hours(1))) {
        }
        document.removeWindowController(progress.get());
    }
    if (error) {
        std::fprintf(stderr, "rigscan: cannot save: %s\n", error->message.c_str());
        return 1;
    }
    return 0;
}

int exportDocument(ToolDocument& document, const std::string& path, std::string_view type,
                   const std::optional<std::string>& section) {
    if (section) {
        const std::vector<std::string> listed = document.dataTypes();
        if (std::find(listed.begin(), listed.end(), *section) == listed.end()) {
            std::fprintf(stderr, "rigscan: no data type %s in the report (see rigscan -list)\n", section->c_str());
            return 1;
        }
        document.section = section;
    }
    gatherRecords(document, section ? std::vector<std::string>{*section} : document.dataTypes());
    std::optional<rg::DocumentError> error;
    if (!document.writeSafelyToURL(path, type, rg::SaveOperation::SaveTo, error)) {
        std::fprintf(stderr, "rigscan: cannot write %s: %s\n", path.c_str(),
                     error ? error->message.c_str() : "no content");
        return 1;
    }
    return 0;
}

// -pdf and -print: the whole report as the print command lays it out, or
// the header and one section as the print panel's section scope shows it.
int printDocument(ToolDocument& document, const Options& options) {
    const std::shared_ptr<rg::PrintSettings>& settings = document.printInfo();
    if (options.mode == Mode::Pdf) {
        settings->destination = rg::PrintSettings::Destination::PdfFile;
        settings->pdfPath = options.output;
    } else {
        settings->destination = rg::PrintSettings::Destination::Printer;
        settings->printer = options.printer;
    }
    settings->jobTitle = "System report";
    if (!options.section) {
        gatherRecords(document, document.dataTypes());
        document.printShowingPrintPanel(false);
    } else {
        const std::vector<std::string> listed = document.dataTypes();
        if (std::find(listed.begin(), listed.end(), *options.section) == listed.end()) {
            std::fprintf(stderr, "rigscan: no data type %s in the report (see rigscan -list)\n",
                         options.section->c_str());
            return 1;
        }
        auto view = std::make_shared<rg::TextView>(rg::Rect{0, 0, 800, 200});
        view->textStorage().append(document.reportHeader());
        view->textStorage().append(document.attributedStringForDataTypes({*options.section}));
        settings->verticalPagination = rg::PrintSettings::Pagination::Automatic;
        settings->horizontalPagination = rg::PrintSettings::Pagination::Fit;
        settings->verticallyCentered = false;
        document.runModalPrintOperation(rg::PrintOperation::printOperationWithView(view, settings), nullptr,
                                        nullptr);
    }
    if (!document.printResult.ok) {
        std::fprintf(stderr, "rigscan: %s\n", document.printResult.error.c_str());
        return 1;
    }
    return 0;
}

bool openDocument(rg::RGDocument& document, const std::string& path) {
    std::optional<rg::DocumentError> error;
    if (!document.readFromURL(path, rg::RGDocument::kSystemReportType, error)) {
        // The reader's message names the file and why (the parser's own words).
        std::string why = error ? error->message : path + ": cannot be opened";
        std::fprintf(stderr, "rigscan: cannot open: %s\n", why.c_str());
        return false;
    }
    // So that a new level rereads the file rather than gathering.
    document.setFileURL(path);
    document.setFileType(std::string(rg::RGDocument::kSystemReportType));
    return true;
}

int printMicroReport(rg::RGDocument& document, bool xml) {
    return writeOut(xml ? document.microReportXMLRepresentation() : document.microReportPlainTextRepresentation());
}

// The outcome on standard error; the library has logged why a failure failed.
int uploadDocument(rg::RGDocument& document, const std::string& url, bool compress) {
    gatherRecords(document, document.dataTypes());
    if (!document.uploadToURL(url, compress)) {
        std::fprintf(stderr, "rigscan: the upload failed\n");
        return 1;
    }
    std::fprintf(stderr, "rigscan: the upload succeeded\n");
    return 0;
}

int printList(rg::RGDocument& document) {
    for (const std::string& dataType : document.dataTypes()) {
        // An opened document names its own data types: shown without control characters.
        std::string type = rg::shownText(dataType);
        std::string name = rg::shownText(document.localizedStringForKey(dataType, dataType));
        std::string parent =
            rg::shownText(document.parentOfDataType(dataType).value_or(std::string(rg::keys::kRootDataType)));
        std::printf("%s\t%s\t%s\n", type.c_str(), name.c_str(), parent.c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int runMode(ToolDocument& document, const Options& options) {
    switch (options.mode) {
    case Mode::Xml: return printXml(document, options.dataTypes);
    case Mode::Json: return printJson(document, options.dataTypes);
    case Mode::List: return printList(document);
    case Mode::Micro: return printMicroReport(document, options.microXml);
    case Mode::Upload: return uploadDocument(document, options.uploadURL, options.compress);
    case Mode::Save: return saveDocument(document, options.output, options.dataTypes);
    case Mode::Txt: return exportDocument(document, options.output, rg::RGDocument::kPlainTextType, options.section);
    case Mode::Rtf: return exportDocument(document, options.output, rg::RGDocument::kRichTextType, options.section);
    case Mode::Pdf:
    case Mode::Print: return printDocument(document, options);
    default: return printText(document, options.dataTypes);
    }
}

// The data types that a gathering run asked for: those named, else all;
// the micro report asks for its own, which are those it left cached.
std::vector<std::string> requestedDataTypes(rg::RGDocument& document, const Options& options) {
    if (options.section) return {*options.section};
    if (!options.dataTypes.empty()) return options.dataTypes;
    if (options.mode != Mode::Micro) return document.dataTypes();
    std::vector<std::string> cached;
    for (const rg::PlistDictEntry& entry : document.reportCache().entries()) cached.push_back(entry.key);
    return cached;
}

// Why a data type gave no record, or nullopt when it gave one: the items of
// its reporters (even when a later one failed), or the bare record of a data
// type that no reporter provides. A record that only says how the run or
// its reporters failed is no record.
std::optional<std::string> failureOf(std::string_view dataType, const rg::PlistValue& record) {
    if (!record.isDictionary()) return "its record could not be stored";
    if (record.contains(rg::keys::kItems)) return std::nullopt;
    if (rg::PlistValue status = record.get(rg::keys::kTerminationStatus))
        return "its report tool ended with status " + std::to_string(status.integerValue());
    if (rg::PlistValue exception = record.get(rg::keys::kExceptionDescription); exception.isString())
        return "its reporter failed: " + rg::shownText(exception.stringValue());
    // Without items or a failure: bare, or (with reporters) what no run of the tool gives.
    const auto* packages = rg::RGReporter::reporterBundlesForDataType(dataType);
    if (!packages || packages->empty()) return std::nullopt;
    return record.contains(rg::keys::kResponseTime) ? "its report tool gave no usable output"
                                                    : "its report tool did not run";
}

// 1, with one line per data type saying why, when none of them gave a record.
int gatheringStatus(rg::RGDocument& document, const std::vector<std::string>& dataTypes) {
    std::vector<std::string> failures;
    for (const std::string& dataType : dataTypes) {
        std::optional<std::string> failure = failureOf(dataType, document.reportCache().get(dataType));
        if (!failure) return 0;
        failures.push_back(rg::shownText(dataType) + " gave no record: " + *failure);
    }
    for (const std::string& line : failures) std::fprintf(stderr, "rigscan: %s\n", line.c_str());
    return failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    rg::installFatalSignalHandlers();
    Options options;
    if (std::optional<int> status = parseArguments(argc, argv, options)) return *status;
    switch (options.mode) {
    case Mode::Help:
        std::fputs(kUsage, stdout);
        return 0;
    case Mode::Version:
        std::printf("rigscan %s\n", RG_VERSION);
        return 0;
    default:
        break;
    }
    try {
        std::shared_ptr<ToolDocument> document = ToolDocument::make();
        if (!document) {
            std::fprintf(stderr, "rigscan: cannot create a document\n");
            return 1;
        }
        // Set first: opening a document only ever lowers it to the file's own level.
        document->setDetailLevel(options.detailLevel);
        if (options.input && !openDocument(*document, *options.input)) return 1;
        int status = runMode(*document, options);
        // The library's own run prints what it gathered, failures included,
        // and exits 0: the library reads no output after another status.
        if (status == 0 && !options.input && options.mode != Mode::List && !isHelperRun())
            status = gatheringStatus(*document, requestedDataTypes(*document, options));
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rigscan: %s\n", e.what());
        return 1;
    }
}

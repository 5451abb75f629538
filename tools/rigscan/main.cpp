// rigscan: the report tool. Users run it for the report of this machine (as
// text, XML or JSON, or saved as a report document or an export); the library
// runs it as "rigscan -xml TYPE -detailLevel full" to gather one data type in
// a process of its own, and reads the XML it prints.
#include "DataTypeNames.h"
#include "JsonRecords.h"
#include "JsonSchema.h"
#include "SectionsText.h"

#include <RGSupport/CrashAnnotation.h>
#include <RGSupport/Log.h>
#include <RGSupport/OutputFile.h>
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportDiff.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/ReportText.h>
#include <RGSupport/ReportToolSeam.h>
#include <RGSupport/ShownText.h>
#include <RGSupport/WorkQueue.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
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

enum class Mode { Text, Xml, Json, List, Schema, Save, Txt, Rtf, Pdf, Print, Micro, Upload, Diff, Help, Version };

struct Options {
    Mode mode = Mode::Text;
    bool modeGiven = false;
    bool micro = false;     // -micro: the micro report
    bool microXml = false;  // and with -xml, in its XML form
    bool list = false;      // -list: the data types
    bool listJson = false;  // and with -json, as JSON
    bool schema = false;    // -json -schema: the JSON Schema of -json
    bool diff = false;      // -diff OLD NEW: what changed between two reports
    Mode diffFormat = Mode::Text;  // as text, or with -xml or -json
    std::string diffOld, diffNew;  // report documents, or "-" for this machine now
    std::int32_t detailLevel = rg::keys::kDetailFull;
    std::vector<std::string> dataTypes;
    std::string output;                // the file of -save, -txt, -rtf
    std::optional<std::string> input;  // the report document of -open
    std::optional<std::string> section;  // -section: one data type of -txt, -rtf, -pdf, -print
    std::optional<std::string> printer;  // -printer
    std::string uploadURL;               // the web service of -upload
    bool compress = false;               // -compress: the upload zlib-compressed
    bool preview = false;                // -preview: the upload's bytes shown, nothing sent
};

constexpr const char* kUsage =
    "usage: rigscan [-open FILE.rgx] [-xml | -json] [-detailLevel LEVEL] [DATATYPE...]\n"
    "       rigscan [-open FILE.rgx] -save FILE.rgx [-detailLevel LEVEL] [DATATYPE...]\n"
    "       rigscan [-open FILE.rgx] -txt FILE | -rtf FILE [-section DATATYPE] [-detailLevel LEVEL]\n"
    "       rigscan [-open FILE.rgx] -pdf FILE | -print [-printer NAME] [-section DATATYPE]\n"
    "       rigscan [-open FILE.rgx] -list [-json] [-detailLevel LEVEL]\n"
    "       rigscan -json -schema\n"
    "       rigscan [-open FILE.rgx] -micro [-xml] [-detailLevel LEVEL]\n"
    "       rigscan [-open FILE.rgx] -upload URL [-compress] [-preview] [-detailLevel LEVEL]\n"
    "       rigscan -diff OLD.rgx NEW.rgx [-xml | -json] [-detailLevel LEVEL] [DATATYPE...]\n"
    "       rigscan -h | -help | --help | -version | --version\n"
    "\n"
    "  (no mode)       the plain-text report of the data types (all when none is named)\n"
    "  -xml            the records of the data types as an XML property list\n"
    "  -json           the records as JSON: {\"schemaVersion\": 2, \"records\": [...]}, by identifier\n"
    "  -save FILE      save a report document (the data types gathered in parallel)\n"
    "  -txt FILE       export the plain-text report (UTF-8)\n"
    "  -rtf FILE       export the rich-text report as RTF\n"
    "  -pdf FILE       write the report as a PDF (paper from the locale: A4 or Letter)\n"
    "  -print          print the report through CUPS (-printer NAME: not the default printer)\n"
    "  -section TYPE   with -txt, -rtf, -pdf or -print: the report header and that data type only\n"
    "  -open FILE      read a saved report document instead of gathering\n"
    "  -detailLevel    mini, basic or full (or -1, 0, 1); full by default; with -open\n"
    "                  it can only lower the document's own level\n"
    "  -list           the data types: short name, identifier, display name, parent, description;\n"
    "                  with -json as JSON\n"
    "  -schema         with -json: the JSON Schema (draft 2020-12) of -json, from the reporters'\n"
    "                  property definitions\n"
    "  -micro          one line per main component; with -xml as an XML property list\n"
    "  -upload URL     send the report document and the serial number to an http or https\n"
    "                  URL (a multipart POST); -compress sends it zlib-compressed; -preview\n"
    "                  prints the request body that would be sent and sends nothing\n"
    "  -diff OLD NEW   the items added, removed and changed between two report documents (\"-\":\n"
    "                  this machine now), at the lower of their levels; exit status 0 when\n"
    "                  equal, 1 when different, 2 on error\n"
    "  -h, -help       this text\n"
    "  -version        the version of rigscan\n"
    "\n"
    "A data type is named by its identifier, its short name or its display name, in any case\n"
    "(rigscan -list shows them). The word after -xml is a data type even when it begins with \"-\";\n"
    "\"--\" ends the options. A FILE of \"-\" is standard output (standard input for -open); a\n"
    "device or FIFO is written straight, any other file replaced whole.\n";

// One line on standard error; the caller exits with the usage status.
int usageError(const std::string& message) {
    std::fprintf(stderr, "rigscan: %s (see rigscan -help)\n", message.c_str());
    return kUsageError;
}

// A data type that the tool cannot pick: one line, the usage status.
int dataTypeError(const std::string& message) {
    std::fprintf(stderr, "rigscan: %s\n", message.c_str());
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
    static const std::set<std::string_view> kOptions = {
        "-xml",   "-json",    "-save",      "-txt",     "-rtf",    "-open",   "-list",   "-h",
        "-help",  "--help",   "-version",   "--version", "-detailLevel", "--",  "-pdf",    "-print",
        "-printer", "-section", "-micro",   "-upload",  "-compress", "-diff", "-preview", "-schema"};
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
        } else if (word == "-diff") {
            // Checked below: it goes with -xml or -json (for scripts) and no other mode.
            if (options.diff) return usageError("only one -diff per run");
            if (i + 2 >= argc || std::string_view(argv[i + 1]).empty() || std::string_view(argv[i + 2]).empty())
                return usageError("-diff needs two report documents (\"-\" for this machine now)");
            options.diff = true;
            options.diffOld = argv[++i];
            options.diffNew = argv[++i];
        } else if (word == "-compress") {
            options.compress = true;
        } else if (word == "-schema") {
            options.schema = true;
        } else if (word == "-preview") {
            options.preview = true;
        } else if (word == "-list") {
            // Checked below: it goes with -json (for scripts) and no other mode.
            options.list = true;
        } else if (word == "-h" || word == "-help" || word == "--help") {
            if (auto status = setMode(Mode::Help, word)) return status;
        } else if (word == "-version" || word == "--version") {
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
    if (options.schema) {
        if (options.micro || options.list || options.diff || options.mode != Mode::Json)
            return usageError("-schema goes with -json only");
        if (!options.dataTypes.empty()) return usageError("unexpected argument '" + options.dataTypes.front() + "'");
        if (options.input) return usageError("-schema is made from the reporters, not from a report document");
        options.mode = Mode::Schema;
    }
    if (options.diff) {
        if (options.micro || options.list) return usageError("-diff goes with -xml or -json only");
        if (options.modeGiven && options.mode != Mode::Xml && options.mode != Mode::Json)
            return usageError("-diff goes with -xml or -json only, not with another output mode");
        if (options.input) return usageError("-diff names both reports; -open goes with another output");
        options.diffFormat = options.modeGiven ? options.mode : Mode::Text;
        options.mode = Mode::Diff;
        options.modeGiven = true;
    }
    if (options.list) {
        if (options.micro) return usageError("-micro goes with -xml only, not with another output mode");
        if (options.modeGiven && options.mode != Mode::Json)
            return usageError("-list goes with -json only, not with another output mode");
        if (!options.dataTypes.empty()) return usageError("unexpected argument '" + options.dataTypes.front() + "'");
        options.listJson = options.modeGiven;
        options.mode = Mode::List;
        options.modeGiven = true;
    }
    const bool takesDataTypes = options.mode == Mode::Text || options.mode == Mode::Xml ||
                                options.mode == Mode::Json || options.mode == Mode::Save || options.mode == Mode::Diff;
    if (!options.dataTypes.empty() && !takesDataTypes)
        return usageError("unexpected argument '" + options.dataTypes.front() + "'");
    if (options.section && options.mode != Mode::Pdf && options.mode != Mode::Print && options.mode != Mode::Txt &&
        options.mode != Mode::Rtf)
        return usageError("-section goes with -txt, -rtf, -pdf or -print");
    if (options.printer && options.mode != Mode::Print) return usageError("-printer goes with -print");
    if (options.compress && options.mode != Mode::Upload) return usageError("-compress goes with -upload");
    if (options.preview && options.mode != Mode::Upload) return usageError("-preview goes with -upload");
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
// The gathering that a run starts as soon as it knows what it gathers, so
// that the copies work while the run orders the data types by their display
// names and sets up its output.
std::unique_ptr<rg::SharedCopies> gEarlyGathering;

void finishEarlyGathering() {
    if (gEarlyGathering) gEarlyGathering->finish();
    gEarlyGathering.reset();
}

rg::PlistValue gatherRecords(rg::RGDocument& document, const std::vector<std::string>& dataTypes) {
    finishEarlyGathering();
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
        rg::gatherInSharedCopies(document, dataTypes);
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

// JSON for scripts, the same in every locale: a versioned root object, so
// that the shape can grow.
// Written as it is made, so the whole text is never held; the writer ends it
// with a line break. Records it cannot write are refused before any output.
int writeJson(const rg::PlistValue& root) {
    bool written = true;
    rg::PlistWriteResult json = rg::writePlistJson(root, [&written](std::string_view piece) {
        written = std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
        return written;
    });
    if (!written || (json.ok && std::fflush(stdout) != 0)) {
        std::perror("rigscan: standard output");
        return 1;
    }
    if (!json.ok) {
        std::fprintf(stderr, "rigscan: cannot write the records: %s\n", json.error.c_str());
        return 1;
    }
    return 0;
}

int printJson(rg::RGDocument& document, std::vector<std::string> dataTypes) {
    if (dataTypes.empty()) dataTypes = document.dataTypes();
    // Never freed, like the document (see run): the annotated records hold a
    // new dictionary for nearly every item, and the process ends after writing them.
    static auto* const root = new rg::PlistValue();
    *root = rg::PlistValue::dictionary();
    root->set("schemaVersion", rg::PlistValue::integer(rigscan::kJsonSchemaVersion));
    root->set("records", rigscan::recordsForJson(gatherRecords(document, dataTypes)));
    return writeJson(*root);
}

// Appended to text in place: the rich text of a large report is held once,
// never copied whole. With release, each record is let go as soon as its
// section is made, so that the records and the whole rich text are never
// held together (for a run that only writes the text out afterwards).
void appendSectionsRichText(rg::RGDocument& document, const std::vector<std::string>& dataTypes,
                            rg::AttributedString& text, bool release = false) {
    // One batch: equal neighbouring runs are merged once, at its end.
    text.beginEditing();
    rigscan::forEachSection(document, dataTypes, [&](const std::string& dataType, const rg::PlistValue& record, bool empty) {
        if (!empty) {
            document.appendAttributedStringForDataTypes({dataType}, text);
        } else {
            text.append(document.attributedStringForItem(record, dataType));  // the heading alone
            rg::AttributeSet line;
            line.font = rg::Font{rg::Font::Weight::Regular, rg::Font::Size::Small};
            rg::ParagraphStyle indented;
            indented.firstLineHeadIndent = indented.headIndent = 20.0f;  // where the items would stand
            line.paragraphStyle = indented;
            text.append(rg::AttributedString(rigscan::emptySectionText(document, record) + "\n\n", line));
        }
        if (release) document.releaseReportForDataType(dataType);
    });
    text.endEditing();
}

int printText(rg::RGDocument& document, std::vector<std::string> dataTypes) {
    if (dataTypes.empty()) dataTypes = document.dataTypes();
    // Gathered in parallel first; the renderer then finds every record cached.
    gatherRecords(document, dataTypes);
    // Each section is written as it is made: the whole text is never held.
    const std::string header = document.reportHeader().utf8();
    bool written = std::fwrite(header.data(), 1, header.size(), stdout) == header.size();
    written = written && rigscan::writeSectionsText(document, dataTypes, [](std::string_view section) {
        return std::fwrite(section.data(), 1, section.size(), stdout) == section.size();
    });
    if (!written || std::fflush(stdout) != 0) {
        std::perror("rigscan: standard output");
        return 1;
    }
    return 0;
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
        if (type == kPlainTextType || type == kRichTextType) return exportOfType(type);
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

    // The exports of the whole report, or of the header and one section.
    // Plain text is UTF-8 without a byte-order mark, as text files are here
    // (the library's own plain-text type stays UTF-16).
    std::string exportOfType(std::string_view type) {
        if (type == kRichTextType) return rg::writeRTF(richTextOfExport());
        return reportHeader().utf8() + rigscan::sectionsText(*this, exportedDataTypes());
    }
    // -txt writes each section into the file as it is made, -rtf its RTF.
    ContentWriter contentWriterOfType(std::string_view type, std::optional<rg::DocumentError>& error) override {
        error.reset();
        if (type == kPlainTextType) {
            return [this](rg::OutputFile& file, rg::OutputFileError& failure) {
                return file.write(reportHeader().utf8(), failure) &&
                       rigscan::writeSectionsText(*this, exportedDataTypes(), [&](std::string_view piece) {
                           return file.write(piece, failure);
                       });
            };
        }
        if (type != kRichTextType) return RGDocument::contentWriterOfType(type, error);
        // The tool ends after this write, so an opened document's records
        // are not needed again; a gathered report's are: the run's status
        // is read from them afterwards.
        auto text = std::make_shared<rg::AttributedString>(richTextOfExport(isLoadedFromFile()));
        return [text](rg::OutputFile& file, rg::OutputFileError& failure) {
            return rg::writeRTF(*text, [&](std::string_view piece) { return file.write(piece, failure); });
        };
    }
    rg::PrintResult printResult;

private:
    ToolDocument() = default;
    std::vector<std::string> exportedDataTypes() {
        return section ? std::vector<std::string>{*section} : dataTypes();
    }
    rg::AttributedString richTextOfExport(bool releaseRecords = false) {
        rg::AttributedString text = reportHeader();
        // Room for the rich text of the opened file up front (it has fewer
        // characters than the file has bytes): a text that doubles as it
        // grows holds two copies for a moment. Unused room is only address
        // space.
        std::error_code failed;
        if (const std::uintmax_t bytes = fileURL() ? std::filesystem::file_size(*fileURL(), failed) : 0;
            !failed && bytes > 0 && bytes < (std::uintmax_t{1} << 40))
            text.reserve(static_cast<std::size_t>(bytes), static_cast<std::size_t>(bytes / 16));
        appendSectionsRichText(*this, exportedDataTypes(), text, releaseRecords);
        return text;
    }
};

// "cannot write PATH: REASON", whether or not the writer's reason names the path.
int writeError(const std::string& path, std::string reason) {
    if (reason.starts_with(path + ": ")) reason.erase(0, path.size() + 2);
    std::fprintf(stderr, "rigscan: cannot write %s: %s\n", rg::shownText(path).c_str(), rg::shownText(reason).c_str());
    return 1;
}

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
    if (error) return writeError(path, error->message);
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
    if (!document.writeSafelyToURL(path, type, rg::SaveOperation::SaveTo, error))
        return writeError(path, error ? error->message : "no content");
    return 0;
}

// -pdf and -print: the whole report, or the header and one section, laid
// out as the print command lays out the rich text.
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
    std::vector<std::string> dataTypes = document.dataTypes();
    if (options.section) {
        if (std::find(dataTypes.begin(), dataTypes.end(), *options.section) == dataTypes.end()) {
            std::fprintf(stderr, "rigscan: no data type %s in the report (see rigscan -list)\n",
                         options.section->c_str());
            return 1;
        }
        dataTypes = {*options.section};
    }
    gatherRecords(document, dataTypes);
    // The pages hold what -rtf writes: the header, then every section in the
    // same order, an empty one with its heading and the line that says why.
    auto view = std::make_shared<rg::TextView>(rg::Rect{0, 0, 800, 200});
    rg::AttributedString text = document.reportHeader();
    appendSectionsRichText(document, dataTypes, text);
    view->textStorage().setString(text);
    settings->verticalPagination = rg::PrintSettings::Pagination::Automatic;
    settings->horizontalPagination = rg::PrintSettings::Pagination::Fit;
    settings->verticallyCentered = false;
    document.runModalPrintOperation(rg::PrintOperation::printOperationWithView(view, settings), nullptr, nullptr);
    if (!document.printResult.ok) {
        std::fprintf(stderr, "rigscan: %s\n", document.printResult.error.c_str());
        return 1;
    }
    return 0;
}

bool openDocument(rg::RGDocument& document, const std::string& name) {
    // "-" is standard input, read through its descriptor's name, so that the
    // document's reader reads it as it reads any file.
    constexpr std::string_view kStandardInput = "/dev/stdin";
    const std::string path = name == "-" ? std::string(kStandardInput) : name;
    std::optional<rg::DocumentError> error;
    if (!document.readFromURL(path, rg::RGDocument::kSystemReportType, error)) {
        // The reader's message names the file and why (the parser's own words).
        std::string why = error ? error->message : path + ": cannot be opened";
        if (name == "-" && why.starts_with(kStandardInput)) why.replace(0, kStandardInput.size(), "standard input");
        std::fprintf(stderr, "rigscan: cannot open: %s\n", rg::shownText(why).c_str());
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

// The outcome on standard error, one line: a failure carries the library's
// reason on the same line.
// The library's log lines during work, joined on one line, each shown
// without control characters and without the library's own verdict in front
// ("Upload failed: "), which the tool's line already gives.
template <typename Work>
std::string loggedDuring(Work work) {
    static constexpr std::string_view kVerdicts[] = {"Upload failed: ", "Upload not sent: "};
    std::mutex mutex;
    std::string reasons;
    rg::LogSink previous = rg::setLogSink([&](std::string_view message) {
        for (std::string_view verdict : kVerdicts)
            if (message.starts_with(verdict)) message.remove_prefix(verdict.size());
        std::lock_guard<std::mutex> lock(mutex);
        reasons += (reasons.empty() ? "" : "; ") + rg::shownText(message);
    });
    work();
    rg::setLogSink(std::move(previous));
    std::lock_guard<std::mutex> lock(mutex);
    return reasons;
}

// -preview: the request body on standard output, byte for byte, and what it
// holds on standard error; nothing is sent. Bytes that would drive a terminal
// (the compressed report, a control character of a serial) go to a file or a
// pipe only.
int previewUpload(rg::RGDocument& document, const std::string& url, bool compress) {
    std::optional<rg::UploadForm> form;
    const std::string reasons = loggedDuring([&] {
        if (document.canUploadToURL(url)) form = document.uploadFormUsingCompression(compress);
    });
    if (!form) {
        std::fprintf(stderr, "rigscan: the upload would fail%s%s\n", reasons.empty() ? "" : ": ", reasons.c_str());
        return 1;
    }
    // C0 controls but line ends and tabs, DEL, and C1 controls in UTF-8 (U+0080 to U+009F).
    const std::string& body = form->body;
    bool binary = false;
    for (std::size_t i = 0; i < body.size() && !binary; ++i) {
        const auto byte = static_cast<unsigned char>(body[i]);
        const auto next = i + 1 < body.size() ? static_cast<unsigned char>(body[i + 1]) : 0;
        binary = (byte < 0x20 && byte != '\n' && byte != '\r' && byte != '\t') || byte == 0x7F ||
                 (byte == 0xC2 && next >= 0x80 && next <= 0x9F);
    }
    if (binary && ::isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "rigscan: the upload holds bytes that a terminal would act on; send the preview to a file or "
                             "a pipe\n");
        return 1;
    }
    std::fprintf(stderr, "rigscan: nothing sent; POST %s, Content-Type: %s, %zu bytes\n", rg::shownText(url).c_str(),
                 form->contentType.c_str(), form->body.size());
    for (const rg::UploadFormPart& part : form->parts)
        std::fprintf(stderr, "rigscan: part \"%s\"%s%s%s%s: %zu bytes\n", part.name.c_str(),
                     part.filename.empty() ? "" : ", file ", part.filename.c_str(), part.contentType.empty() ? "" : ", ",
                     part.contentType.c_str(), part.size);
    return writeOut(form->body);
}

int uploadDocument(rg::RGDocument& document, const std::string& url, bool compress, bool preview) {
    gatherRecords(document, document.dataTypes());
    if (preview) return previewUpload(document, url, compress);
    bool sent = false;
    const std::string reasons = loggedDuring([&] { sent = document.uploadToURL(url, compress); });
    if (!sent) {
        std::fprintf(stderr, "rigscan: the upload failed%s%s\n", reasons.empty() ? "" : ": ", reasons.c_str());
        return 1;
    }
    if (!reasons.empty()) std::fprintf(stderr, "rigscan: %s\n", reasons.c_str());
    std::fprintf(stderr, "rigscan: the upload succeeded\n");
    return 0;
}

std::size_t shownWidth(std::string_view text) {
    // Code points: close enough for the scripts of display names.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The data types with the names people can type for them: a table for
// people, or JSON (English, by identifier) for scripts.
int printList(rg::RGDocument& document, bool json) {
    const rigscan::DataTypeNames names = rigscan::DataTypeNames::listed(document);
    if (json) {
        std::vector<const rigscan::DataTypeName*> sorted;
        for (const rigscan::DataTypeName& name : names.all()) sorted.push_back(&name);
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto* a, const auto* b) { return a->identifier < b->identifier; });
        rg::PlistValue list = rg::PlistValue::array();
        for (const rigscan::DataTypeName* name : sorted) {
            rg::PlistValue entry = rg::PlistValue::dictionary();
            entry.set("identifier", rg::PlistValue::string(name->identifier));
            entry.set("name", rg::PlistValue::string(name->shortName));
            entry.set("displayName", rg::PlistValue::string(name->englishName));
            entry.set("parent", rg::PlistValue::string(name->parent));
            entry.set("description", rg::PlistValue::string(name->englishDescription));
            list.append(entry);
        }
        rg::PlistValue root = rg::PlistValue::dictionary();
        root.set("schemaVersion", rg::PlistValue::integer(rigscan::kJsonSchemaVersion));
        root.set("dataTypes", list);
        return writeJson(root);
    }
    using Row = std::vector<std::string>;
    std::vector<Row> rows = {{"NAME", "IDENTIFIER", "DISPLAY NAME", "PARENT", "DESCRIPTION"}};
    for (const rigscan::DataTypeName& name : names.all()) {
        // An opened document names its own data types: shown without control characters.
        const rigscan::DataTypeName* parent = names.find(name.parent);
        std::string parentName = name.parent == rg::keys::kRootDataType ? "-"
                                 : parent                               ? parent->shortName
                                                                        : name.parent;
        rows.push_back({name.shortName, name.identifier, name.displayName, parentName, name.description});
        for (std::string& cell : rows.back()) cell = rg::shownText(cell);
    }
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const Row& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], shownWidth(row[i]));
    std::string out;
    for (const Row& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line.append(widths[i] - shownWidth(row[i]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return writeOut(out);
}

// Each data type named on the command line, as its identifier: any of the
// names that -list shows, in any case; named twice, it is shown once. The
// library's own runs name identifiers, taken literally.
std::optional<int> resolveDataTypes(rg::RGDocument& document, Options& options) {
    if (isHelperRun() || (options.dataTypes.empty() && !options.section)) return std::nullopt;
    std::vector<std::string> named = options.dataTypes;
    if (options.section) named.push_back(*options.section);
    const rigscan::DataTypeNames names = rigscan::DataTypeNames::catalogued(document, named);
    std::string error;
    std::vector<std::string> resolved;
    for (const std::string& typed : options.dataTypes) {
        std::optional<std::string> identifier = names.resolve(typed, error);
        if (!identifier) return dataTypeError(error);
        if (std::find(resolved.begin(), resolved.end(), *identifier) == resolved.end())
            resolved.push_back(std::move(*identifier));
    }
    options.dataTypes = std::move(resolved);
    if (options.section) {
        std::optional<std::string> identifier = names.resolve(*options.section, error);
        if (!identifier) return dataTypeError(error);
        options.section = std::move(identifier);
    }
    return std::nullopt;
}

int runMode(ToolDocument& document, const Options& options) {
    switch (options.mode) {
    case Mode::Xml: return printXml(document, options.dataTypes);
    case Mode::Json: return printJson(document, options.dataTypes);
    case Mode::List: return printList(document, options.listJson);
    case Mode::Schema: return writeJson(rigscan::recordsJsonSchema(document));
    case Mode::Micro: return printMicroReport(document, options.microXml);
    case Mode::Upload: return uploadDocument(document, options.uploadURL, options.compress, options.preview);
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
    if (rg::PlistValue timeout = record.get(rg::keys::kTimeout); timeout.isNumber())
        return "its report tool timed out after " + timeout.description() + " s";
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

// The name of one side of -diff, as its output shows it.
std::string diffSideName(const std::string& path) { return path == "-" ? "this machine now" : path; }

// -diff: each side a report document, or this machine now ("-", gathered
// once however often it is named). 0 when equal, 1 when different, 2 on
// error, as diff(1) has it.
int runDiff(const Options& options) {
    constexpr int kTrouble = 2;
    std::shared_ptr<ToolDocument> live;
    auto side = [&](const std::string& path) -> std::shared_ptr<ToolDocument> {
        if (path == "-" && live) return live;
        std::shared_ptr<ToolDocument> document = ToolDocument::make();
        if (!document) {
            std::fprintf(stderr, "rigscan: cannot create a document\n");
            return nullptr;
        }
        document->setDetailLevel(options.detailLevel);
        if (path == "-") return live = document;
        return openDocument(*document, path) ? document : nullptr;
    };
    // The files first: a file that cannot be read fails before any gathering.
    std::shared_ptr<ToolDocument> older = options.diffOld == "-" ? nullptr : side(options.diffOld);
    if (options.diffOld != "-" && !older) return kTrouble;
    std::shared_ptr<ToolDocument> newer = side(options.diffNew);
    if (!newer) return kTrouble;
    if (!older && !(older = side(options.diffOld))) return kTrouble;

    // Named data types: by the names of the newer side, the older one, or
    // the reporters here (a data type that neither report holds is no error).
    std::vector<std::string> only;
    std::shared_ptr<ToolDocument> packages;
    for (const std::string& typed : options.dataTypes) {
        std::string error, ignored;
        std::optional<std::string> identifier = rigscan::DataTypeNames::catalogued(*newer).resolve(typed, error);
        if (!identifier) identifier = rigscan::DataTypeNames::catalogued(*older).resolve(typed, ignored);
        if (!identifier && (packages || (packages = ToolDocument::make())))
            identifier = rigscan::DataTypeNames::catalogued(*packages).resolve(typed, ignored);
        if (!identifier) return dataTypeError(error);
        if (std::find(only.begin(), only.end(), *identifier) == only.end()) only.push_back(std::move(*identifier));
    }
    if (live) {
        std::vector<std::string> types = live->dataTypes();
        if (!only.empty())
            std::erase_if(types, [&](const std::string& t) { return std::find(only.begin(), only.end(), t) == only.end(); });
        // As for any report of this machine: each data type in a copy of this process.
        rg::gatherInForkedCopies(live);
        gatherRecords(*live, types);
        rg::stopForkedGathering();
        if (gatheringStatus(*live, types) != 0) return kTrouble;
    }
    const rg::diff::ReportDiff diff = rg::diff::compareDocuments(*older, *newer, only);
    const int outcome = diff.equal() ? 0 : 1;
    if (options.diffFormat == Mode::Text) {
        std::string text = rg::diff::diffAsText(diff, *newer);
        if (text.empty()) return outcome;
        text = "--- " + rg::shownText(diffSideName(options.diffOld)) + "\n+++ " +
               rg::shownText(diffSideName(options.diffNew)) + "\n\n" + text;
        return writeOut(text) == 0 ? outcome : kTrouble;
    }
    rg::PlistValue root = rg::diff::diffAsPlist(diff);
    root.set("old", rg::PlistValue::string(options.diffOld));
    root.set("new", rg::PlistValue::string(options.diffNew));
    if (options.diffFormat == Mode::Json) {
        root.set("schemaVersion", rg::PlistValue::integer(rigscan::kJsonSchemaVersion));
        return writeJson(root) == 0 ? outcome : kTrouble;
    }
    rg::PlistWriteResult xml = rg::writePlistXml(root, rg::XmlInvalidChars::Replace);
    if (!xml.ok) {
        std::fprintf(stderr, "rigscan: cannot write the comparison: %s\n", xml.error.c_str());
        return kTrouble;
    }
    return writeOut(xml.bytes) == 0 ? outcome : kTrouble;
}

int run(int argc, char** argv) {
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
    // A run that gathers the data types it names checks only their packages'
    // code; the others' waits for anything that asks for the whole table.
    if (!options.input && (options.mode == Mode::Xml || options.mode == Mode::Json) && !options.dataTypes.empty())
        rg::RGReporter::setDiscoveryFocus(options.dataTypes);
    if (options.mode == Mode::Diff) {
        try {
            return runDiff(options);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "rigscan: %s\n", e.what());
            return 2;
        }
    }
    // An exception, an allocation failure among them, ends in runToolMain.
    std::shared_ptr<ToolDocument> document = ToolDocument::make();
    if (!document) {
        std::fprintf(stderr, "rigscan: cannot create a document\n");
        return 1;
    }
    // The document and its records are never freed: the process ends right
    // after their last use, and freeing an opened report node by node costs
    // more than printing it. A static pointer keeps them reachable, so leak
    // checkers stay quiet.
    static auto* const kept = new std::shared_ptr<ToolDocument>();
    *kept = document;
    // Set first: opening a document only ever lowers it to the file's own level.
    document->setDetailLevel(options.detailLevel);
    if (options.input && !openDocument(*document, *options.input)) return 1;
    if (std::optional<int> status = resolveDataTypes(*document, options)) return *status;
    // Each data type is still gathered in a child of its own, bounded by
    // the timeout; a copy of this process, made before any thread starts,
    // saves that child the program's start.
    const bool gathers =
        !options.input && options.mode != Mode::List && options.mode != Mode::Schema && !isHelperRun();
    // One data type as XML or JSON is one copy: the server becomes it.
    const bool records = options.mode == Mode::Xml || options.mode == Mode::Json;
    const std::size_t copies = records && options.dataTypes.size() == 1 ? 1 : 0;
    if (gathers) rg::gatherInForkedCopies(document, copies);
    // Runs that gather the whole report, or the data types named: the micro
    // report and one section choose their own.
    if (gathers && copies == 0 && !options.section && options.mode != Mode::Micro && options.mode != Mode::Diff)
        gEarlyGathering = rg::SharedCopies::start(
            *document, options.dataTypes.empty() ? document->dataTypesUnordered() : options.dataTypes);
    int status = runMode(*document, options);
    finishEarlyGathering();
    if (gathers) rg::stopForkedGathering();
    // The library's own run prints what it gathered, failures included,
    // and exits 0: the library reads no output after another status.
    if (status == 0 && !options.input && options.mode != Mode::List && options.mode != Mode::Schema && !isHelperRun())
        status = gatheringStatus(*document, requestedDataTypes(*document, options));
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    rg::installFatalSignalHandlers();
    return rg::runToolMain(run, argc, argv);
}

// rigscan: the report tool. Users run it for the report of this machine;
// the library runs it as "rigscan -xml TYPE -detailLevel full" to gather one
// data type in a process of its own, and reads the XML it prints.
#include <RGSupport/CrashAnnotation.h>
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/WorkQueue.h>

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

enum class Mode { Text, Xml, List, Help, Version };

struct Options {
    Mode mode = Mode::Text;
    bool modeGiven = false;
    std::int32_t detailLevel = rg::keys::kDetailFull;
    std::vector<std::string> dataTypes;
};

constexpr const char* kUsage =
    "usage: rigscan [-xml] [-detailLevel LEVEL] [DATATYPE...]\n"
    "       rigscan -list [-detailLevel LEVEL]\n"
    "       rigscan -help | -version\n"
    "\n"
    "  -xml            print the records of the data types (all when none is named)\n"
    "                  as an XML property list\n"
    "  -detailLevel    mini, basic or full (or -1, 0, 1); full by default\n"
    "  -list           the data types: identifier, display name and parent, tab-separated\n"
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
    static const std::set<std::string_view> kOptions = {"-xml", "-list", "-help", "-version", "-detailLevel", "--"};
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
    if (!options.dataTypes.empty() && (options.mode == Mode::List || options.mode == Mode::Help ||
                                       options.mode == Mode::Version))
        return usageError("unexpected argument '" + options.dataTypes.front() + "'");
    return std::nullopt;
}

bool isHelperRun() {
    const char* helper = ::secure_getenv("RIGSCAN_HELPER");
    return helper && std::string_view(helper) == "1";
}

// The records of the data types, as the library reads them: for the
// library's own run the records as gathered (it filters them itself, with
// their own definitions, so a property that only a lower level shows
// survives); otherwise filtered to the document's level. One data type is
// gathered here; several run in parallel, each in a rigscan of its own.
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
    if (std::fwrite(xml.bytes.data(), 1, xml.bytes.size(), stdout) != xml.bytes.size() || std::fflush(stdout) != 0) {
        std::perror("rigscan: standard output");
        return 1;
    }
    return 0;
}

int printList(rg::RGDocument& document) {
    for (const std::string& dataType : document.dataTypes()) {
        std::string name = document.localizedStringForKey(dataType, dataType);
        std::string parent = document.parentOfDataType(dataType).value_or(std::string(rg::keys::kRootDataType));
        std::printf("%s\t%s\t%s\n", dataType.c_str(), name.c_str(), parent.c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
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
    case Mode::Text:
        std::printf("rigscan: the plain-text report is not available yet; use rigscan -xml [DATATYPE...] "
                    "or rigscan -list\n");
        return 0;
    case Mode::Xml:
    case Mode::List:
        break;
    }
    try {
        std::shared_ptr<rg::RGDocument> document = rg::RGDocument::create();
        if (!document) {
            std::fprintf(stderr, "rigscan: cannot create a document\n");
            return 1;
        }
        document->setDetailLevel(options.detailLevel);
        return options.mode == Mode::Xml ? printXml(*document, options.dataTypes) : printList(*document);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rigscan: %s\n", e.what());
        return 1;
    }
}

// Why a section is empty: a run that timed out, a reporter that crashed, one
// that needed root and one that found nothing, each stored in its record,
// kept by a saved document, and said once in every rendering of it; and a
// captured machine read as another user names what root would add.
#include "Corpora.h"
#include "ReporterRun.h"
#include "SmbiosDumps.h"

#include <RGSupport/PlistCodec.h>
#include <RGSupport/ReportKeys.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace keys = rg::keys;
using rg::PlistValue;

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Runs rigscan as a user without privileges: this one, or, for root, the
// nobody user through setpriv. Null when neither can be had.
std::optional<rgtest::CapturedRun> runUnprivileged(const std::vector<std::string>& arguments,
                                                   const rgtest::EnvChanges& env, const std::string& folder) {
    rgtest::ScopedEnv scoped;
    for (const auto& [name, value] : env) scoped.set(name, value);
    const std::string tool = std::string(RG_BIN_DIR) + "/rigscan";
    if (::geteuid() != 0) return rgtest::runCapturing(tool, arguments, folder);
    if (::access(kSetpriv, X_OK) != 0) return std::nullopt;
    std::vector<std::string> wrapped = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", tool};
    wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
    return rgtest::runCapturing(kSetpriv, wrapped, folder);
}

// The section of a plain-text report that begins with heading, up to the next
// heading at the left margin.
std::string sectionOf(const std::string& report, const std::string& heading) {
    const std::size_t start = report.find("\n" + heading + ":\n");
    if (start == std::string::npos) return {};
    std::size_t end = start + 1;
    while ((end = report.find('\n', end + 1)) != std::string::npos && end + 1 < report.size())
        if (report[end + 1] != ' ' && report[end + 1] != '\n') break;
    return report.substr(start + 1, end == std::string::npos ? end : end - start);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

PlistValue recordOf(const PlistValue& records, std::string_view dataType) {
    for (const PlistValue& record : records.elements())
        if (record.get(keys::kDataType).isString() && record.get(keys::kDataType).stringValue() == dataType)
            return record;
    return {};
}

// -json's records as property lists, through Python's own JSON reader: the
// three keys of a reason, per record, as stored.
PlistValue recordsOfJson(const std::string& json) {
    static const char* const kScript =
        "import json, plistlib, sys\n"
        "keys = ('_dataType', '_RGEmptyReason', '_RGTimeout', '_RGNeedsRoot')\n"
        "records = [{k: r[k] for k in keys if k in r} for r in json.load(sys.stdin)['records']]\n"
        "sys.stdout.buffer.write(plistlib.dumps(records))\n";
    const rgtest::CommandResult result = rgtest::runCommand({"python3", "-c", kScript}, json);
    EXPECT_EQ(result.status, 0) << json;
    return rgtest::reportRecords(result.out);
}

PlistValue strings(std::initializer_list<std::string_view> texts) {
    PlistValue list = PlistValue::array();
    for (std::string_view text : texts) list.append(PlistValue::string(text));
    return list;
}

}  // namespace

TEST(SectionReasons, EachEmptySectionSaysWhyOnceInEveryRendering) {
    rgtest::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);  // the other user saves the document here
    const std::string document = dir.path() + "/reasons.rgx";
    const rgtest::EnvChanges base = {{"RIGSCAN_REPORTER_PATH", rgtest::fixtureFolder("reasons")},
                                     {"RIGSCAN_TOOL", std::nullopt},
                                     {"RIGSCAN_HELPER", std::nullopt},
                                     {"RIGSCAN_SYSROOT", std::nullopt},
                                     {"LANGUAGE", std::nullopt},
                                     {"LC_ALL", "C"}};
    rgtest::EnvChanges gathering = base;
    gathering.emplace_back("RIGSCAN_TOOL_TIMEOUT", "0.5");
    const std::optional<rgtest::CapturedRun> saved = runUnprivileged({"-save", document}, gathering, dir.path());
    if (!saved) GTEST_SKIP() << "needs setpriv to run as another user";
    ASSERT_EQ(saved->status, 0) << saved->err;

    struct Case {
        const char* dataType;
        PlistValue reason;  // "_RGEmptyReason", or null
        PlistValue needsRoot;
        std::string english, german;  // the reason line, after the display name
        bool empty;
    };
    const Case cases[] = {
        {"RGReasonHangDataType", PlistValue::string("timedOut"), {}, ": timed out after 0.5 s.",
         ": Zeitüberschreitung nach 0,5 s.", true},
        {"RGReasonCrashDataType", PlistValue::string("crashed"), {}, " could not be read: its reporter crashed.",
         " konnte nicht gelesen werden: der Reporter ist abgestürzt.", true},
        {"RGReasonNeedsRootDataType", PlistValue::string("needsRoot"), strings({"SMART status", "volume labels"}),
         ": needs root for: SMART status, volume labels.", ": benötigt Root-Rechte für: SMART-Status, Volume-Namen.",
         true},
        {"RGReasonNothingDataType", PlistValue::string("notPresent"), {}, ": not present on this machine.",
         ": auf diesem Rechner nicht vorhanden.", true},
        {"RGReasonPartRootDataType", {}, strings({"volume labels"}), ": needs root for: volume labels.",
         ": benötigt Root-Rechte für: Volume-Namen.", false},
    };

    // The records as saved, and as -json and -xml give them from the document.
    const rgtest::CapturedRun json = rgtest::runReportTool({"-open", document, "-json"}, base);
    ASSERT_EQ(json.status, 0) << json.err;
    const rgtest::CapturedRun xml = rgtest::runReportTool({"-open", document, "-xml"}, base);
    ASSERT_EQ(xml.status, 0) << xml.err;
    const struct {
        const char* name;
        PlistValue records;
    } stores[] = {
        {"document", rgtest::reportRecords(rgtest::readWholeFile(document))},
        {"json", recordsOfJson(json.out)},
        {"xml", rgtest::reportRecords(xml.out)},
    };

    rgtest::EnvChanges german = base;
    german.insert(german.end(), {{"LANGUAGE", "de"}, {"LC_ALL", "de_DE.UTF-8"}});
    const rgtest::CapturedRun text = rgtest::runReportTool({"-open", document}, base);
    const rgtest::CapturedRun deutsch = rgtest::runReportTool({"-open", document}, german);
    const std::string rtfFile = dir.path() + "/reasons.rtf";
    ASSERT_EQ(rgtest::runReportTool({"-open", document, "-rtf", rtfFile}, base).status, 0);
    const std::string rtf = rgtest::readWholeFile(rtfFile);
    // The printed report, read back as text where poppler's tools are here.
    std::optional<std::string> pdf;
    if (rgtest::programExists("pdftotext")) {
        const std::string pdfFile = dir.path() + "/reasons.pdf";
        ASSERT_EQ(rgtest::runReportTool({"-open", document, "-pdf", pdfFile}, base).status, 0);
        pdf = rgtest::runCommand({"pdftotext", "-enc", "UTF-8", pdfFile, "-"}).out;
    } else if (rgtest::underCI()) {
        FAIL() << "peer program missing under CI: pdftotext";
    }
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_EQ(deutsch.status, 0) << deutsch.err;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataType);
        const std::string name = c.dataType;
        for (const auto& store : stores) {
            SCOPED_TRACE(store.name);
            const PlistValue record = recordOf(store.records, c.dataType);
            ASSERT_TRUE(record.isDictionary());
            EXPECT_EQ(record.get(keys::kEmptyReason), c.reason);
            EXPECT_EQ(record.get(keys::kNeedsRoot), c.needsRoot);
            if (std::string_view(c.dataType) == "RGReasonHangDataType") {
                EXPECT_EQ(record.get(keys::kTimeout).realValue(), 0.5);
            } else {
                EXPECT_FALSE(record.contains(keys::kTimeout));
            }
        }
        // One reason line: under the heading of an empty section, alone; above
        // the items of one that has them.
        for (const auto& [report, line] : {std::pair{&text.out, c.english}, std::pair{&deutsch.out, c.german}}) {
            const std::string section = sectionOf(*report, name);
            const std::string expected = name + ":\n\n    " + name + line + "\n\n";
            if (c.empty)
                EXPECT_EQ(section, expected) << *report;
            else
                EXPECT_TRUE(section.starts_with(expected) && section.size() > expected.size()) << *report;
            EXPECT_EQ(occurrences(*report, name + line), 1u);
        }
        EXPECT_EQ(occurrences(rtf, name + c.english), 1u) << rtf;
        if (pdf) {
            EXPECT_EQ(occurrences(*pdf, name + c.english), 1u) << *pdf;
        }
    }
    EXPECT_EQ(occurrences(text.out, "could not be read"), 1u) << text.out;

    // The JSON Schema of -json knows the three keys: these records pass, and a code it does not list fails.
    if (rgtest::runCommand({"python3", "-c", "import jsonschema"}).status != 0) {
        if (rgtest::underCI()) FAIL() << "python3-jsonschema missing under CI";
        return;
    }
    const rgtest::CapturedRun schema = rgtest::runReportTool({"-json", "-schema"}, base);
    ASSERT_EQ(schema.status, 0) << schema.err;
    rgtest::writeWholeFile(dir.path() + "/schema.json", schema.out);
    rgtest::writeWholeFile(dir.path() + "/reasons.json", json.out);
    std::string unknown = json.out;
    unknown.replace(unknown.find("\"notPresent\""), 12, "\"notThere\"");
    rgtest::writeWholeFile(dir.path() + "/unknown.json", unknown);
    const rgtest::CommandResult verdicts =
        rgtest::runCommand({"python3", std::string(RG_SOURCE_DIR) + "/tests/fixtures/schema/validate.py",
                            dir.path() + "/schema.json", dir.path() + "/reasons.json", dir.path() + "/unknown.json"});
    EXPECT_EQ(verdicts.out.substr(0, verdicts.out.find('\n')), "valid");
    EXPECT_NE(verdicts.out.find("\ninvalid: /records/3/_RGEmptyReason: 'notThere' is not one of"), std::string::npos)
        << verdicts.out;
}

// A captured laptop whose firmware tables and serials only root may read:
// read as another user, the hardware and memory sections name what root
// would add, once each; read as root, the same tree gives those facts and
// no such line.
TEST(SectionReasons, AnotherUserIsToldWhatRootWouldAdd) {
    RG_REQUIRE_CORPUS("smbios/u-root-smbios/Lenovo-ThinkPad-T480.bin");
    rgtest::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string root = dir.path() + "/machine";
    rgtest::placeDump(fs::path(RG_CORPORA_DIR) / "smbios/u-root-smbios/Lenovo-ThinkPad-T480.bin", root);
    fs::create_directories(root + "/sys/class/dmi/id");
    fs::create_directories(root + "/proc");
    rgtest::writeWholeFile(root + "/proc/meminfo", "MemTotal:       24678064 kB\n");
    const std::pair<const char*, const char*> ids[] = {
        {"sys_vendor", "LENOVO\n"}, {"product_name", "20L8S02D00\n"}, {"product_version", "ThinkPad T480s\n"},
        {"product_serial", "PC0ABCDE\n"}, {"product_uuid", "00000000-0000-0000-0000-000000000000\n"}};
    for (const auto& [file, value] : ids) rgtest::writeWholeFile(root + "/sys/class/dmi/id/" + file, value);
    // Readable by root alone, as the kernel has them (mode 0: also for a tester who owns the files).
    for (const char* file : {"/sys/firmware/dmi/tables/DMI", "/sys/firmware/dmi/tables/smbios_entry_point",
                             "/sys/class/dmi/id/product_serial", "/sys/class/dmi/id/product_uuid"})
        ASSERT_EQ(::chmod((root + file).c_str(), 0), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_directory()) ::chmod(entry.path().c_str(), 0755);

    const rgtest::EnvChanges env = {{"RIGSCAN_REPORTER_PATH", rgtest::builtReportersFolder()},
                                    {"RIGSCAN_SYSROOT", root},
                                    {"RIGSCAN_TOOL", std::nullopt},
                                    {"RIGSCAN_HELPER", std::nullopt},
                                    {"LANGUAGE", std::nullopt},
                                    {"LC_ALL", "C"}};
    const std::string hardwareLine = "    Hardware: needs root for: serial number, hardware UUID.\n\n";
    const std::string memoryLine = "    Memory: needs root for: memory modules.\n\n";
    const std::optional<rgtest::CapturedRun> theirs =
        runUnprivileged({"hardware", "memory"}, env, dir.path());
    if (!theirs) GTEST_SKIP() << "needs setpriv to run as another user";
    ASSERT_EQ(theirs->status, 0) << theirs->err;
    EXPECT_TRUE(sectionOf(theirs->out, "Hardware").starts_with("Hardware:\n\n" + hardwareLine)) << theirs->out;
    EXPECT_TRUE(sectionOf(theirs->out, "Memory").starts_with("Memory:\n\n" + memoryLine)) << theirs->out;
    EXPECT_EQ(occurrences(theirs->out, "needs root"), 2u) << theirs->out;
    EXPECT_EQ(theirs->out.find("PC0ABCDE"), std::string::npos);

    const std::optional<rgtest::CapturedRun> json = runUnprivileged({"-json", "memory"}, env, dir.path());
    ASSERT_TRUE(json && json->status == 0);
    EXPECT_EQ(recordOf(recordsOfJson(json->out), "RGMemoryDataType").get(keys::kNeedsRoot), strings({"memory modules"}));

    if (::geteuid() != 0) return;
    const rgtest::CapturedRun mine = rgtest::runReportTool({"hardware", "memory"}, env);
    ASSERT_EQ(mine.status, 0) << mine.err;
    EXPECT_EQ(mine.out.find("needs root"), std::string::npos) << mine.out;
    EXPECT_NE(sectionOf(mine.out, "Memory").find("DIMM"), std::string::npos) << mine.out;
}

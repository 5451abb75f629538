// Values that are not valid UTF-8 (a host name with a Latin-1 byte, an
// interface named by bytes 0xFF 0xFE) gathered by the built reporters: one
// data type in the tool itself, several through child tools, and every
// output keeps the record, with "?" for each bad byte, and nothing on
// standard error.
#include <RGSupport/PlistCodec.h>
#include <RGSupport/ReportKeys.h>

#include "FixturePackages.h"
#include "PeerTools.h"
#include "ReporterRun.h"
#include "TtarTree.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
namespace keys = rg::keys;
using rg::PlistValue;
using Lines = std::vector<std::string>;

namespace {

const std::string kSoftware = "RGSoftwareDataType";
const std::string kNetwork = "RGNetworkDataType";
const std::string kStrayLink = "\xff\xfe";

// The captured software tree with the host name "caf\xe9-host", and one
// network link named by two stray bytes, read from /sys/class/net (made
// here: git keeps such file names badly).
void makeStrayTree(const std::string& root) {
    rgtest::copyWritableTree(std::string(RG_SOURCE_DIR) + "/tests/fixtures/sysroot/software", root);
    rgtest::writeWholeFile(root + "/proc/sys/kernel/hostname", "caf\xe9-host\n");
    const std::string link = root + "/sys/class/net/" + kStrayLink;
    fs::create_directories(link);
    for (const auto& [file, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"ifindex", "7"}, {"type", "1"}, {"address", "02:00:00:00:00:01"},
             {"mtu", "1500"}, {"operstate", "up"}, {"flags", "0x1003"}})
        rgtest::writeWholeFile(link + "/" + file, std::string(value) + "\n");
}

PlistValue recordOf(const PlistValue& records, const std::string& dataType) {
    for (const PlistValue& record : records.elements())
        if (record.get(keys::kDataType).stringValue() == dataType) return record;
    return {};
}

std::string firstItemValue(const PlistValue& record, std::string_view key) {
    PlistValue items = record.get(keys::kItems);
    return items.isArray() && items.size() > 0 ? std::string(items.at(0).get(key).stringValue()) : "(no item)";
}

// The values as every path cleans them.
void expectCleanedRecords(const PlistValue& records, const Lines& dataTypes) {
    ASSERT_TRUE(records.isArray());
    for (const std::string& dataType : dataTypes) {
        SCOPED_TRACE(dataType);
        PlistValue record = recordOf(records, dataType);
        ASSERT_TRUE(record.isDictionary());
        const char* key = dataType == kSoftware ? "local_host_name" : "interface";
        EXPECT_EQ(firstItemValue(record, key), dataType == kSoftware ? "caf?-host" : "??");
    }
}

PlistValue parsedFile(const std::string& path) {
    return rg::parsePlist(rgtest::readWholeFile(path), rg::kPlistFormsDocument).value;
}

}  // namespace

TEST(StrayBytes, EveryOutputKeepsTheRecordWithQuestionMarks) {
    rgtest::TempDir dir;
    const std::string root = dir.path() + "/root";
    makeStrayTree(root);
    const std::string saved = dir.path() + "/report.rgx", exported = dir.path() + "/report.txt";
    // One data type is gathered in the tool itself, two through a child tool each.
    const Lines sets[] = {{kSoftware}, {kNetwork}, {kSoftware, kNetwork}};
    struct Output {
        const char* what;
        Lines arguments;  // the data types follow
        std::function<void(const rgtest::CapturedRun&, const Lines&)> check;
    } outputs[] = {
        {"-xml", {"-xml"},
         [](const rgtest::CapturedRun& run, const Lines& types) {
             expectCleanedRecords(rgtest::reportRecords(run.out), types);
         }},
        {"-save", {"-save", saved},
         [&](const rgtest::CapturedRun&, const Lines& types) { expectCleanedRecords(parsedFile(saved), types); }},
        {"-json", {"-json"},
         [](const rgtest::CapturedRun& run, const Lines& types) {
             for (const std::string& type : types) {
                 const char* expected =
                     type == kSoftware ? "\"local_host_name\": \"caf?-host\"" : "\"interface\": \"??\"";
                 EXPECT_NE(run.out.find(expected), std::string::npos) << expected << " not in\n" << run.out;
             }
         }},
        {"plain text", {},
         [](const rgtest::CapturedRun& run, const Lines& types) {
             for (const std::string& type : types) {
                 const char* expected = type == kSoftware ? ": caf?-host\n" : "Interface: ??\n";
                 EXPECT_NE(run.out.find(expected), std::string::npos) << expected << " not in\n" << run.out;
             }
         }},
    };
    rgtest::ScopedEnv env({{"RIGSCAN_SYSROOT", root}, {"RIGSCAN_TOOL", std::nullopt}, {"RIGSCAN_HELPER", std::nullopt},
                           {"LC_ALL", "C"}});
    for (const Output& output : outputs) {
        for (const Lines& types : sets) {
            SCOPED_TRACE(std::string(output.what) + " of " + std::to_string(types.size()) + " data type(s), " +
                         types.front());
            Lines arguments = output.arguments;
            arguments.insert(arguments.end(), types.begin(), types.end());
            rgtest::CapturedRun run = rgtest::runReportTool(arguments);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "");
            output.check(run, types);
        }
    }

    // One section exported, the record opened back from the saved document.
    for (const std::string& type : {kSoftware, kNetwork}) {
        SCOPED_TRACE(type);
        rgtest::CapturedRun run = rgtest::runReportTool({"-txt", exported, "-section", type});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        const std::string expected = type == kSoftware ? "caf?-host" : "Interface: ??";
        EXPECT_NE(rgtest::readWholeFile(exported).find(expected), std::string::npos);
    }
    rgtest::CapturedRun opened = rgtest::runReportTool({"-open", saved, "-xml"});
    EXPECT_EQ(opened.status, 0) << opened.err;
    expectCleanedRecords(rgtest::reportRecords(opened.out), {kSoftware, kNetwork});
}

// The same from the kernel itself: a link of that name in a private network
// namespace, where this machine lets an unprivileged user make one (a dummy
// link, or the namespace's own loopback renamed where that module is missing).
TEST(StrayBytes, AnInterfaceOfAPrivateNetworkNamespace) {
    if (!rgtest::programExists("unshare") || !rgtest::programExists("ip"))
        GTEST_SKIP() << "unshare or ip is missing";
    const std::string script =
        "unshare -rn true 2>/dev/null || exit 77\n"
        "exec unshare -rn sh -c 'name=$(printf \"\\377\\376\"); "
        "ip link add \"$name\" type dummy 2>/dev/null || ip link set lo name \"$name\" 2>/dev/null || exit 77; "
        "ip link set dev \"$name\" up; "
        "exec \"$0\" -xml " + kNetwork + "' \"$1\"\n";
    rgtest::TempDir dir;
    rgtest::ScopedEnv env({{"RIGSCAN_REPORTER_PATH", rgtest::builtReportersFolder()},
                           {"RIGSCAN_SYSROOT", std::nullopt},
                           {"RIGSCAN_TOOL", std::nullopt},
                           {"RIGSCAN_HELPER", std::nullopt}});
    rgtest::CapturedRun run =
        rgtest::runCapturing("/bin/sh", {"-c", script, "sh", std::string(RG_BIN_DIR) + "/rigscan"}, dir.path());
    if (run.status == 77) GTEST_SKIP() << "no private network namespace with a renamed link here";
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    PlistValue records = rgtest::reportRecords(run.out);
    ASSERT_EQ(records.size(), 1u) << run.out;
    Lines interfaces;
    for (const PlistValue& item : records.at(0).get(keys::kItems).elements())
        interfaces.emplace_back(item.get("interface").stringValue());
    EXPECT_NE(std::find(interfaces.begin(), interfaces.end(), "??"), interfaces.end()) << run.out;
}

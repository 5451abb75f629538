// rpm's SQLite package database: a fixture that rpm built (two packages, one
// with an epoch, trimmed to the table of headers) beside a dpkg database; a
// database built in the test by rpmbuild and rpm against what rpm lists of
// it; databases in the other forms; header blobs made by hand that lie
// about their sizes.
#include "FixturePackages.h"
#include "PackageItems.h"
#include "PeerTools.h"
#include "ReporterRun.h"

#include <RGSupport/InstalledPackages.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using rgtest::installDate;
using rgtest::itemText;
using rgtest::runReportTool;

// The fixture doubles as a whole system root: it is passed as RIGSCAN_SYSROOT, and the paths under
// it mirror those of a real system, such as var/lib/rpm.
const std::string kFixture = std::string(RG_SOURCE_DIR) + "/tests/fixtures/sysroot/rpm";

// Collects bare file names, one level deep. A set is used because directory_iterator gives no
// fixed order, so two snapshots of an unchanged folder compare equal. A missing folder throws and
// fails the test.
std::set<std::string> filesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

TEST(RpmDatabase, PackagesBesideDpkgs) {
    const fs::path database = fs::path(kFixture) / "var/lib/rpm";
    // Taken before the tool runs, since a reader can leave SQLite's side files behind even when it
    // changes no data. The second snapshot must match this one.
    const std::set<std::string> before = filesIn(database);
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGPackagesDataType"}, {{"RIGSCAN_SYSROOT", kFixture}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
    const rg::PlistValue items = rgtest::reportItems(run.out);
    // The rows stand in name order, so dpkg's entry falls between the two from rpm, which shows
    // that both databases end up in one list. An epoch is joined to the version with a colon: 2
    // and 0.9-1.fc40 give "2:0.9-1.fc40". A package without one has no prefix.
    const rgtest::PackageRow expected[] = {
        {"libsample", "2:0.9-1.fc40", "x86_64", "123456", "-", 1798773969},
        {"rpm", "4.18.0+dfsg-1+deb12u1", "amd64", "446464", "-", -1},  // dpkg's
        {"sample-tool", "1.2.3-4.el9", "noarch", "3000", "-", 1798773969},
    };
    rgtest::expectPackageRows(items, expected, run.out);
    // Read without a lock or a shared-memory file beside the database.
    EXPECT_EQ(filesIn(database), before);
}

// A database that rpm itself writes (with its indexes and a write-ahead
// log), listed as rpm lists it.
TEST(RpmDatabase, AsRpmListsIt) {
    RG_REQUIRE_PEER("rpm");
    RG_REQUIRE_PEER("rpmbuild");
    rgtest::TempDir folder;
    const fs::path top = fs::path(folder.path()) / "build", root = fs::path(folder.path()) / "root";
    // This is the other place where an rpm database may lie. The fixture uses var/lib/rpm, so the
    // two tests cover both folders.
    const fs::path database = root / "usr/lib/sysimage/rpm";
    fs::create_directories(top / "recipes");
    fs::create_directories(database);
    struct Recipe {
        const char *name, *epoch, *version, *release, *arch, *bytes;
    };
    // An empty epoch means that the recipe gets no Epoch line at all, which differs from an epoch
    // of 0. The second recipe has an epoch and a tilde in its version, and the file sizes of 2048
    // and 1 bytes keep the two packages apart.
    for (const Recipe& recipe : {Recipe{"tool-a", "", "3.1", "2", "noarch", "2048"},
                                 Recipe{"tool-b", "7", "0.1~beta", "1", "noarch", "1"}}) {
        const fs::path file = top / "recipes" / (std::string(recipe.name) + ".txt");
        std::ostringstream text;
        // Each package installs a single file of a known length, so its size is fixed by the
        // recipe. The conditional needs its parentheses because << binds tighter than ?:.
        text << "Name: " << recipe.name << "\n" << (*recipe.epoch ? std::string("Epoch: ") + recipe.epoch + "\n" : "")
             << "Version: " << recipe.version << "\nRelease: " << recipe.release << "\nSummary: s\nLicense: MIT\nBuildArch: "
             << recipe.arch << "\n%description\ns\n%install\nmkdir -p %{buildroot}/opt/" << recipe.name
             << "\nhead -c " << recipe.bytes << " /dev/zero > %{buildroot}/opt/" << recipe.name << "/data\n%files\n/opt/"
             << recipe.name << "/data\n";
        rgtest::writeWholeFile(file, text.str());
        // _topdir keeps the whole build tree inside the temporary folder, away from the user's own
        // rpmbuild folder.
        ASSERT_EQ(rgtest::runCommand({"rpmbuild", "--quiet", "--define", "_topdir " + top.string(), "--define",
                                      "_build_id_links none", "-bb", file.string()})
                      .status,
                  0);
    }
    // rpmbuild sorts its results into a subfolder per architecture, here noarch, so the search has
    // to be recursive.
    for (const fs::directory_entry& rpm : fs::recursive_directory_iterator(top / "RPMS"))
        if (rpm.path().extension() == ".rpm") {
            // Only the database under the temporary root is written: --justdb leaves the file
            // system alone and --noscripts runs nothing. --nodeps is needed because this new
            // database holds no packages that could meet a dependency.
            ASSERT_EQ(rgtest::runCommand({"rpm", "--dbpath", database.string(), "-i", "--nodeps", "--justdb",
                                          "--noscripts", rpm.path().string()})
                          .status,
                      0);
        }
    // The format must give the same text as the lines put together from the report below. The
    // epoch and its colon appear only when the package has an epoch: tool-a starts "tool-a 3.1-2
    // noarch 2048" and tool-b "tool-b 7:0.1~beta-1 noarch 1", each followed by its install time.
    const rgtest::CommandResult query = rgtest::runCommand(
        {"rpm", "--dbpath", database.string(), "-qa", "--qf",
         "%{NAME} %|EPOCH?{%{EPOCH}:}:{}|%{VERSION}-%{RELEASE} %{ARCH} %{LONGSIZE} %{INSTALLTIME}\\n"});
    ASSERT_EQ(query.status, 0);
    std::set<std::string> expected;
    std::istringstream lines(query.out);
    for (std::string line; std::getline(lines, line);) expected.insert(line);
    // Without this check an empty query and an empty report would compare equal and the test would
    // pass with nothing tested.
    ASSERT_EQ(expected.size(), 2u) << query.out;

    const rgtest::CapturedRun run = runReportTool({"-xml", "RGPackagesDataType"}, {{"RIGSCAN_SYSROOT", root.string()}});
    ASSERT_EQ(run.status, 0) << run.err;
    // Both sides are sets, so the order in which rpm and the tool list the packages does not
    // matter.
    std::set<std::string> listed;
    const rg::PlistValue items = rgtest::reportItems(run.out);
    for (const rg::PlistValue& item : items.elements())
        listed.insert(itemText(item, "_name") + " " + itemText(item, "package_version") + " " +
                      itemText(item, "package_architecture") + " " + itemText(item, "package_size") + " " +
                      std::to_string(installDate(item)));
    EXPECT_EQ(listed, expected);
}

// Berkeley DB and ndb databases are named, not passed over in silence.
TEST(RpmDatabase, OtherFormsAreLogged) {
    // Both files hold the same plain text, so the message cannot depend on real content of either
    // form. Each pass gets a fresh root, which keeps one file from being noticed in place of the
    // other.
    for (const char* file : {"var/lib/rpm/Packages", "usr/lib/sysimage/rpm/Packages.db"}) {
        rgtest::TempDir root;
        const fs::path path = fs::path(root.path()) / file;
        fs::create_directories(path.parent_path());
        rgtest::writeWholeFile(path, "not sqlite");
        const rgtest::CapturedRun run = runReportTool({"-xml", "RGPackagesDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
        ASSERT_EQ(run.status, 0) << run.err;
        // An unread database still gives a valid report with no packages and a status of 0; only
        // the log tells the user why the list is empty.
        EXPECT_EQ(rgtest::reportItems(run.out).size(), 0u);
        EXPECT_NE(run.err.find("is in a form that is not read here"), std::string::npos) << run.err;
    }
    // Not a database at all: logged, the report goes on.
    rgtest::TempDir root;
    // This name is the one of the SQLite form, so the file gets past the check on forms above and
    // fails on its content instead: 4096 letters do not start with SQLite's signature.
    const fs::path path = fs::path(root.path()) / "var/lib/rpm/rpmdb.sqlite";
    fs::create_directories(path.parent_path());
    rgtest::writeWholeFile(path, std::string(4096, 'x'));
    const rgtest::CapturedRun run = runReportTool({"-xml", "RGPackagesDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("The rpm database"), std::string::npos) << run.err;
}

// A header made by hand: entries (tag, type, offset, count) over a data store.
struct HeaderEntry {
    // Four 32-bit words, 16 bytes per entry, written in this order. The offset counts from the
    // start of the data store, not from the start of the blob.
    std::uint32_t tag, type, offset, count;
};

// Lays out the entry count, the data length, the entries and then the store. The length is a
// parameter of its own so that it can differ from data.size(), while the count is always true; a
// false count has to be written by hand. Five entries and 24 bytes of data give 8 + 80 + 24 = 112
// bytes.
std::string header(const std::vector<HeaderEntry>& entries, const std::string& data, std::uint32_t dataLength) {
    std::string out;
    const auto put = [&out](std::uint32_t value) {
        // Numbers are big-endian, highest byte first: 24 becomes 00 00 00 18.
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
    };
    put(static_cast<std::uint32_t>(entries.size()));
    put(dataLength);
    for (const HeaderEntry& e : entries) {
        put(e.tag);
        put(e.type);
        put(e.offset);
        put(e.count);
    }
    return out + data;
}

TEST(RpmDatabase, HeadersThatLie) {
    // name "pkg" at 0, version "1" at 4, release "2" at 6, epoch 3 at 8, size 5 at 12, long size at 16.
    const std::string data = std::string("pkg\0" "1\0" "2\0", 8) + std::string("\0\0\0\3" "\0\0\0\5", 8) +
                             std::string("\0\0\0\1\0\0\0\0", 8);
    // The sound header from which the broken ones are copied. The store's string literals are
    // split after each \0 because "\01" would be read as one octal escape, and their lengths are
    // given because a plain conversion would stop at the first zero byte.
    const std::vector<HeaderEntry> good = {{1000, 6, 0, 1}, {1001, 6, 4, 1}, {1002, 6, 6, 1}, {1003, 4, 8, 1}, {1009, 4, 12, 1}};
    const std::optional<rg::InstalledPackage> parsed = rg::parseRpmHeader(header(good, data, 24));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name, "pkg");
    EXPECT_EQ(parsed->version, "3:1-2");
    EXPECT_EQ(parsed->sizeBytes, 5u);
    std::vector<HeaderEntry> withLong = good;
    // The eight bytes at 16 are 00 00 00 01 00 00 00 00, which is 2 to the power 32, more than a
    // 32-bit size can hold. The header now carries both sizes, and the long one must win over the
    // 5.
    withLong.push_back({5009, 5, 16, 1});
    EXPECT_EQ(rg::parseRpmHeader(header(withLong, data, 24))->sizeBytes, std::uint64_t{1} << 32);

    // The version is compared only when a package is expected, so the refused cases leave it
    // empty.
    struct Case {
        const char* what;
        std::string blob;
        bool isPackage;
        const char* version;
    };
    std::vector<HeaderEntry> versionOutside = good, epochCut = good, misaligned = good, nameOpen = good;
    versionOutside[1].offset = 1u << 30;
    // Four bytes from 22 would end at 26, past the 24 in the store. A bad epoch costs only the
    // epoch: the package stays, with version "1-2".
    epochCut[3].offset = 22;
    // Bytes 9 to 12 lie inside the store, but 9 is not a multiple of four, so the epoch is dropped
    // for its alignment alone.
    misaligned[3].offset = 9;
    nameOpen[0].offset = 23;  // the last byte: no end to the string
    // As long as the real store, so that every offset is in range and only the missing zero bytes
    // can cause the refusal.
    const std::string noNul(24, 'x');
    // A length larger than the blob is not refused in itself: the last case claims 24 bytes, has
    // 8, and still yields name, version and release. A claim of 0x7fffffff is refused. The cut
    // index keeps three of its five entries, 56 bytes in all.
    const Case cases[] = {
        {"empty", "", false, ""},
        {"index past the header", header(good, data, 24).substr(0, 8 + 16 * 3), false, ""},
        {"entry count far too large", std::string("\xff\xff\xff\xff\0\0\0\x18", 8) + data, false, ""},
        {"data length far too large", header(good, data, 0x7fffffff), false, ""},
        {"version offset outside the store", header(versionOutside, data, 24), false, ""},
        {"epoch running past the store", header(epochCut, data, 24), true, "1-2"},
        {"epoch not aligned", header(misaligned, data, 24), true, "1-2"},
        {"strings without an end", header(good, noNul, 24), false, ""},
        {"a name at the store's last byte", header(nameOpen, data, 24), false, ""},
        {"store cut after the strings", header(good, data.substr(0, 8), 24), true, "1-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<rg::InstalledPackage> package = rg::parseRpmHeader(c.blob);
        // Has to be an ASSERT: it ends the test on a mismatch.
        ASSERT_EQ(package.has_value(), c.isPackage);
        if (package) {
            EXPECT_EQ(package->version, c.version);
        }
    }
}

}  // namespace

// The document base: safe writes (whole content or nothing, the old file's
// mode kept, errors for a missing folder), revert through readFromURL, and
// window controllers.
#include <RGSupport/DocumentBase.h>
#include <RGSupport/OutputFile.h>

#include "FixturePackages.h"
#include "PeerTools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;
using rg::DocumentError;

namespace {

// A document whose content and reading a test decides.
class TestDocument : public rg::DocumentBase {
public:
    // Left empty together with contentError, this makes the write fail with the message "no
    // content for type ..." and code 0.
    std::optional<std::string> content;
    std::optional<DocumentError> contentError;
    std::vector<std::pair<std::string, std::string>> reads;  // url, type
    bool readResult = true;

    // The error is assigned on every call, so an empty contentError also clears whatever the
    // caller passed in.
    std::optional<std::string> dataOfType(std::string_view, std::optional<DocumentError>& error) override {
        error = contentError;
        return content;
    }
    // Set: the content is written in two pieces, and the second one fails.
    std::optional<std::string> failingPiece;
    // With failingPiece empty the base class chooses the writer. Otherwise the returned lambda
    // holds `this` and reads failingPiece only when it runs, so the document must outlive the
    // writer.
    ContentWriter contentWriterOfType(std::string_view type, std::optional<DocumentError>& error) override {
        if (!failingPiece) return DocumentBase::contentWriterOfType(type, error);
        return [this](rg::OutputFile& file, rg::OutputFileError& failure) {
            // If this first write fails, its own failure is passed on. A test that sees "the
            // second piece failed" therefore knows that the first piece was accepted.
            if (!file.write(*failingPiece, failure)) return false;
            failure = rg::OutputFileError{"the second piece failed", EIO};
            return false;
        };
    }
    bool readFromURL(const std::string& url, std::string_view type, std::optional<DocumentError>& error) override {
        // Recorded before the result is decided, so refused reads are listed too.
        reads.emplace_back(url, std::string(type));
        if (readResult)
            error.reset();
        else
            error = DocumentError{"unreadable", EACCES};
        return readResult;
    }
};

// Sorted because directory iteration has no fixed order. Names starting with a dot are included,
// so a hidden temporary file would show up as well.
std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
// bits. A regular file with st_mode 0100640 gives 0640.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(DocumentBase, SafeWriteReplacesTheFileWhole) {
    rgtest::TempDir dir;
    const std::string file = dir.path() + "/report.rgx";
    TestDocument document;
    // Larger than any single write the system is likely to do at once.
    document.content = std::string(8 << 20, 'x') + "end";
    // Starts out filled so that the check below proves a successful write clears an old error.
    std::optional<DocumentError> error = DocumentError{"stale"};
    ASSERT_TRUE(document.writeSafelyToURL(file, "System Report", rg::SaveOperation::Save, error));
    EXPECT_FALSE(error);
    // The content is 8 * 1048576 + 3 = 8388611 bytes. Its tail differs from the rest, so a cut-off
    // end can't go unnoticed.
    EXPECT_EQ(rgtest::readWholeFile(file), *document.content);
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"report.rgx"});  // no temporary file left

    // The mode of a file being replaced is kept.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    document.content = "second";
    ASSERT_TRUE(document.writeSafelyToURL(file, "System Report", rg::SaveOperation::SaveTo, error));
    EXPECT_EQ(rgtest::readWholeFile(file), "second");
    // Under the common umask 022 a newly created file would usually have 0644, so 0640 shows the
    // mode was carried over.
    EXPECT_EQ(modeOf(file), 0640u);
}

TEST(DocumentBase, NewFilesGetTheUmasksMode) {
    rgtest::TempDir dir;
    TestDocument document;
    document.content = "new";
    // 0666 with the bits of 027 cleared gives 0640. The umask belongs to the whole process, so it
    // is put back before the first ASSERT, which could leave the test early.
    mode_t previous = ::umask(027);
    std::optional<DocumentError> error;
    bool written = document.writeSafelyToURL(dir.path() + "/new.rgx", "System Report", rg::SaveOperation::Save, error);
    ::umask(previous);
    ASSERT_TRUE(written);
    EXPECT_EQ(modeOf(dir.path() + "/new.rgx"), 0640u);
}

TEST(DocumentBase, FailedWritesLeaveTheOldFile) {
    rgtest::TempDir dir;
    const std::string file = dir.path() + "/report.rgx";
    rgtest::writeWholeFile(file, "old");
    struct Case {
        const char* name;
        std::optional<DocumentError> contentError;
        // Also selects the kind of failure: any path other than the existing file gets content
        // below.
        std::string url;
        std::string message;
        int code;
    } cases[] = {
        {"content fails with an error", DocumentError{"cannot render", 5}, file, "cannot render", 5},
        {"no content and no error", std::nullopt, file, "no content for type System Report", 0},
        {"missing folder", std::nullopt, dir.path() + "/missing/report.rgx",
         dir.path() + "/missing/report.rgx: " + std::strerror(ENOENT), ENOENT},
    };
    for (const Case& c : cases) {
        TestDocument document;
        document.contentError = c.contentError;
        // Only the missing-folder case has content, so its error must come from writing and not
        // from rendering.
        if (c.url != file) document.content = "new";
        std::optional<DocumentError> error;
        EXPECT_FALSE(document.writeSafelyToURL(c.url, "System Report", rg::SaveOperation::Save, error)) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->message, c.message) << c.name;
        EXPECT_EQ(error->code, c.code) << c.name;
        EXPECT_EQ(rgtest::readWholeFile(file), "old") << c.name;
        // The listing also proves that the missing folder was not created on the way.
        EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"report.rgx"}) << c.name;
    }
}

// Content written as it is made and failing half-way leaves the old file and
// nothing beside it.
TEST(DocumentBase, AWriterThatFailsHalfWayLeavesTheOldFile) {
    rgtest::TempDir dir;
    const std::string file = dir.path() + "/report.rtf";
    rgtest::writeWholeFile(file, "old");
    TestDocument document;
    document.failingPiece = std::string(100000, 'n');
    std::optional<DocumentError> error;
    EXPECT_FALSE(document.writeSafelyToURL(file, "text/rtf", rg::SaveOperation::SaveTo, error));
    ASSERT_TRUE(error);
    // A writer's failure gets the target path put in front, unlike an error from dataOfType, which
    // arrives unchanged.
    EXPECT_EQ(error->message, file + ": the second piece failed");
    EXPECT_EQ(error->code, EIO);
    EXPECT_EQ(rgtest::readWholeFile(file), "old");
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"report.rtf"});
}

TEST(DocumentBase, RevertReadsTheFileAgain) {
    TestDocument document;
    std::optional<DocumentError> error;
    // No such file is needed, as the override only records the call and returns readResult.
    EXPECT_TRUE(document.revertToContentsOfURL("/some/file.rgx", "System Report", error));
    EXPECT_FALSE(error);
    document.readResult = false;
    EXPECT_FALSE(document.revertToContentsOfURL("/other.rgx", "Text", error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, EACCES);
    EXPECT_EQ(document.reads, (std::vector<std::pair<std::string, std::string>>{{"/some/file.rgx", "System Report"},
                                                                               {"/other.rgx", "Text"}}));
    // The base class itself reads nothing.
    rg::DocumentBase plain;
    // The error still holds EACCES from the refused read. The base class returns false yet clears
    // it, so callers can meet a failure without an error.
    EXPECT_FALSE(plain.revertToContentsOfURL("/some/file.rgx", "System Report", error));
    EXPECT_FALSE(error);
}

TEST(DocumentBase, WindowControllers) {
    rg::DocumentBase document;
    auto first = std::make_shared<rg::WindowController>();
    auto second = std::make_shared<rg::WindowController>();
    document.addWindowController(first);
    document.addWindowController(nullptr);  // ignored
    document.addWindowController(second);
    ASSERT_EQ(document.windowControllers().size(), 2u);
    EXPECT_EQ(document.windowControllers().back(), second);  // the last added shows progress
    // Removal goes by raw pointer. The local shared pointers keep both controllers alive, so get()
    // stays valid after the document lets go.
    document.removeWindowController(first.get());
    // Removing null is accepted and leaves the list as it was.
    document.removeWindowController(nullptr);
    EXPECT_EQ(document.windowControllers(), std::vector<std::shared_ptr<rg::WindowController>>{second});
    document.removeWindowController(second.get());
    EXPECT_TRUE(document.windowControllers().empty());
}

// The document base: file location and type, revert, safe write, window
// controllers and print settings.
#include <RGSupport/DocumentBase.h>
#include <RGSupport/Log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace rg {

WindowController::~WindowController() = default;
void WindowController::showProgressSheetWithTitle(const std::string&) {}
void WindowController::updateProgressPercentage(double) {}
void WindowController::hideProgressSheet() {}
void WindowController::showUploadSheet(DocumentBase&) {}

DocumentBase::DocumentBase() : printInfo_(std::make_shared<PrintSettings>()) {}

DocumentBase::~DocumentBase() = default;

void DocumentBase::printShowingPrintPanel(bool) {}

void DocumentBase::runModalPrintOperation(const std::shared_ptr<PrintOperation>& operation, PrintCompletion didRun,
                                          void* contextInfo) {
    bool ok = false;
    if (operation) {
        PrintResult result = operation->runOperation();
        ok = result.ok;
        if (!ok) logMessage("print: " + result.error);
    }
    if (didRun) didRun(*this, ok, contextInfo);
}

std::optional<std::string> DocumentBase::dataOfType(std::string_view, std::optional<DocumentError>& error) {
    error.reset();
    return std::nullopt;
}

bool DocumentBase::readFromURL(const std::string&, std::string_view, std::optional<DocumentError>& error) {
    error.reset();
    return false;
}

bool DocumentBase::revertToContentsOfURL(const std::string& url, std::string_view type,
                                         std::optional<DocumentError>& error) {
    return readFromURL(url, type, error);
}

namespace {

DocumentError systemError(const std::string& what, int code) { return {what + ": " + std::strerror(code), code}; }

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A new, empty file in folder that no one else has opened. Made with mode 0666
// so that the process's umask applies as for any new file (changing the umask
// to read it would race with other threads), and close-on-exec so that report
// tools started meanwhile do not inherit it.
int createTemporary(const std::string& folder, std::string& path) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto tick = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
        char name[64];
        std::snprintf(name, sizeof name, "/.rgsave-%d-%u-%llx", static_cast<int>(::getpid()),
                      counter.fetch_add(1, std::memory_order_relaxed), tick & 0xffffffULL);
        path = folder + name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

bool DocumentBase::writeSafelyToURL(const std::string& url, std::string_view type, SaveOperation,
                                    std::optional<DocumentError>& error) {
    std::optional<DocumentError> contentError;
    std::optional<std::string> bytes = dataOfType(type, contentError);
    if (!bytes) {
        error = contentError ? contentError
                             : std::optional<DocumentError>(DocumentError{"no content for type " + std::string(type)});
        return false;
    }
    // The temporary file sits in the target's folder, so the rename stays on
    // one file system and replaces the old file in one step.
    const std::string folder = folderOf(url);
    std::string temporary;
    int fd = createTemporary(folder, temporary);
    if (fd < 0) {
        error = systemError(url, errno);
        return false;
    }
    // Keep the mode of a file being replaced.
    struct stat st;
    if (::stat(url.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
    if (!writeAll(fd, *bytes) || ::fsync(fd) != 0) {
        int code = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        error = systemError(url, code);
        return false;
    }
    if (::close(fd) != 0 || ::rename(temporary.c_str(), url.c_str()) != 0) {
        int code = errno;
        ::unlink(temporary.c_str());
        error = systemError(url, code);
        return false;
    }
    // Make the rename itself durable; the file is complete either way.
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    error.reset();
    return true;
}

std::vector<std::string> DocumentBase::writableTypes() const { return {}; }

std::vector<std::string> DocumentBase::writableTypesForSaveOperation(SaveOperation) const { return writableTypes(); }

void DocumentBase::addWindowController(std::shared_ptr<WindowController> controller) {
    if (controller) controllers_.push_back(std::move(controller));
}

void DocumentBase::removeWindowController(const WindowController* controller) {
    controllers_.erase(std::remove_if(controllers_.begin(), controllers_.end(),
                                      [&](const auto& c) { return c.get() == controller; }),
                       controllers_.end());
}

void DocumentBase::makeWindowControllers() {}

}  // namespace rg

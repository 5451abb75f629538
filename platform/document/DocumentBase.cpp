// The document base: file location and type, revert, safe write, window
// controllers and print settings.
#include <RGSupport/DocumentBase.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rg {

WindowController::~WindowController() = default;
void WindowController::showProgressSheetWithTitle(const std::string&) {}
void WindowController::updateProgressPercentage(double) {}
void WindowController::hideProgressSheet() {}
void WindowController::showUploadSheet(DocumentBase&) {}

DocumentBase::DocumentBase() : printInfo_(PlistValue::dictionary()) {}

DocumentBase::~DocumentBase() = default;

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
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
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
    std::string temporary = url + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        error = systemError(url, errno);
        return false;
    }
    // Keep the mode of a file being replaced; a new one gets the usual 0666 less umask.
    struct stat st;
    if (::stat(url.c_str(), &st) == 0) {
        ::fchmod(fd, st.st_mode & 07777);
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
    }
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

// The document base: file location and type, revert, safe write, window
// controllers and print settings.
#include <RGSupport/DocumentBase.h>
#include <RGSupport/Log.h>
#include <RGSupport/OutputFile.h>

#include <algorithm>

namespace rg {

// Supplies the default behaviour of a document and its window controllers, much of it empty for
// subclasses to replace. Saving runs from writeSafelyToURL() through contentWriterOfType() to
// dataOfType(), so a subclass can provide plain bytes or a writer of its own. Reverting goes
// through readFromURL() in the same way. The base versions of reading and producing data fail
// without setting an error.
WindowController::~WindowController() = default;
void WindowController::showProgressSheetWithTitle(const std::string&) {}
void WindowController::updateProgressPercentage(double) {}
void WindowController::hideProgressSheet() {}
void WindowController::showUploadSheet(DocumentBase&) {}

DocumentBase::DocumentBase() : printInfo_(std::make_shared<PrintSettings>()) {}

DocumentBase::~DocumentBase() = default;

void DocumentBase::printShowingPrintPanel(bool) {}

// didRun is called before this returns, also when operation is null, in which case it gets false.
// The error text goes only to the log.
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

DocumentBase::ContentWriter DocumentBase::contentWriterOfType(std::string_view type,
                                                             std::optional<DocumentError>& error) {
    std::optional<std::string> bytes = dataOfType(type, error);
    if (!bytes) return nullptr;
    // The bytes sit behind a shared_ptr, so copying the writer does not copy the document's
    // contents.
    return [bytes = std::make_shared<std::string>(std::move(*bytes))](OutputFile& file, OutputFileError& failure) {
        return file.write(*bytes, failure);
    };
}

bool DocumentBase::writeSafelyToURL(const std::string& url, std::string_view type, SaveOperation,
                                    std::optional<DocumentError>& error) {
    std::optional<DocumentError> contentError;
    // The content is prepared before the file is opened, so a type that cannot be written does not
    // touch the target.
    ContentWriter writer = contentWriterOfType(type, contentError);
    if (!writer) {
        error = contentError ? contentError
                             : std::optional<DocumentError>(DocumentError{"no content for type " + std::string(type)});
        return false;
    }
    OutputFileError failure;
    std::unique_ptr<OutputFile> file = OutputFile::open(url, failure);
    // Without a commit, the file is left as it was.
    if (!file || !writer(*file, failure) || !file->commit(failure)) {
        error = DocumentError{url + ": " + failure.message, failure.code};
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

// An unknown or null pointer removes nothing, as addWindowController() does not store null.
void DocumentBase::removeWindowController(const WindowController* controller) {
    controllers_.erase(std::remove_if(controllers_.begin(), controllers_.end(),
                                      [&](const auto& c) { return c.get() == controller; }),
                       controllers_.end());
}

void DocumentBase::makeWindowControllers() {}

}  // namespace rg

// DocumentBase: what a document-based client expects of every document — a
// file location and type, reverting to the file, a safe write, window
// controllers and print settings. RGDocument derives from it.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/Object.h>
#include <RGSupport/PlistValue.h>
#include <RGSupport/Print.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rg {

class DocumentBase;
class OutputFile;
struct OutputFileError;

// A document's window, as far as the library talks to it. The client
// application supplies the implementation.
class RG_EXPORT WindowController : public Object {
public:
    ~WindowController() override;
    virtual void showProgressSheetWithTitle(const std::string& title);
    virtual void updateProgressPercentage(double percent);
    virtual void hideProgressSheet();
    virtual void showUploadSheet(DocumentBase& document);
};

// One error of a file operation: a message, and the errno value when the
// system gave one.
struct DocumentError {
    std::string message;
    int code = 0;
};

// Save operations, by code.
enum class SaveOperation : int {
    Save = 0,
    SaveAs = 1,
    SaveTo = 2,  // export a copy to another file
};

class RG_EXPORT DocumentBase : public Object {
public:
    DocumentBase();
    ~DocumentBase() override;

    const std::optional<std::string>& fileURL() const noexcept { return fileURL_; }
    void setFileURL(std::optional<std::string> url) { fileURL_ = std::move(url); }
    const std::optional<std::string>& fileType() const noexcept { return fileType_; }
    void setFileType(std::optional<std::string> type) { fileType_ = std::move(type); }
    const std::string& displayName() const noexcept { return displayName_; }
    void setDisplayName(std::string name) { displayName_ = std::move(name); }

    // Content, supplied by the subclass. Both return an error through error.
    virtual std::optional<std::string> dataOfType(std::string_view type, std::optional<DocumentError>& error);
    virtual bool readFromURL(const std::string& url, std::string_view type, std::optional<DocumentError>& error);

    // Reads the file again through readFromURL.
    bool revertToContentsOfURL(const std::string& url, std::string_view type, std::optional<DocumentError>& error);

    // What writeSafelyToURL puts in the opened file: writes the content to
    // it, false with the error set when that fails. Made before the file is
    // opened, so that content that cannot be had never touches the file.
    using ContentWriter = std::function<bool(OutputFile& file, OutputFileError& error)>;
    // The writer of type's content; null, with error set when there is one,
    // when there is none. By default it writes dataOfType(type) whole; a
    // subclass can write a large content as it is made instead.
    virtual ContentWriter contentWriterOfType(std::string_view type, std::optional<DocumentError>& error);

    // Writes the content of type (contentWriterOfType) to url (a path; "-"
    // is standard output) through an OutputFile: a regular file is never
    // left half-written, a device or FIFO is written straight.
    bool writeSafelyToURL(const std::string& url, std::string_view type, SaveOperation operation,
                          std::optional<DocumentError>& error);

    // The type names a save can write, and those an operation offers.
    virtual std::vector<std::string> writableTypes() const;
    virtual std::vector<std::string> writableTypesForSaveOperation(SaveOperation operation) const;

    // Window controllers, owned by the document; the last one added is the
    // one that progress is shown in.
    const std::vector<std::shared_ptr<WindowController>>& windowControllers() const noexcept { return controllers_; }
    void addWindowController(std::shared_ptr<WindowController> controller);
    void removeWindowController(const WindowController* controller);
    virtual void makeWindowControllers();

    // The document's print settings, kept between print commands.
    const std::shared_ptr<PrintSettings>& printInfo() const noexcept { return printInfo_; }
    void setPrintInfo(std::shared_ptr<PrintSettings> settings) { printInfo_ = std::move(settings); }

    // The print command; a document that prints overrides it.
    virtual void printShowingPrintPanel(bool showPrintPanel);
    // Runs a print operation for the document, then calls didRun (when
    // given) with the outcome. A failed job is logged.
    using PrintCompletion = std::function<void(DocumentBase& document, bool success, void* contextInfo)>;
    virtual void runModalPrintOperation(const std::shared_ptr<PrintOperation>& operation, PrintCompletion didRun,
                                        void* contextInfo);

private:
    std::optional<std::string> fileURL_;
    std::optional<std::string> fileType_;
    std::string displayName_;
    std::vector<std::shared_ptr<WindowController>> controllers_;
    std::shared_ptr<PrintSettings> printInfo_;
};

}  // namespace rg

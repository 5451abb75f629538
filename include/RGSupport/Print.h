// Printing: print settings, the print panel and its accessories, print
// operations, and the text view that they print. Pages are laid out from the
// view's rich text (scaled to the paper's width, broken between lines) and go
// to a PDF file or to a printer. The code that lays out and draws the pages
// lives in a module loaded on the first print (rgsupport/rgsupport-print.so
// beside the library), so that programs that never print do not load Pango,
// Cairo and the printing system's client.
#pragma once

#include <RGSupport/AttributedString.h>
#include <RGSupport/Export.h>
#include <RGSupport/Object.h>
#include <RGSupport/PlistValue.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rg {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// A dictionary of settings that travels with a print job. Values are
// property-list values, rich text, or objects (the document being printed).
// Observers of a key are told after each change of its value.
class RG_EXPORT SettingsDictionary {
public:
    using Value = std::variant<std::monostate, PlistValue, AttributedString, std::shared_ptr<Object>>;
    using Observer = std::function<void(const std::string& key)>;

    // The value of key; an empty value (monostate) when absent.
    const Value& get(const std::string& key) const;
    bool contains(const std::string& key) const { return values_.count(key) != 0; }
    void set(const std::string& key, Value value);
    void remove(const std::string& key);

    // Typed reads; null, absent or the wrong kind when the entry is not of that kind.
    PlistValue plist(const std::string& key) const;
    const AttributedString* richText(const std::string& key) const;
    std::shared_ptr<Object> object(const std::string& key) const;

    // Returns a token for removeObserver.
    int addObserver(const std::string& key, Observer observer);
    void removeObserver(int token);

private:
    std::map<std::string, Value> values_;
    std::map<int, std::pair<std::string, Observer>> observers_;
    int nextToken_ = 1;
};

// A sheet of paper, in points (1/72 inch).
struct PaperSize {
    std::string name;  // "A4", "Letter"
    double width = 0, height = 0;
    friend bool operator==(const PaperSize&, const PaperSize&) = default;
};

// The paper of the user's locale: Letter in the territories that use it, else
// A4. The locale comes from LC_ALL, else LC_PAPER, else LANG.
RG_EXPORT PaperSize defaultPaperSize();
RG_EXPORT PaperSize paperSizeForLocale(std::string_view locale);

class RG_EXPORT PrintSettings : public Object {
public:
    enum class Pagination { Automatic, Fit, Clip };
    // Where a job goes: the printer (through the printing system) or a PDF file.
    enum class Destination { Printer, PdfFile };

    PrintSettings();
    ~PrintSettings() override;

    Pagination verticalPagination = Pagination::Automatic;
    Pagination horizontalPagination = Pagination::Clip;
    bool verticallyCentered = true;
    PaperSize paper;                  // the locale's paper unless set
    double margin = 36;               // points on each side of the page
    Destination destination = Destination::Printer;
    std::string pdfPath;              // the file of Destination::PdfFile
    std::optional<std::string> printer;  // a printer by name; the default one when absent
    std::string jobTitle;

    SettingsDictionary& dictionary() noexcept { return dictionary_; }
    const SettingsDictionary& dictionary() const noexcept { return dictionary_; }

private:
    SettingsDictionary dictionary_;
};

// A view, as far as printing needs one: a frame, and a redraw of its window
// through a hook that the client (or a test) installs.
class RG_EXPORT View : public Object {
public:
    ~View() override;
    const Rect& frame() const noexcept { return frame_; }
    void setFrame(const Rect& frame) { frame_ = frame; }
    // Redraws the window that holds the view, at once: calls the hook.
    void displayWindow();
    void setRedrawHook(std::function<void()> hook) { redrawHook_ = std::move(hook); }
    int redrawCount() const noexcept { return redraws_; }

private:
    Rect frame_;
    std::function<void()> redrawHook_;
    int redraws_ = 0;
};

// The rich text that a text view shows. Edits between beginEditing and
// endEditing form one batch.
class RG_EXPORT TextStorage {
public:
    const AttributedString& string() const noexcept { return text_; }
    void append(const AttributedString& text) { text_.append(text); }
    void setString(const AttributedString& text) { text_ = text; }
    void beginEditing();
    void endEditing();
    int editingDepth() const noexcept { return depth_; }
    int batchCount() const noexcept { return batches_; }  // batches ended so far

private:
    AttributedString text_;
    int depth_ = 0;
    int batches_ = 0;
};

class RG_EXPORT TextView : public View {
public:
    explicit TextView(const Rect& frame);
    ~TextView() override;
    TextStorage& textStorage() noexcept { return storage_; }
    const TextStorage& textStorage() const noexcept { return storage_; }
    // Replaces all of the text with plain text of no attributes.
    void setString(std::string_view utf8);
    bool allowsBackgroundLayout() const noexcept { return backgroundLayout_; }
    void setAllowsBackgroundLayout(bool allows) { backgroundLayout_ = allows; }

private:
    TextStorage storage_;
    bool backgroundLayout_ = false;
};

// A view and the object it presents.
class RG_EXPORT ViewControllerBase : public Object {
public:
    ~ViewControllerBase() override;
    const std::shared_ptr<View>& view() const noexcept { return view_; }
    void setView(std::shared_ptr<View> view) { view_ = std::move(view); }
    const std::shared_ptr<Object>& representedObject() const noexcept { return representedObject_; }
    void setRepresentedObject(std::shared_ptr<Object> object) { representedObject_ = std::move(object); }

private:
    std::shared_ptr<View> view_;
    std::shared_ptr<Object> representedObject_;
};

// The keys of a summary item (localizedSummaryItems).
inline constexpr std::string_view kPrintPanelAccessorySummaryItemNameKey = "name";
inline constexpr std::string_view kPrintPanelAccessorySummaryItemDescriptionKey = "description";

// An accessory of the print panel: controls of its own, a summary for the
// panel, and the key paths whose changes refresh the preview.
class RG_EXPORT PrintPanelAccessory {
public:
    virtual ~PrintPanelAccessory();
    // An array of dictionaries with the two summary-item keys.
    virtual PlistValue localizedSummaryItems() = 0;
    virtual std::set<std::string> keyPathsForValuesAffectingPreview() { return {}; }
};

class RG_EXPORT PrintPanel {
public:
    // Option bits.
    static constexpr std::uint32_t kShowsCopies = 0x01;
    static constexpr std::uint32_t kShowsPageRange = 0x02;
    static constexpr std::uint32_t kShowsPaperSize = 0x04;
    static constexpr std::uint32_t kShowsOrientation = 0x08;
    static constexpr std::uint32_t kShowsScaling = 0x10;
    static constexpr std::uint32_t kShowsPrintSelection = 0x20;
    static constexpr std::uint32_t kShowsPreview = 0x20000;
    static constexpr std::uint32_t kDefaultOptions = kShowsCopies | kShowsPageRange | kShowsPreview;

    std::uint32_t options() const noexcept { return options_; }
    void setOptions(std::uint32_t options) { options_ = options; }

    // The accessory's preview key paths ("representedObject.dictionary.KEY")
    // are observed while the panel exists: each change refreshes the preview.
    // Other key paths are ignored. The panel keeps the accessory.
    void addAccessoryController(std::shared_ptr<ViewControllerBase> accessory);
    const std::vector<std::shared_ptr<ViewControllerBase>>& accessoryControllers() const noexcept {
        return accessories_;
    }
    // How often the preview was refreshed, and the key path of the last refresh.
    int previewRefreshCount() const noexcept { return previewRefreshes_; }
    const std::string& lastPreviewKeyPath() const noexcept { return lastKeyPath_; }

    // Whether the panel was shown (the tool and headless runs never show it).
    bool wasShown() const noexcept { return shown_; }

    PrintPanel();
    ~PrintPanel();
    PrintPanel(const PrintPanel&) = delete;
    PrintPanel& operator=(const PrintPanel&) = delete;

private:
    friend class PrintOperation;
    std::uint32_t options_ = kDefaultOptions;
    std::vector<std::shared_ptr<ViewControllerBase>> accessories_;
    std::vector<std::pair<std::weak_ptr<PrintSettings>, int>> observations_;
    int previewRefreshes_ = 0;
    std::string lastKeyPath_;
    bool shown_ = false;
};

// What a print job did.
struct PrintResult {
    bool ok = false;
    std::string error;     // why not, in one line
    int pages = 0;
    int paragraphsLaidOut = 0;  // each paragraph is laid out once
};

// A print job of one view with one set of settings. While it runs it is the
// current operation (so that accessories reach its view).
class RG_EXPORT PrintOperation : public std::enable_shared_from_this<PrintOperation> {
public:
    static std::shared_ptr<PrintOperation> printOperationWithView(std::shared_ptr<View> view,
                                                                  std::shared_ptr<PrintSettings> settings);
    ~PrintOperation();

    // The operation being run on this thread, or one made current by hand; null when none.
    static std::shared_ptr<PrintOperation> currentOperation();
    static void setCurrentOperation(std::shared_ptr<PrintOperation> operation);

    const std::shared_ptr<View>& view() const noexcept { return view_; }
    const std::shared_ptr<PrintSettings>& printSettings() const noexcept { return settings_; }
    PrintPanel& printPanel() noexcept { return panel_; }
    bool showsPrintPanel() const noexcept { return showsPanel_; }
    void setShowsPrintPanel(bool shows) { showsPanel_ = shows; }

    // Lays out the view's text and sends the pages to the settings'
    // destination. There is no interactive panel here: a job that would show
    // it runs with the settings as they are.
    PrintResult runOperation();
    const std::optional<PrintResult>& result() const noexcept { return result_; }

    PrintOperation(const PrintOperation&) = delete;
    PrintOperation& operator=(const PrintOperation&) = delete;

private:
    PrintOperation() = default;
    std::shared_ptr<View> view_;
    std::shared_ptr<PrintSettings> settings_;
    PrintPanel panel_;
    bool showsPanel_ = true;
    std::optional<PrintResult> result_;
};

}  // namespace rg

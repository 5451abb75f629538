// Printing a report: the whole rich text in a text view, fitted to the page
// width and broken into pages; and the print panel's accessory that chooses
// between the entire document and the selected section.
#include <RGSupport/Object.h>
#include <RGSupport/PluginBundle.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/RGPrintAccessoryController.h>

namespace rg {

namespace {
// The panel's extra options: paper size, orientation, scaling and print selection.
constexpr std::uint32_t kReportPanelOptions = PrintPanel::kShowsPaperSize | PrintPanel::kShowsOrientation |
                                              PrintPanel::kShowsScaling | PrintPanel::kShowsPrintSelection;
// Only a starting frame: printShowingPrintPanel asks for horizontal fitting, so the page decides
// the printed width.
constexpr double kPrintableViewWidth = 800, kPrintableViewHeight = 200;
}  // namespace

// Renders the report anew on each call and hands the caller a view of its own, so later changes to
// that view's text don't touch the document.
std::shared_ptr<TextView> RGDocument::printableView() {
    AttributedString text = richTextRepresentation();
    auto view = std::make_shared<TextView>(Rect{0, 0, kPrintableViewWidth, kPrintableViewHeight});
    view->setAllowsBackgroundLayout(true);
    view->setString("");
    view->textStorage().append(text);
    return view;
}

void RGDocument::printShowingPrintPanel(bool showPrintPanel) {
    std::shared_ptr<TextView> view = printableView();
    // The settings object stays with the document, so the values written below, and a title once
    // filled in, are still there at the next print.
    if (!printInfo()) setPrintInfo(std::make_shared<PrintSettings>());
    const std::shared_ptr<PrintSettings>& settings = printInfo();
    settings->verticalPagination = PrintSettings::Pagination::Automatic;
    settings->horizontalPagination = PrintSettings::Pagination::Fit;
    settings->verticallyCentered = false;
    // Only an empty title is filled in; one set beforehand is kept.
    if (settings->jobTitle.empty()) settings->jobTitle = displayName();

    std::shared_ptr<PrintOperation> operation = PrintOperation::printOperationWithView(view, settings);
    operation->setShowsPrintPanel(showPrintPanel);
    // Offered besides the panel's own options (set as bits: one already
    // there is not added twice).
    PrintPanel& panel = operation->printPanel();
    panel.setOptions(panel.options() | kReportPanelOptions);
    runModalPrintOperation(operation, nullptr, nullptr);
}

// ---- the scope accessory ----

RG_CLASS(RGPrintAccessoryController)

RGPrintAccessoryController::RGPrintAccessoryController() = default;
RGPrintAccessoryController::~RGPrintAccessoryController() = default;

namespace {

// The pointer is borrowed from the controller's represented object, so use it only while that
// object is held. It is null when there is no such object or it has another type.
PrintSettings* settingsOf(const ViewControllerBase& controller) {
    return dynamic_cast<PrintSettings*>(controller.representedObject().get());
}

}  // namespace

// 0 stands for the entire document and is also the answer without settings; any other value means
// the selected section.
std::int32_t RGPrintAccessoryController::scope() const {
    PrintSettings* settings = settingsOf(*this);
    return settings ? settings->dictionary().plist(kScopeKey).int32Value() : 0;
}

// Swaps the text inside the running operation's view instead of making a new view. The text is
// replaced before the scope is stored, because the stored scope is what the preview is declared to
// depend on. An unchanged scope returns early, which spares rendering the section again.
void RGPrintAccessoryController::setScope(std::int32_t newScope) {
    if (scope() == newScope) return;
    PrintSettings* settings = settingsOf(*this);
    if (!settings) return;
    SettingsDictionary& dictionary = settings->dictionary();
    auto document = std::dynamic_pointer_cast<RGDocument>(dictionary.object(kDocumentKey));

    std::shared_ptr<PrintOperation> operation = PrintOperation::currentOperation();
    auto* view = operation ? dynamic_cast<TextView*>(operation->view().get()) : nullptr;
    if (view) {
        view->setString("");
        TextStorage& storage = view->textStorage();
        if (newScope == 0) {
            // The whole report comes from the text kept in the settings, so going back to scope 0
            // renders nothing.
            if (const AttributedString* whole = dictionary.richText(kRichTextRepresentationKey)) storage.append(*whole);
        } else if (document) {
            // Holds one data type at most: an entry that isn't a string leaves the list empty.
            std::vector<std::string> dataTypes;
            PlistValue dataType = dictionary.plist(kDataTypeKey);
            if (dataType.isString()) dataTypes.emplace_back(dataType.stringValue());
            // Groups header and section into a single edit of the storage; keep the two calls
            // paired around both appends.
            storage.beginEditing();
            storage.append(document->reportHeader());
            storage.append(document->attributedStringForDataTypes(dataTypes));
            storage.endEditing();
        }
    }
    dictionary.set(kScopeKey, PlistValue::integer(newScope));
    if (const std::shared_ptr<View>& own = this->view()) own->displayWindow();
}

PlistValue RGPrintAccessoryController::localizedSummaryItems() {
    static const ClassInfo* const info = ClassRegistry::classNamed("RGPrintAccessoryController");
    std::shared_ptr<PluginBundle> bundle = PluginBundle::bundleForClass(info);
    // The keys are the English wording itself, so without a bundle the summary still reads
    // properly, in English.
    auto text = [&](std::string_view key) {
        return bundle ? bundle->localizedString(key, {}) : std::string(key);
    };
    PlistValue item = PlistValue::dictionary();
    item.set(kPrintPanelAccessorySummaryItemNameKey, PlistValue::string(text("Contents")));
    item.set(kPrintPanelAccessorySummaryItemDescriptionKey,
             PlistValue::string(text(scope() == 0 ? "Entire document" : "Selected section")));
    PlistValue items = PlistValue::array();
    items.append(item);
    return items;
}

// Built from the same key that setScope writes, so the path follows if the key is renamed; the
// "representedObject.dictionary." part has to match the property names by hand.
std::set<std::string> RGPrintAccessoryController::keyPathsForValuesAffectingPreview() {
    return {std::string("representedObject.dictionary.") + kScopeKey};
}

}  // namespace rg

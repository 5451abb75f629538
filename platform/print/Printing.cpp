// Print settings, views, the print panel and print operations. The layout and
// drawing of pages, and the printing system's client, live in the print
// module (rgsupport/rgsupport-print.so beside the library), loaded on the
// first print: most programs never print, and Pango, Cairo and CUPS are a
// good part of a process's start-up.
#include <RGSupport/OutputFile.h>
#include <RGSupport/Print.h>

#include "bundle/BundleInternal.h"
#include "print/PageJob.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace rg {

// ---- settings dictionary ----

const SettingsDictionary::Value& SettingsDictionary::get(const std::string& key) const {
    // One shared default value lets an absent key yield a reference without adding an entry to
    // values_. A reference to a present value ends with remove().
    static const Value kAbsent;
    auto it = values_.find(key);
    return it == values_.end() ? kAbsent : it->second;
}

// The value is stored before the observers run, so get() gives them the new one. They are called
// even when the new value equals the old, and a set() made by an observer runs its own round
// before this one goes on.
void SettingsDictionary::set(const std::string& key, Value value) {
    values_[key] = std::move(value);
    // A copy: an observer may add or remove observers.
    std::vector<Observer> toCall;
    for (const auto& [token, entry] : observers_)
        if (entry.first == key) toCall.push_back(entry.second);
    // Since the list is a copy, an observer removed by an earlier one in this round still gets its
    // call.
    for (const Observer& observer : toCall) observer(key);
}

// Observers are not told of a removal; only set() calls them.
void SettingsDictionary::remove(const std::string& key) { values_.erase(key); }

// An absent key and a value of another type look the same to the caller: both give a default
// PlistValue.
PlistValue SettingsDictionary::plist(const std::string& key) const {
    const Value& v = get(key);
    if (const PlistValue* p = std::get_if<PlistValue>(&v)) return *p;
    return PlistValue();
}

// The pointer leads into the stored value, so it must not be kept across a set() or remove() of
// that key. It is null when the key is absent or holds another type.
const AttributedString* SettingsDictionary::richText(const std::string& key) const {
    return std::get_if<AttributedString>(&get(key));
}

std::shared_ptr<Object> SettingsDictionary::object(const std::string& key) const {
    if (const auto* p = std::get_if<std::shared_ptr<Object>>(&get(key))) return *p;
    return nullptr;
}

// Several observers may watch one key; the token tells them apart and is what removeObserver()
// needs.
int SettingsDictionary::addObserver(const std::string& key, Observer observer) {
    const int token = nextToken_++;
    observers_.emplace(token, std::make_pair(key, std::move(observer)));
    return token;
}

void SettingsDictionary::removeObserver(int token) { observers_.erase(token); }

// ---- paper ----

namespace {

// Sizes are in points of 1/72 inch: 210 by 297 mm is 595.276 by 841.89, and 8.5 by 11 inches is
// 612 by 792.
const PaperSize kA4{"A4", 595.276, 841.89};
const PaperSize kLetter{"Letter", 612, 792};

// An unset variable and an empty one both give an empty view. secure_getenv() also gives null when
// the process runs in secure execution, for example set-user-ID.
std::string_view environmentValue(const char* name) {
    const char* value = ::secure_getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

}  // namespace

PaperSize paperSizeForLocale(std::string_view locale) {
    // language[_TERRITORY][.codeset][@modifier]
    std::size_t underscore = locale.find('_');
    if (underscore == std::string_view::npos) return kA4;
    std::string_view territory = locale.substr(underscore + 1);
    // "en_US.UTF-8" leaves "US.UTF-8" after the underscore and "US" here, which is Letter. Names
    // without an underscore, such as "C", have already returned A4. The comparison below is exact,
    // so "us" would not match.
    territory = territory.substr(0, territory.find_first_of(".@"));
    // The territories whose paper is Letter (as the C library's locales give it).
    static constexpr std::string_view kLetterTerritories[] = {"US", "CA", "MX", "PR", "PH", "CL", "CO",
                                                              "CR", "GT", "NI", "PA", "SV", "VE", "DO"};
    for (std::string_view t : kLetterTerritories)
        if (territory == t) return kLetter;
    return kA4;
}

PaperSize defaultPaperSize() {
    // As setlocale chooses: the first of these that is set decides.
    for (const char* name : {"LC_ALL", "LC_PAPER", "LANG"}) {
        std::string_view value = environmentValue(name);
        // The first variable with a value decides even if it names no territory: LC_ALL=C gives A4
        // although LANG may be en_US.
        if (!value.empty()) return paperSizeForLocale(value);
    }
    return kA4;
}

// ---- settings, views, controllers ----

PrintSettings::PrintSettings() : paper(defaultPaperSize()) {}
PrintSettings::~PrintSettings() = default;

View::~View() = default;

void View::displayWindow() {
    // Counted before the hook runs, so a hook that reads the count sees this redraw included.
    ++redraws_;
    if (redrawHook_) redrawHook_();
}

void TextStorage::beginEditing() {
    ++depth_;
    text_.beginEditing();
}

void TextStorage::endEditing() {
    // An end without a begin is ignored, which keeps depth_ from going below zero.
    if (depth_ == 0) return;
    text_.endEditing();
    // Only the outermost end counts as a batch: begin, begin, end, end adds one.
    if (--depth_ == 0) ++batches_;
}

TextView::TextView(const Rect& frame) { setFrame(frame); }
TextView::~TextView() = default;

void TextView::setString(std::string_view utf8) { storage_.setString(AttributedString(utf8)); }

ViewControllerBase::~ViewControllerBase() = default;
PrintPanelAccessory::~PrintPanelAccessory() = default;

// ---- print panel ----

namespace {
constexpr std::string_view kDictionaryKeyPath = "representedObject.dictionary.";
}

PrintPanel::PrintPanel() = default;

// The observers capture this panel, so they must be gone before it is. The settings are held
// weakly, and those that no longer exist are skipped.
PrintPanel::~PrintPanel() {
    for (auto& [settings, token] : observations_)
        if (auto s = settings.lock()) s->dictionary().removeObserver(token);
}

void PrintPanel::addAccessoryController(std::shared_ptr<ViewControllerBase> accessory) {
    if (!accessory) return;
    // Kept even when nothing can be observed: the checks below only decide whether the preview
    // follows its settings.
    accessories_.push_back(accessory);
    auto* previewing = dynamic_cast<PrintPanelAccessory*>(accessory.get());
    // The settings are those the accessory represents at this moment; a represented object given
    // to it later is not observed.
    auto settings = std::dynamic_pointer_cast<PrintSettings>(accessory->representedObject());
    if (!previewing || !settings) return;
    for (const std::string& keyPath : previewing->keyPathsForValuesAffectingPreview()) {
        // Passes over paths outside the settings dictionary and the bare prefix, which names no
        // key. "representedObject.dictionary.scale" is observed under the key "scale".
        if (!keyPath.starts_with(kDictionaryKeyPath) || keyPath.size() == kDictionaryKeyPath.size()) continue;
        const std::string key = keyPath.substr(kDictionaryKeyPath.size());
        int token = settings->dictionary().addObserver(key, [this, keyPath](const std::string&) {
            ++previewRefreshes_;
            lastKeyPath_ = keyPath;
        });
        observations_.emplace_back(settings, token);
    }
}

// ---- print operation ----

namespace {

std::mutex& currentMutex() {
    static std::mutex mutex;
    return mutex;
}
// Returns a reference to the shared slot, so the caller must hold currentMutex() for as long as it
// uses it.
std::shared_ptr<PrintOperation>& currentSlot() {
    static std::shared_ptr<PrintOperation> current;
    return current;
}

// The module's entry point, loaded once; null (with why) when it cannot be.
detail::RunPageJob loadModule(std::string& why) {
    static std::string failure;
    // The static initialiser runs once, even with several threads, and fills failure as it does. A
    // load that failed is not tried again: later calls get the same null and the same reason.
    static const auto entry = reinterpret_cast<detail::RunPageJob>(
        bundle_detail::moduleEntryPoint(detail::kPrintModule, detail::kPrintEntryPoint, "the print module", failure));
    why = failure;
    return entry;
}

// Restores the current operation when a run ends.
class CurrentOperationScope {
public:
    explicit CurrentOperationScope(std::shared_ptr<PrintOperation> operation) {
        std::lock_guard lock(currentMutex());
        // Keeps the operation that was current, so a run started inside another gives the outer
        // one back when it ends.
        previous_ = std::exchange(currentSlot(), std::move(operation));
    }
    ~CurrentOperationScope() {
        std::lock_guard lock(currentMutex());
        // This also replaces whatever setCurrentOperation() put in the slot during the run.
        currentSlot() = std::move(previous_);
    }
    CurrentOperationScope(const CurrentOperationScope&) = delete;
    CurrentOperationScope& operator=(const CurrentOperationScope&) = delete;

private:
    std::shared_ptr<PrintOperation> previous_;
};

}  // namespace

std::shared_ptr<PrintOperation> PrintOperation::printOperationWithView(std::shared_ptr<View> view,
                                                                       std::shared_ptr<PrintSettings> settings) {
    // The operation has to be owned by a shared_ptr, because runOperation() calls
    // shared_from_this().
    std::shared_ptr<PrintOperation> operation(new PrintOperation());
    operation->view_ = std::move(view);
    // settings_ is never left null here, and runOperation() relies on that. The caller's settings
    // are shared, not copied, so changes made before the run take effect.
    operation->settings_ = settings ? std::move(settings) : std::make_shared<PrintSettings>();
    return operation;
}

PrintOperation::~PrintOperation() = default;

std::shared_ptr<PrintOperation> PrintOperation::currentOperation() {
    std::lock_guard lock(currentMutex());
    return currentSlot();
}

void PrintOperation::setCurrentOperation(std::shared_ptr<PrintOperation> operation) {
    std::lock_guard lock(currentMutex());
    currentSlot() = std::move(operation);
}

PrintResult PrintOperation::runOperation() {
    PrintResult result;
    // Each return goes through this, so result_ holds the outcome of the last run, failures
    // included.
    auto finish = [&]() -> PrintResult {
        result_ = result;
        return result;
    };
    // A null view fails the cast too, and so ends in the same error. This check and the path check
    // come before the module is loaded, so a job that cannot run does not pay for loading it.
    auto* textView = dynamic_cast<TextView*>(view_.get());
    if (!textView) {
        result.error = "the view to print holds no text";
        return finish();
    }
    const PrintSettings& settings = *settings_;
    if (settings.destination == PrintSettings::Destination::PdfFile && settings.pdfPath.empty()) {
        result.error = "no file to write the PDF to";
        return finish();
    }
    std::string why;
    detail::RunPageJob run = loadModule(why);
    if (!run) {
        result.error = "printing is not available: " + why;
        return finish();
    }

    // Headless: a panel that would be shown is not; the job runs with the
    // settings it has.
    panel_.shown_ = false;
    // The current operation while it runs, so that accessories reach its view.
    CurrentOperationScope scope(shared_from_this());

    detail::PageJob job;
    // The job borrows the text and the printer name by raw pointer. view_ and settings_ keep their
    // owners alive, but neither may be changed while run() is at work.
    job.text = &textView->textStorage().string();
    job.viewWidth = textView->frame().width > 0 ? textView->frame().width : 800;
    job.fitToWidth = settings.horizontalPagination == PrintSettings::Pagination::Fit;
    job.verticallyCentered = settings.verticallyCentered;
    // Unless both sides are positive the whole paper is replaced, name included, so size and name
    // stay in step.
    const PaperSize paper = settings.paper.width > 0 && settings.paper.height > 0 ? settings.paper : defaultPaperSize();
    job.paperWidth = paper.width;
    job.paperHeight = paper.height;
    job.paperName = paper.name;
    // At most a quarter of the shorter side, so at least half of each side remains for the text:
    // on A4 a margin of 200 becomes 148.819. A negative margin becomes 0.
    job.margin = std::clamp(settings.margin, 0.0, std::min(paper.width, paper.height) / 4);
    job.title = settings.jobTitle;
    job.printer = settings.printer ? settings.printer->c_str() : nullptr;

    detail::PageJobResult outcome;
    if (settings.destination == PrintSettings::Destination::Printer) {
        job.toPrinter = true;
        run(&job, &outcome);
        if (!outcome.ok) outcome.error = "cannot print: " + outcome.error;
    } else {
        OutputFileError failure;
        std::unique_ptr<OutputFile> file = OutputFile::open(settings.pdfPath, failure);
        if (!file) {
            outcome.error = failure.message;
        } else {
            job.pdfFd = file->fd();
            run(&job, &outcome);
            // The file is committed only after the module reports success, and a failed commit
            // turns the job into a failed one.
            if (outcome.ok && !file->commit(failure)) {
                outcome.ok = false;
                outcome.error = failure.message;
            }
        }
        // Failures to open, to draw and to commit all meet here and get the same prefix with the
        // path.
        if (!outcome.ok) outcome.error = "cannot write " + settings.pdfPath + ": " + outcome.error;
    }
    result.ok = outcome.ok;
    result.error = outcome.error;
    // The counts are passed on after a failure too, as the module left them.
    result.pages = outcome.pages;
    result.paragraphsLaidOut = outcome.paragraphsLaidOut;
    return finish();
}

}  // namespace rg

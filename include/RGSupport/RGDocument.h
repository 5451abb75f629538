// RGDocument: the object that clients (the report application and the
// report tool) create and ask for everything — the catalogue of data types,
// the reports, their renderings and files. Always made with create(), as a
// shared_ptr, so that asynchronous requests can keep it alive.
#pragma once

#include <RGSupport/AttributedString.h>
#include <RGSupport/DocumentBase.h>
#include <RGSupport/Export.h>
#include <RGSupport/IconService.h>
#include <RGSupport/PlistValue.h>
#include <RGSupport/PluginBundle.h>
#include <RGSupport/UploadForm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rg {

class RGPrintAccessoryController;

class RG_EXPORT RGDocument : public DocumentBase, public std::enable_shared_from_this<RGDocument> {
public:
    // The scripting codes of the detail levels: big-endian four-character codes.
    static constexpr std::int32_t kDetailCodeMini = 0x6D696E69;   // "mini" -> -1
    static constexpr std::int32_t kDetailCodeBasic = 0x62617369;  // "basi" -> 0
    static constexpr std::int32_t kDetailCodeFull = 0x66756C6C;   // "full" -> 1

    // The unit suffixes recognised in values, in the order they are tried.
    static const std::vector<std::string>& defaultLocalizableUnits();

    using CompletionBlock = std::function<void(const std::string& dataType, const std::shared_ptr<void>& context)>;

    // Construction; null when the document base cannot be made.
    static std::shared_ptr<RGDocument> create();
    ~RGDocument() override;

    // ---- state and catalogue ----
    std::int32_t detailLevel() const noexcept { return _detailLevel; }
    std::int32_t maximumDetailLevel() const noexcept { return _maximumDetailLevel; }
    bool isLoadedFromFile() const noexcept { return _loadedFromFile; }
    // -1, 0, 1, or a scripting code; any other value is stored unchanged.
    void setDetailLevel(std::int32_t level);

    // The catalogued data types at or below the detail level, by display name.
    std::vector<std::string> dataTypes();
    // The same in catalogue order, without looking up any display name.
    std::vector<std::string> dataTypesUnordered();
    void _addDataType(std::string_view dataType, std::optional<std::string_view> parent, std::int32_t detailLevel);
    std::optional<std::string> parentOfDataType(std::string_view dataType);
    std::vector<std::string> dataTypesWithParent(std::optional<std::string_view> parent);
    PlistValue propertiesForDataType(std::optional<std::string_view> dataType);

    // ---- gathering ----
    PlistValue reportForDataType(std::optional<std::string_view> dataType);
    // Throws RGException ("Invalid parameter not satisfying: dataType" or
    // "... completionBlock") for a null data type or callback.
    void reportForDataType(std::optional<std::string_view> dataType, std::shared_ptr<void> context,
                           CompletionBlock completionBlock);
    PlistValue reportsForDataTypes(const std::vector<std::string>& dataTypes);
    // A live document empties its cache; one opened from a file reads it
    // again at the current level. False (and one log line) when that file
    // cannot be read: the records held are then filtered to the level.
    bool refreshReports();
    // Lets go of the cached record of dataType, for a client that has
    // rendered what it needs of it: the next request gathers it again, or
    // reads it from the document's file again.
    void releaseReportForDataType(std::string_view dataType);
    // A live document forgets the record; one opened from a file reads it
    // from the file again, and keeps what it holds when it cannot (logged).
    void refreshReportForDataType(std::string_view dataType);
    PlistValue _reportFromHelperToolForDataType(std::string_view dataType);
    PlistValue _reportFromBundlesForDataType(std::string_view dataType);
    PlistValue _setReport(const PlistValue& report, std::string_view dataType);

    // ---- filtering and order ----
    void _enforceDetailLevelForPlist(const PlistValue& plist, const PlistValue& properties);
    std::vector<std::string> orderedIdentifiersForItem(const PlistValue& item, std::optional<std::string_view> dataType);
    // The same order for the definitions a renderer already holds, as views
    // of the item's own keys (valid while the item is unchanged): no copy of
    // each key and no look-up of the definitions per item.
    static std::vector<std::string_view> _orderedKeysOfItem(const PlistValue& item, const PlistValue& properties);
    // The item's entries in that order, each with its definition (null when
    // it has none), so that a renderer looks neither up again; "_name" is
    // first when the item has one. Valid while the item and properties are unchanged.
    struct _OrderedEntry {
        std::string_view key;
        const PlistValue* value;
        const PlistValue* definition;
    };
    static std::vector<_OrderedEntry> _orderedEntriesOfItem(const PlistValue& item, const PlistValue& properties);
    // <0: a first, 0: same, >0: b first.
    static int _comparePropertyOrders(std::string_view a, std::string_view b, const PlistValue& properties);

    // ---- localisation ----
    std::string localizedStringForKey(std::optional<std::string_view> key, std::optional<std::string_view> dataType);
    std::string localizedDescriptionForObject(const PlistValue& object, std::optional<std::string_view> dataType);
    bool shouldUseRightToLeftLayout() const;

    // ---- why a section says less ----
    // The code of "_RGEmptyReason" for a record without items ("timedOut",
    // "crashed", "failed", "needsRoot", "notPresent"), worked out from its
    // other keys for a record of an older tool; empty for a record with
    // items, or one that tells nothing.
    static std::string emptyReasonOfRecord(const PlistValue& record);
    // That reason as one line in the reader's language ("Memory: timed out
    // after 180 s.", "Memory: needs root for: memory modules."); a section
    // that found nothing is "not present on this machine". For a record
    // with items, the facts that root would add, or nothing.
    std::string sectionReasonText(const PlistValue& record);

    // ---- plain text ----
    AttributedString reportHeader();
    std::string stringForDataTypes(const std::vector<std::string>& dataTypes);
    std::string stringForItem(const PlistValue& item, std::string_view dataType);
    std::string _stringForItem(const PlistValue& item, std::string_view dataType, int indentation, bool isUnit);
    std::string plainTextRepresentation();

    // ---- rich text ----
    AttributedString attributedStringForDataTypes(const std::vector<std::string>& dataTypes);
    // The same, appended to out in place: a large report's rich text is made
    // once, never copied whole.
    void appendAttributedStringForDataTypes(const std::vector<std::string>& dataTypes, AttributedString& out);
    AttributedString attributedStringForItem(const PlistValue& item, std::string_view dataType);
    AttributedString _attributedStringForItem(const PlistValue& item, std::string_view dataType, float indentation,
                                              bool isUnit);

    // ---- printing ----
    // The print command: the whole rich-text report, fitted to the page
    // width and broken into pages, run through runModalPrintOperation.
    void printShowingPrintPanel(bool showPrintPanel) override;
    // A new 800 by 200 point text view holding the whole rich-text report.
    std::shared_ptr<TextView> printableView();

    // ---- document file and exports ----
    // Document types: the report document, the live-document type, and the
    // rich-text and plain-text export types.
    static constexpr std::string_view kSystemReportType = "System Report";
    static constexpr std::string_view kSystemReporterType = "System Reporter";
    static constexpr std::string_view kRichTextType = "text/rtf";
    static constexpr std::string_view kPlainTextType = "text/plain";

    std::string xmlPropertyListRepresentation();
    std::string xmlPropertyListRepresentationForDataTypes(const std::vector<std::string>& dataTypes);
    static std::string _xmlPropertyListRepresentationForArray(const PlistValue& array);
    // The records of a report document file: each one also tells the level
    // of the document that saved it ("_RGSavedDetailLevel").
    PlistValue _recordsAsSaved(const PlistValue& records) const;
    // The level that a report document's records open at, before a
    // document's own level lowers it: the highest that a usable record is
    // listed at (basic where it does not say) or says it was saved at;
    // below mini where no record is usable.
    static std::int32_t detailLevelOfRecords(const PlistValue& records);
    AttributedString richTextRepresentation();
    std::optional<std::string> dataOfType(std::string_view type, std::optional<DocumentError>& error) override;
    // The rich text is written to the file as its RTF is made.
    ContentWriter contentWriterOfType(std::string_view type, std::optional<DocumentError>& error) override;
    bool readFromURL(const std::string& url, std::string_view type, std::optional<DocumentError>& error) override;
    using SaveCompletion = std::function<void(const std::optional<DocumentError>& error)>;
    void saveToURL(const std::string& url, std::string_view type, SaveOperation operation,
                   SaveCompletion completionHandler);
    std::vector<std::string> writableTypes() const override;
    std::vector<std::string> writableTypesForSaveOperation(SaveOperation operation) const override;

    // ---- micro report: one line per main component ----
    // An array of entries, each an array of strings: the label, then the
    // facts (an empty string where a value is missing). Built anew per call
    // from the cached reports, gathering what is not cached yet.
    PlistValue microReport();
    // The micro report as an XML property list, with "?" for each character
    // that XML cannot carry; null when it cannot be written.
    std::optional<std::string> microReportXMLDataRepresentation();
    // The same XML, with such characters written as "?".
    std::string microReportXMLRepresentation();
    // "Label: fact, fact\n" per entry, empty facts left out.
    std::string microReportPlainTextRepresentation();

    // The fourteen summaries, in the order microReport joins them.
    PlistValue _platformMicroReport();
    PlistValue _displaysMicroReport();
    PlistValue _memoryMicroReport();
    PlistValue _zephloMicroReport();
    PlistValue _modemMicroReport();
    PlistValue _bluetoothMicroReport();
    PlistValue _networkMicroReport();
    PlistValue _pciMicroReport();
    PlistValue _serialATAMicroReport();
    PlistValue _parallelATAMicroReport();
    PlistValue _parallelSCSIMicroReport();
    PlistValue _fibreChannelMicroReport();
    PlistValue _usbMicroReport();
    PlistValue _linkbusMicroReport();
    PlistValue _usbMicroReportForItems(const PlistValue& items);
    PlistValue _linkbusMicroReportForItems(const PlistValue& items);
    PlistValue _massStorageMicroReportForDataType(std::string_view dataType, std::string_view label);

    // The English "Localizable" table of the data type's last reporter
    // package, read from its file on every call; null when there is none.
    static PlistValue _stringsDictForDataType(std::string_view dataType);
    // The text of a value (a string, a number's digits; "" for null),
    // translated by stringsDict when it has the untrimmed text as a key,
    // then without tabs and spaces at both ends.
    static std::string _descriptionForObject(const PlistValue& object, const PlistValue& stringsDict);

    // ---- upload ----
    // Sends the report document (zlib-compressed when asked) and the serial
    // number as a multipart form in one HTTP POST to an http or https URL.
    // True when the server took it (a 2xx answer); otherwise false and one
    // log line. Blocks the calling thread; a stalled server is given up after
    // RIGSCAN_UPLOAD_TIMEOUT seconds without progress (60 by default).
    bool uploadToURL(const std::string& url, bool usingCompression);
    // The form that uploadToURL sends, byte for byte: the serial number, then
    // the report document at the document's level (zlib-compressed when
    // asked). Null, and one log line, when the report cannot be written.
    std::optional<UploadForm> uploadFormUsingCompression(bool usingCompression);
    // Whether uploadToURL would send to url at all (an absolute http or https
    // URL); otherwise false and one log line. Sends nothing.
    bool canUploadToURL(const std::string& url);
    // The scripting command: asks the last window controller to show its
    // upload sheet. No script result.
    std::shared_ptr<Object> handleUploadCommand(const std::shared_ptr<Object>& command);

    // ---- machine identity ----
    // The software report's host name; empty when absent.
    std::string computerName();
    // The hardware report's serial number; null when absent.
    std::optional<std::string> serialNumber();
    // The model's name, localised with the hardware data type's tables.
    std::string modelName();
    // The model's icon; made once, and asked for again after a failure.
    std::shared_ptr<Image> modelIcon();
    // Sets the display name to modelName(), then adds an instance of the
    // client's class "RGWindowController", when one is registered.
    void makeWindowControllers() override;
    // The icon service that modelIcon() asks; null: the library's own.
    void setIconService(std::shared_ptr<IconService> service);

    // The report cache (data type -> cached record), for renderers and tests.
    const PlistValue& reportCache() const noexcept { return _rigscanDictionary; }
    const std::shared_ptr<PluginBundle>& frameworkBundle() const noexcept { return _frameworkBundle; }
    const std::vector<std::string>& localizableUnits() const noexcept { return _localizableUnits; }

protected:
    RGDocument();

private:
    // The last element of "_items" of a data type's report, or null.
    PlistValue _lastItemOfDataType(std::string_view dataType);
    // Filters every cached record to the current level (copies: callers
    // keep what they were given).
    void _enforceDetailLevelForCache();
    // The record of dataType in the document's file, filtered and cached
    // again; false, with the reason in error, when there is none to be had.
    bool _rereadReportFromFile(std::string_view dataType, std::optional<DocumentError>& error);

    PlistValue _rigscanDictionary;         // data type -> cached record
    // Bumped whenever the cache is replaced: a late asynchronous result of
    // an older generation is not stored.
    std::uint64_t _cacheGeneration = 0;
    PlistValue _dataTypes;                 // data type -> parent; null until built
    PlistValue _detailLevelsForDataTypes;  // data type -> level
    bool _loadedFromFile = false;
    std::int32_t _detailLevel = 1;
    std::int32_t _maximumDetailLevel = 0;
    std::vector<std::string> _localizableUnits;
    std::shared_ptr<PluginBundle> _frameworkBundle;
    std::shared_ptr<RGPrintAccessoryController> _printAccessoryController;
    std::shared_ptr<Image> _modelIcon;
    std::shared_ptr<IconService> _iconService;
};

}  // namespace rg

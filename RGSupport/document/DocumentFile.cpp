// The report document file and the exports: the XML text of report records,
// the content of each document type, opening a report document (all or
// nothing), and saving, which gathers every report first.
#include <RGSupport/OutputFile.h>
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/ReportKeys.h>

#include "locale/EnvironmentScope.h"
#include "plist/Utf.h"
#include "records/LiteralMarks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace rg {
namespace {

constexpr std::int32_t kNoLevel = -255;  // the maximum level before any record raises it
// The key as the string table stores it: the six characters \U2026 at its end.
constexpr std::string_view kSavingTitleKey = "Saving System Report\\U2026";

// Text as UTF-16, little-endian, after the byte-order mark FF FE. Bytes that
// are not UTF-8 become U+FFFD rather than ending the text.
std::string utf16LittleEndianWithMark(std::string_view utf8) {
    std::string out;
    out.reserve(2 + utf8.size() * 2);
    out.push_back(static_cast<char>(0xFF));
    out.push_back(static_cast<char>(0xFE));
    auto unit = [&out](char32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>((u >> 8) & 0xFF));
    };
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t c;
        std::size_t length = detail::decodeUtf8(p, utf8.size(), i, c);
        if (length == 0) {
            c = 0xFFFD;
            length = 1;
        }
        i += length;
        if (c >= 0x10000) {
            char32_t v = c - 0x10000;
            unit(0xD800 + (v >> 10));
            unit(0xDC00 + (v & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

// The whole file (or device, or FIFO) up to the input limit, or the reason.
bool readWholeFile(const std::string& path, std::string& bytes, std::optional<DocumentError>& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int code = errno;
        error = DocumentError{path + ": " + std::strerror(code), code};
        return false;
    }
    if (struct stat st; ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        error = DocumentError{path + ": " + std::strerror(EISDIR), EISDIR};
        return false;
    }
    std::string why;
    errno = 0;
    std::optional<std::string> read = readStreamBytes(fd, &why);
    const int code = errno ? errno : EFBIG;  // only a failed call sets errno; else the limit was passed
    ::close(fd);
    if (!read) {
        error = DocumentError{path + ": " + why, code};
        return false;
    }
    bytes = std::move(*read);
    return true;
}

// The level a record of a report document claims: a number, else 0.
std::int32_t recordLevel(const PlistValue& record) {
    PlistValue level = record.get(keys::kDetailLevel);
    return level.isNumber() ? level.int32Value() : 0;
}

// The level of the document that saved the record, when it says.
std::optional<std::int32_t> savedLevel(const PlistValue& record) {
    PlistValue level = record.get(keys::kSavedDetailLevel);
    if (!level.isNumber()) return std::nullopt;
    return level.int32Value();
}

// A record filtered below the level it was saved at tells the level it now
// holds, so that no export labels it with the higher one.
void lowerSavedLevel(PlistValue& record, std::int32_t level) {
    if (std::optional<std::int32_t> saved = savedLevel(record); saved && *saved > level)
        record.set(keys::kSavedDetailLevel, PlistValue::integer(level));
}

}  // namespace

// Each record tells the level it was filtered at, so that a document saved
// at full opens at full even when every data type is listed at mini (a
// shallow copy: the cached records stay as they are).
PlistValue RGDocument::_recordsAsSaved(const PlistValue& records) const {
    const std::int32_t level = _detailLevel;
    PlistValue result = PlistValue::array();
    for (const PlistValue& record : records.elements()) {
        if (!record.isDictionary()) {
            result.append(record);
            continue;
        }
        PlistValue copy = PlistValue::dictionary();
        for (const PlistDictEntry& entry : record.entries()) copy.set(entry.key, entry.value);
        copy.set(keys::kSavedDetailLevel, PlistValue::integer(level));
        result.append(copy);
    }
    return result;
}

namespace {

// A record of a report document that can be shown: a dictionary naming its
// data type with a non-empty string.
bool isUsableRecord(const PlistValue& element) {
    if (!element.isDictionary()) return false;
    PlistValue dataType = element.get(keys::kDataType);
    return dataType.isString() && !dataType.stringValue().empty();
}

}  // namespace

std::int32_t RGDocument::detailLevelOfRecords(const PlistValue& records) {
    std::int32_t level = kNoLevel;
    std::optional<std::int32_t> savedAt;  // the highest level a record says it was saved at
    for (const PlistValue& record : records.elements()) {
        if (!isUsableRecord(record)) continue;
        level = std::max(level, recordLevel(record));
        if (std::optional<std::int32_t> saved = savedLevel(record)) savedAt = std::max(savedAt.value_or(kNoLevel), *saved);
    }
    // Files that tell their saving level open at it; older files by their
    // data types' levels alone.
    return savedAt ? std::max(level, *savedAt) : level;
}

std::string RGDocument::xmlPropertyListRepresentation() {
    return xmlPropertyListRepresentationForDataTypes(dataTypes());
}

std::string RGDocument::xmlPropertyListRepresentationForDataTypes(const std::vector<std::string>& dataTypes) {
    return _xmlPropertyListRepresentationForArray(reportsForDataTypes(dataTypes));
}

std::string RGDocument::_xmlPropertyListRepresentationForArray(const PlistValue& array) {
    // The writer replaces every character outside the XML 1.0 ranges (C0
    // controls but tab, line feed and carriage return; U+FFFE, U+FFFF; bytes
    // that are not UTF-8) by "?" as it encodes, in keys and strings alike.
    PlistWriteResult xml = writePlistXml(array, XmlInvalidChars::Replace);
    return xml.ok ? std::move(xml.bytes) : std::string();
}

AttributedString RGDocument::richTextRepresentation() {
    const locale::EnvironmentScope scope;
    AttributedString text = reportHeader();
    text.append(attributedStringForDataTypes(dataTypes()));
    return text;
}

std::optional<std::string> RGDocument::dataOfType(std::string_view type, std::optional<DocumentError>& error) {
    error.reset();
    if (type == kSystemReportType) {
        PlistWriteResult xml =
            writePlistXml(_recordsAsSaved(reportsForDataTypes(dataTypes())), XmlInvalidChars::Replace);
        // A report that cannot be written must fail the save, not leave an empty file.
        if (!xml.ok) {
            error = DocumentError{"cannot write the report document: " + xml.error};
            return std::nullopt;
        }
        return std::move(xml.bytes);
    }
    if (type == kRichTextType) return writeRTF(richTextRepresentation());
    if (type == kPlainTextType) return utf16LittleEndianWithMark(plainTextRepresentation());
    return std::nullopt;  // the writer turns this into an error
}

DocumentBase::ContentWriter RGDocument::contentWriterOfType(std::string_view type,
                                                           std::optional<DocumentError>& error) {
    if (type != kRichTextType) return DocumentBase::contentWriterOfType(type, error);
    error.reset();
    auto text = std::make_shared<AttributedString>(richTextRepresentation());
    return [text](OutputFile& file, OutputFileError& failure) {
        return writeRTF(*text, [&](std::string_view piece) { return file.write(piece, failure); });
    };
}

bool RGDocument::readFromURL(const std::string& url, std::string_view type, std::optional<DocumentError>& error) {
    error.reset();
    if (type == kSystemReporterType) {
        // Accepted without reading: a live document again.
        _rigscanDictionary = PlistValue::dictionary();
        ++_cacheGeneration;
        _loadedFromFile = false;
        return true;
    }
    // Every failure below says why, in one line that begins with the file.
    auto fail = [&](std::string_view why) {
        error = DocumentError{url + ": " + std::string(why)};
        return false;
    };
    if (type != kSystemReportType) return fail("a document of type " + std::string(type) + " cannot be opened");

    // Reading is all or nothing: the file is read and parsed before anything
    // of the document changes, so a file that is gone or garbage (also on a
    // revert) leaves the reports, catalogue and level as they were.
    std::string bytes;
    if (!readWholeFile(url, bytes, error)) return false;
    if (bytes.empty()) return fail("an empty file, not a report document");
    PlistParseResult parsed = parsePlist(bytes, kPlistFormsDocument, PlistMutability::Mutable);
    bytes = std::string();
    if (!parsed.ok()) return fail(parsed.error);
    if (!parsed.value.isArray())
        return fail(std::string("not a report document (its root is ") + plistKindName(parsed.value) +
                    ", not an array of records)");
    records::removeLiteralMarks(parsed.value);  // files saved while versions and serials carried a mark

    const std::int32_t fileLevel = detailLevelOfRecords(parsed.value);
    std::vector<PlistValue> records;
    for (PlistValue record : parsed.value.elements()) {
        if (!isUsableRecord(record)) continue;
        // A parent of the wrong kind names no parent: the record goes to the top.
        if (const PlistValue* parent = record.find(keys::kParentDataType); parent && !parent->isString())
            record.remove(keys::kParentDataType);
        records.push_back(std::move(record));
    }
    if (records.empty())
        return fail(parsed.value.empty() ? "not a report document (it holds no records)"
                                         : "not a report document (no record names its data type)");

    PlistValue oldCache = std::move(_rigscanDictionary);
    PlistValue oldDataTypes = std::move(_dataTypes);
    PlistValue oldLevels = std::move(_detailLevelsForDataTypes);
    const std::int32_t oldDetailLevel = _detailLevel, oldMaximum = _maximumDetailLevel;
    const bool oldLoaded = _loadedFromFile;

    // An empty catalogue, not an absent one, so that it is never rebuilt
    // from the reporter packages.
    _rigscanDictionary = PlistValue::dictionary();
    _dataTypes = PlistValue::dictionary();
    _detailLevelsForDataTypes = PlistValue::dictionary();
    _maximumDetailLevel = kNoLevel;
    // Never above the document's own level. It is lowered before the records
    // are filtered, so that they are filtered at the level the document then
    // shows (and a revert gives the same records).
    _detailLevel = std::min(_detailLevel, fileLevel);
    // What the XML parser returns is a new mutable tree that shares nothing,
    // so its records are filtered and cached as they are. The binary form can
    // share containers between records, so those are copied first. Either
    // way the text stays as the file holds it: the parsers give valid UTF-8.
    const bool unshared = parsed.format == PlistFormat::Xml;
    for (PlistValue& fileRecord : records) {
        std::string dataType(fileRecord.get(keys::kDataType).stringValue());
        PlistValue stored = unshared ? fileRecord : fileRecord.deepCopy();
        _enforceDetailLevelForPlist(stored, stored.get(keys::kProperties));  // definitions read before filtering
        if (!stored.contains(keys::kParentDataType)) {
            if (std::optional<std::string> parent = parentOfDataType(dataType))
                stored.set(keys::kParentDataType, PlistValue::string(*parent));
        }
        _rigscanDictionary.set(dataType, stored);
        lowerSavedLevel(stored, _detailLevel);
        PlistValue parent = stored.get(keys::kParentDataType);
        _addDataType(dataType, parent.isString() ? std::optional<std::string_view>(parent.stringValue()) : std::nullopt,
                     recordLevel(fileRecord));
    }
    if (_rigscanDictionary.empty()) {
        _rigscanDictionary = std::move(oldCache);
        _dataTypes = std::move(oldDataTypes);
        _detailLevelsForDataTypes = std::move(oldLevels);
        _detailLevel = oldDetailLevel;
        _maximumDetailLevel = oldMaximum;
        _loadedFromFile = oldLoaded;
        return fail("not a report document (no record could be stored)");
    }
    ++_cacheGeneration;
    _maximumDetailLevel = std::max(_maximumDetailLevel, fileLevel);  // the level it was saved at, where it says
    _detailLevel = std::min(_detailLevel, _maximumDetailLevel);
    _loadedFromFile = true;
    return true;
}

void RGDocument::_enforceDetailLevelForCache() {
    std::vector<std::pair<std::string, PlistValue>> filtered;
    for (const PlistDictEntry& entry : _rigscanDictionary.entries()) {
        if (!entry.value.isDictionary()) continue;
        PlistValue copy = entry.value.deepCopy();
        _enforceDetailLevelForPlist(copy, copy.get(keys::kProperties));  // definitions read before filtering
        lowerSavedLevel(copy, _detailLevel);
        filtered.emplace_back(entry.key, std::move(copy));
    }
    for (auto& [dataType, record] : filtered) _rigscanDictionary.set(dataType, std::move(record));
}

bool RGDocument::_rereadReportFromFile(std::string_view dataType, std::optional<DocumentError>& error) {
    error.reset();
    if (!fileURL()) {
        error = DocumentError{"the document has no file"};
        return false;
    }
    // The whole file read as an open reads it, by a document of this one's
    // level, so that the section is checked and filtered exactly alike.
    std::shared_ptr<RGDocument> reader = RGDocument::create();
    if (!reader) {
        error = DocumentError{"cannot create a document to read " + *fileURL()};
        return false;
    }
    reader->setDetailLevel(_detailLevel);
    if (!reader->readFromURL(*fileURL(), fileType().value_or(""), error)) return false;
    PlistValue record = reader->reportCache().get(dataType);
    if (!record) {
        error = DocumentError{*fileURL() + ": holds no record of " + std::string(dataType)};
        return false;
    }
    _rigscanDictionary.set(dataType, record);
    return true;
}

namespace {

// One save in flight: its counter, shared by the callbacks of its data types.
struct SaveState {
    std::string url;
    std::string type;
    SaveOperation operation;
    RGDocument::SaveCompletion completion;
    std::shared_ptr<WindowController> controller;
    std::size_t total = 0;
    std::size_t done = 0;
};

}  // namespace

void RGDocument::saveToURL(const std::string& url, std::string_view type, SaveOperation operation,
                           SaveCompletion completionHandler) {
    auto state = std::make_shared<SaveState>();
    state->url = url;
    state->type = std::string(type);
    state->operation = operation;
    state->completion = std::move(completionHandler);
    if (!windowControllers().empty()) state->controller = windowControllers().back();
    if (state->controller) {
        std::string title = _frameworkBundle ? _frameworkBundle->localizedString(kSavingTitleKey)
                                             : std::string(kSavingTitleKey);
        state->controller->showProgressSheetWithTitle(title);
    }

    auto finish = [](RGDocument& document, SaveState& save) {
        std::optional<DocumentError> error;
        if (document.writeSafelyToURL(save.url, save.type, save.operation, error) &&
            save.operation != SaveOperation::SaveTo) {
            // Only save and save-as move the document; an exported copy leaves it alone.
            document.setFileURL(save.url);
            document.setFileType(save.type);
        }
        if (save.controller) save.controller->hideProgressSheet();
        if (save.completion) save.completion(error);
    };

    std::vector<std::string> types = dataTypes();
    state->total = types.size();
    if (types.empty()) {
        finish(*this, *state);  // nothing to gather: no callback would ever write
        return;
    }
    for (const std::string& dataType : types) {
        // An asynchronous request holds the document until its callback has
        // run; a synchronous one calls back inside this call.
        reportForDataType(dataType, nullptr, [this, state, finish](const std::string&, const std::shared_ptr<void>&) {
            state->done += 1;
            if (state->controller)
                state->controller->updateProgressPercentage(static_cast<double>(state->done) * 100.0 /
                                                            static_cast<double>(state->total));
            if (state->done == state->total) finish(*this, *state);
        });
    }
}

std::vector<std::string> RGDocument::writableTypes() const {
    return {std::string(kSystemReportType), std::string(kRichTextType), std::string(kPlainTextType)};
}

std::vector<std::string> RGDocument::writableTypesForSaveOperation(SaveOperation operation) const {
    std::vector<std::string> types = DocumentBase::writableTypesForSaveOperation(operation);
    if (operation == SaveOperation::SaveTo)
        types.erase(std::remove(types.begin(), types.end(), kSystemReportType), types.end());
    return types;
}

}  // namespace rg

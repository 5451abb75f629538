/*
 * Turns the raw body of an upload into a report ready to store, or into an HTTP status with a
 * one-line reason. readUpload() drives it: the body is split into form parts, the serial number is
 * checked, and the document is inflated or cut out of the body. The document is then parsed,
 * checked record by record and, if need be, rewritten as XML. The form parts are views into the
 * body, so the body must stay unmoved until the last of them has been used. The first check that
 * fails ends the work with its refusal.
 */
#include "collector/UploadReader.h"

#include "collector/MultipartForm.h"

#include <RGSupport/PlistCodec.h>
#include <RGSupport/ReportKeys.h>

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <set>
#include <utility>

namespace rg::collector {
namespace {

// Part names are compared byte for byte, so case matters.
constexpr std::string_view kSerialPart = "serial_number";
constexpr std::string_view kProfilePart = "profile";

// Builds a fresh verdict, so a refusal carries no serial number, document or records, however far
// the reading had come.
UploadVerdict refuse(int status, std::string why) {
    UploadVerdict verdict;
    verdict.status = status;
    verdict.error = std::move(why);
    return verdict;
}

// A zlib stream's two-byte header (RFC 1950): deflate, a window of at most
// 32 KiB, no preset dictionary, and the check bits. A report document
// begins with "<", white space, a byte-order mark or "bplist", none of which fits.
bool hasZlibHeader(std::string_view bytes) {
    if (bytes.size() < 2) return false;
    const auto cmf = static_cast<unsigned char>(bytes[0]), flg = static_cast<unsigned char>(bytes[1]);
    // The two bytes, read as one big-endian number, must be a multiple of 31. For example 0x78
    // 0x9C gives 30876 = 31 * 996, with method 8 and window code 7, and passes; "<" is 0x3C, whose
    // low four bits are 12, and fails at once.
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (flg & 0x20) == 0 && ((cmf << 8) | flg) % 31 == 0;
}

// readUpload() gives each failure its own message; TooLarge alone becomes status 413, the others
// 400.
enum class Inflated { Ok, TooLarge, Truncated, Corrupt, TrailingData };

// The zlib stream in input, inflated into out up to maxBytes.
Inflated inflateBounded(std::string_view input, std::size_t maxBytes, std::string& out) {
    // Zeroed fields make zlib use its own allocator and start without input.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) throw std::bad_alloc();
    // Frees zlib's state on every way out, including the exception that a failed resize throws.
    struct End {
        z_stream* s;
        ~End() { inflateEnd(s); }
    } end{&stream};
    // One byte past the limit tells a document of exactly maxBytes from a larger one.
    const std::size_t ceiling = maxBytes + 1;
    std::string buffer;
    // A first guess of four times the input, at least 64 KiB and at most the ceiling. 100 KiB of
    // input starts with a 400 KiB buffer, so a tiny upload does not cost maxBytes of memory up
    // front.
    buffer.resize(std::min(ceiling, std::max<std::size_t>(input.size() * 4, 64 * 1024)));
    std::size_t produced = 0;
    std::size_t consumed = 0;
    for (;;) {
        // zlib counts input in a uInt, so a larger body is handed over in steps. consumed counts
        // the bytes handed over, not those zlib has used; the unused ones are in avail_in.
        if (stream.avail_in == 0 && consumed < input.size()) {
            const std::size_t step = std::min<std::size_t>(input.size() - consumed, UINT_MAX);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
            stream.avail_in = static_cast<uInt>(step);
            consumed += step;
        }
        if (produced == buffer.size()) {
            if (buffer.size() == ceiling) return Inflated::TooLarge;
            // Doubling may move the buffer, which is why next_out is set again from produced on
            // each round.
            buffer.resize(std::min(ceiling, buffer.size() * 2));
        }
        const std::size_t room = std::min<std::size_t>(buffer.size() - produced, UINT_MAX);
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data() + produced);
        stream.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&stream, Z_NO_FLUSH);
        produced += room - stream.avail_out;
        // Tested before the end of the stream, so that a document which ends exactly one byte past
        // the limit is refused too.
        if (produced > maxBytes) return Inflated::TooLarge;
        if (rc == Z_STREAM_END) {
            // Bytes left over may still be with zlib or not yet handed over, so both are checked.
            if (stream.avail_in != 0 || consumed < input.size()) return Inflated::TrailingData;
            buffer.resize(produced);
            // out is written on success only.
            out = std::move(buffer);
            return Inflated::Ok;
        }
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR) return Inflated::Corrupt;
        // Z_BUF_ERROR or Z_OK: no progress is possible once all input is in
        // and there is still room for output.
        if (stream.avail_in == 0 && consumed == input.size() && stream.avail_out != 0) return Inflated::Truncated;
    }
}

// Each element a record: a dictionary naming its data type, each data type
// once, its items (where given) an array. The reasons name no content.
std::string checkRecords(const PlistValue& records) {
    // An empty string means that the records are in order; otherwise the result is the reason for
    // the first fault met.
    if (!records.isArray()) return "the report document is not an array of records";
    if (records.empty()) return "the report document holds no records";
    if (records.size() > kMaxRecords)
        return "the report document holds more than " + std::to_string(kMaxRecords) + " records";
    // The set holds views, not copies, so the text behind stringValue() has to outlive the loop.
    std::set<std::string_view> dataTypes;
    std::size_t index = 0;
    for (const PlistValue& record : records.elements()) {
        // Records are counted from 0 in the messages.
        const std::string where = "record " + std::to_string(index++);
        if (!record.isDictionary()) return where + " is not a dictionary";
        const PlistValue* dataType = record.find(keys::kDataType);
        if (!dataType || !dataType->isString() || dataType->stringValue().empty()) return where + " names no data type";
        if (!dataTypes.insert(dataType->stringValue()).second)
            return where + " repeats the data type of an earlier record";
        // A record without items passes.
        if (const PlistValue* items = record.find(keys::kItems); items && !items->isArray())
            return where + " has items that are not an array";
    }
    return {};
}

}  // namespace

// Decodes each sequence and checks the code point it yields. C3 A9 gives (3 << 6) | 0x29 = U+00E9.
// Empty input passes, and so does a NUL byte, which is why readUpload() looks for NUL separately.
bool isUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        char32_t code, least;
        if ((c & 0xE0) == 0xC0) {
            length = 2, code = c & 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, code = c & 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, code = c & 0x07, least = 0x10000;
        } else {
            // A continuation byte (80 to BF) or F8 to FF cannot begin a sequence.
            return false;
        }
        // The sequence must fit in what is left, so the loop below stays inside the input.
        if (n - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (p[i + k] & 0x3F);
        }
        // least is the smallest code point that needs this length: C0 80 decodes to 0, below 0x80,
        // and is refused as overlong.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

UploadVerdict readUpload(std::string body, std::string_view boundary, std::size_t maxDocumentBytes) {
    FormParseResult form = parseMultipartForm(body, boundary);
    if (!form.ok()) return refuse(400, form.error);
    const FormPart* serial = nullptr;
    const FormPart* profile = nullptr;
    for (const FormPart& part : form.parts) {
        // slot points at the pointer to fill, so one test for duplicates serves both parts.
        const FormPart** slot = part.name == kSerialPart ? &serial : part.name == kProfilePart ? &profile : nullptr;
        if (!slot) continue;  // a part this collector does not know of says nothing about the report
        if (*slot) return refuse(400, "the form has two \"" + part.name + "\" parts");
        *slot = &part;
    }
    if (!serial) return refuse(400, "the form has no \"serial_number\" part");
    if (!profile) return refuse(400, "the form has no \"profile\" part");
    if (serial->content.empty()) return refuse(400, "the serial number is empty");
    if (serial->content.size() > kMaxSerialNumberBytes)
        return refuse(400, "the serial number is longer than " + std::to_string(kMaxSerialNumberBytes) + " bytes");
    if (!isUtf8(serial->content) || serial->content.find('\0') != std::string_view::npos)
        return refuse(400, "the serial number is not UTF-8 text");
    if (profile->content.empty()) return refuse(400, "the report document is empty");

    UploadVerdict verdict;
    // Copied now, because the body behind this view is released or moved below.
    verdict.report.serialNumber = std::string(serial->content);
    std::string& document = verdict.report.document;
    if (hasZlibHeader(profile->content)) {
        switch (inflateBounded(profile->content, maxDocumentBytes, document)) {
            case Inflated::Ok:
                break;
            case Inflated::TooLarge:
                return refuse(413, "the report document is larger than " + std::to_string(maxDocumentBytes) +
                                       " bytes once decompressed");
            case Inflated::Truncated:
                return refuse(400, "the compressed report document is truncated");
            case Inflated::Corrupt:
                return refuse(400, "the compressed report document is corrupt");
            case Inflated::TrailingData:
                return refuse(400, "data follows the compressed report document");
        }
        // Frees the compressed bytes before parsing. The views in form dangle from here on.
        body = std::string();
    } else {
        // Cut the document out of the body in place rather than copy it.
        const std::size_t offset = static_cast<std::size_t>(profile->content.data() - body.data());
        const std::size_t size = profile->content.size();
        // Offset and size are taken before this, since clearing the parts leaves profile dangling.
        form.parts.clear();
        document = std::move(body);
        // The tail goes first, then the head: a document of 1000 bytes at offset 200 is cut to
        // 1200 bytes, then loses the first 200.
        document.resize(offset + size);
        document.erase(0, offset);
    }
    // Catches the document sent uncompressed; inflateBounded() has already held the other kind to
    // the limit.
    if (document.size() > maxDocumentBytes)
        return refuse(413, "the report document is larger than " + std::to_string(maxDocumentBytes) + " bytes");

    PlistParseResult parsed = parsePlist(document, kPlistFormsDocument);
    if (!parsed.ok()) return refuse(400, "the report document does not parse: " + parsed.error);
    if (std::string why = checkRecords(parsed.value); !why.empty()) return refuse(400, why);
    // The store keeps the document as XML text: the bytes as sent when they
    // are that, else the reader's records written anew.
    if (parsed.format != PlistFormat::Xml || !isUtf8(document) || document.find('\0') != std::string::npos) {
        PlistWriteResult xml = writePlistXml(parsed.value, XmlInvalidChars::Replace);
        if (!xml.ok) return refuse(400, "the report document cannot be kept as XML: " + xml.error);
        document = std::move(xml.bytes);
    }
    // Moved last, since the XML above is written from the same value.
    verdict.report.records = std::move(parsed.value);
    return verdict;
}

}  // namespace rg::collector

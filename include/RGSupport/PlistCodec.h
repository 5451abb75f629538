// Reading and writing property lists: XML, the binary "bplist00" form, the
// text form of string tables ("key" = "value";), and JSON for scripts.
// Nothing here throws for bad input: results carry an error description.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PlistValue.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rg {

// The forms a caller accepts; parse() detects which one the bytes hold.
enum PlistForm : unsigned {
    kPlistFormXml = 1u << 0,
    kPlistFormBinary = 1u << 1,
    kPlistFormText = 1u << 2,
    kPlistFormsDocument = kPlistFormXml | kPlistFormBinary,  // report tool output, report documents
    kPlistFormsAll = kPlistFormXml | kPlistFormBinary | kPlistFormText,  // string tables
};

enum class PlistFormat { None, Xml, Binary, Text };
enum class PlistMutability { Mutable, Immutable };

RG_EXPORT const char* plistFormatName(PlistFormat format) noexcept;  // "xml", "binary", "text", "none"

struct PlistParseResult {
    PlistValue value;  // null on failure
    PlistFormat format = PlistFormat::None;
    std::string error;  // one line, set on failure
    bool ok() const noexcept { return !value.isNull(); }
};

RG_EXPORT PlistParseResult parsePlist(std::string_view bytes, unsigned forms,
                                      PlistMutability mutability = PlistMutability::Mutable);

// The three parsers on their own (parsePlist picks one of them).
RG_EXPORT PlistParseResult parsePlistXml(std::string_view bytes, PlistMutability mutability);
RG_EXPORT PlistParseResult parsePlistBinary(std::string_view bytes, PlistMutability mutability);
RG_EXPORT PlistParseResult parsePlistText(std::string_view bytes, PlistMutability mutability);

// The largest input that the readers below take, and the largest size that
// a binary property list may expand to (shared strings and containers
// counted at every reference): 1 GiB unless the environment's
// RIGSCAN_INPUT_LIMIT gives a byte count or setInputLimit set one.
RG_EXPORT std::size_t inputLimit();
// Sets the limit for the whole process; 0 returns to the environment's or the default.
RG_EXPORT void setInputLimit(std::size_t bytes) noexcept;

// The bytes of a whole regular file; nullopt, with a one-line reason in
// error (when given: "PATH: why"), when it cannot be read or is larger
// than inputLimit(). Anything else (a FIFO, a device, a folder) is refused
// without waiting for it.
RG_EXPORT std::optional<std::string> readFileBytes(const std::string& path, std::string* error = nullptr);
// The same for an input that a user names: also a FIFO or a character
// device, read to its end and refused once it passes inputLimit().
RG_EXPORT std::optional<std::string> readInputBytes(const std::string& path, std::string* error = nullptr);
// Reads fd to its end (standard input, a pipe, a device or a file) under
// inputLimit(); error gets the reason alone. The descriptor stays open.
RG_EXPORT std::optional<std::string> readStreamBytes(int fd, std::string* error = nullptr);
// Reads a whole file and parses it; a read failure is reported in error
// ("PATH: why"). Parses as readPlistInput does.
RG_EXPORT PlistParseResult readPlistFile(const std::string& path, unsigned forms,
                                         PlistMutability mutability = PlistMutability::Mutable);
// Reads the input that a user names, as readInputBytes does ("-" is standard
// input), and parses it as parsePlist does. An XML document in a regular file
// is parsed as it is read, a piece at a time, so it is never held whole;
// anything else is read whole first. A failure to read or to parse is one
// line in error, without the name. With refuseBlank, an input of nothing but
// white space is refused (parsePlist reads it as an empty string table).
RG_EXPORT PlistParseResult readPlistInput(const std::string& path, unsigned forms, PlistMutability mutability,
                                          bool refuseBlank = false);
// The dictionary at path (XML or binary, immutable), or null when the file is missing,
// unreadable, malformed or does not hold a dictionary.
RG_EXPORT PlistValue readPlistDictionary(const std::string& path);

// What the XML writer does with a character that XML 1.0 cannot hold
// (C0 controls other than tab, line feed and carriage return, lone
// surrogates, U+FFFE, U+FFFF, invalid UTF-8).
enum class XmlInvalidChars {
    Fail,     // the write fails with an error naming the key path
    Replace,  // each such character is written as "?"
};

struct PlistWriteResult {
    std::string bytes;
    std::string error;  // one line, set on failure
    bool ok = false;
};

// XML 1.0 in UTF-8, starting with the XML declaration and <plist version="1.0">.
RG_EXPORT PlistWriteResult writePlistXml(const PlistValue& value,
                                         XmlInvalidChars invalid = XmlInvalidChars::Fail);
// The same handed to sink in pieces (about 1 MiB each) as it is made, so that
// the whole document is never held in memory; the result's bytes stay empty.
// A false from sink stops the write. After a failure, what sink got is not a
// whole document: give it to something that can be abandoned (a temporary file).
RG_EXPORT PlistWriteResult writePlistXml(const PlistValue& value, XmlInvalidChars invalid,
                                         const std::function<bool(std::string_view)>& sink);
// A copy with new mutable containers all the way down whose strings and keys
// hold what writePlistXml with Replace writes: "?" for each character that
// XML cannot hold. Null, with a one-line reason in error, for what the
// writer cannot write at all: a null value inside, a date outside the years
// 0001-9999, nesting deeper than kPlistMaxDepth.
RG_EXPORT PlistValue plistWithXmlText(const PlistValue& value, std::string* error = nullptr);
RG_EXPORT PlistWriteResult writePlistBinary(const PlistValue& value);
// The same handed to sink in pieces as it is made, as writePlistXml does.
RG_EXPORT PlistWriteResult writePlistBinary(const PlistValue& value,
                                            const std::function<bool(std::string_view)>& sink);
// JSON: dates as ISO 8601 strings, data as base64 strings, non-finite reals as null.
RG_EXPORT PlistWriteResult writePlistJson(const PlistValue& value);
// The same handed to sink in pieces (about 1 MiB each) as it is made; the
// result's bytes stay empty. A value that cannot be written fails before
// sink gets anything, so only a false from sink stops the write half-way.
RG_EXPORT PlistWriteResult writePlistJson(const PlistValue& value,
                                          const std::function<bool(std::string_view)>& sink);

}  // namespace rg

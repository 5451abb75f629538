// UploadReader: from the body of an upload to the report that the store
// takes, or the status and one-line reason for refusing it. The document is
// read with the library's own property-list reader and its limits.
#pragma once

#include "store/FleetStore.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace rg::collector {

// The longest serial number taken, in bytes.
inline constexpr std::size_t kMaxSerialNumberBytes = 4096;
// The most records (data types) in a report: a report has some dozens, and
// each is a row written while the upload holds the database's write lock.
inline constexpr std::size_t kMaxRecords = 1024;

struct UploadVerdict {
    int status = 0;                // 0: taken; else the HTTP status that refuses it (400 or 413)
    std::string error;             // one line, set when refused
    fleet::IncomingReport report;  // serial number, document and records, when taken
};

// body is the whole request body (taken over, so that an uncompressed
// document is cut out of it in place); maxDocumentBytes bounds the document
// once decompressed.
UploadVerdict readUpload(std::string body, std::string_view boundary, std::size_t maxDocumentBytes);

// Whether bytes are UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool isUtf8(std::string_view bytes);

}  // namespace rg::collector

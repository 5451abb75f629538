// MultipartForm: a strict reader of multipart/form-data bodies (RFC 7578),
// as the report upload sends them. It reads the body in place: every part's
// name, file name, type and content are views into the body, nothing is copied.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rg::collector {

struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::string contentType;   // empty: none given
    std::string_view content;  // a view into the body
};

struct FormParseResult {
    std::vector<FormPart> parts;
    std::string error;  // one line, set on failure
    bool ok() const noexcept { return error.empty(); }
};

// What a Content-Type header says of a form.
struct FormContentType {
    bool isForm = false;   // multipart/form-data, whatever its parameters
    std::string boundary;  // empty when missing or invalid
    std::string error;     // why the boundary is unusable, when isForm
};

FormContentType readFormContentType(std::string_view headerValue);

// At most this many parts, each with at most this much header text: a form
// of the upload holds two small ones.
inline constexpr std::size_t kMaxFormParts = 16;
inline constexpr std::size_t kMaxPartHeaderBytes = 8192;

// The parts of body, delimited by boundary. No preamble, and nothing after
// the closing delimiter but one line end: the library sends neither.
FormParseResult parseMultipartForm(std::string_view body, std::string_view boundary);

}  // namespace rg::collector

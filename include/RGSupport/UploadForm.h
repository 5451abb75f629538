// UploadForm: the request body of a report upload, a multipart/form-data
// form built once, so that a preview shows exactly the bytes that the upload
// sends (the boundary comes from the content, not from chance).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace rg {

struct UploadFormPart {
    std::string name;
    std::string filename;     // empty: a plain field
    std::string contentType;  // empty: none given
    std::size_t offset = 0;   // where its content starts in the body
    std::size_t size = 0;     // its content's length in bytes
};

struct UploadForm {
    std::string contentType;  // "multipart/form-data; boundary=..."
    std::string body;
    std::vector<UploadFormPart> parts;
};

}  // namespace rg

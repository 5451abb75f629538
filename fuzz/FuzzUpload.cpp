// libFuzzer target for the collector's upload reader: any body, read as a
// form with the boundary "b", gives either a report the store can take (a
// serial number that is UTF-8 text, a document, an array of records) or a
// 400 or 413 with one line, and the form reader's parts lie inside the body.
#include "collector/MultipartForm.h"
#include "collector/UploadReader.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

constexpr std::size_t kLimit = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const rg::collector::FormParseResult form = rg::collector::parseMultipartForm(body, "b");
    require(form.ok() || form.parts.empty());
    require(form.parts.size() <= rg::collector::kMaxFormParts);
    for (const rg::collector::FormPart& part : form.parts) {
        require(!part.name.empty());
        require(part.content.data() >= body.data() && part.content.data() + part.content.size() <= body.data() + size);
    }
    const rg::collector::UploadVerdict verdict = rg::collector::readUpload(body, "b", kLimit);
    if (verdict.status != 0) {
        require(verdict.status == 400 || verdict.status == 413);
        require(!verdict.error.empty() && verdict.error.find('\n') == std::string::npos);
        return 0;
    }
    require(form.ok());
    const rg::fleet::IncomingReport& report = verdict.report;
    require(!report.serialNumber.empty() && rg::collector::isUtf8(report.serialNumber));
    require(!report.document.empty() && report.document.size() <= kLimit && rg::collector::isUtf8(report.document));
    require(report.records.isArray() && report.records.size() > 0);
    return 0;
}

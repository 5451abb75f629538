// RGDocument's core: construction, destruction and the detail level. The
// other operations live in the files of their subsystem.
#include <RGSupport/RGDocument.h>
#include <RGSupport/ReportKeys.h>

namespace rg {

const std::vector<std::string>& RGDocument::defaultLocalizableUnits() {
    // XB is the unit above PB. Longer suffixes come before those they end with.
    static const std::vector<std::string> units = {" XB",    " PB",  " TB",  " GB",  " MB", " KB",
                                                   " bytes", " GHz", " MHz", " KHz", " Hz"};
    return units;
}

RGDocument::RGDocument()
    : _rigscanDictionary(PlistValue::dictionary()),
      _localizableUnits(defaultLocalizableUnits()),
      _frameworkBundle(PluginBundle::libraryBundle()) {}  // the document class is the library's own

std::shared_ptr<RGDocument> RGDocument::create() {
    std::shared_ptr<RGDocument> document(new RGDocument());
    document->refreshReports();
    return document;
}

RGDocument::~RGDocument() = default;

void RGDocument::setDetailLevel(std::int32_t level) {
    switch (level) {
    case kDetailCodeMini:
        level = keys::kDetailMini;
        break;
    case kDetailCodeBasic:
        level = keys::kDetailBasic;
        break;
    case kDetailCodeFull:
        level = keys::kDetailFull;
        break;
    default:
        break;
    }
    _detailLevel = level;
    refreshReports();
}

}  // namespace rg

// The print panel's accessory that chooses what of a report is printed: the
// entire document (scope 0) or the selected section (any other scope: the
// report header and one data type). Its represented object is the job's
// PrintSettings, whose dictionary the client fills with "RGDocument",
// "RGRichTextRepresentation" and "RGDataType"; the scope is kept there too,
// as "RGScope". Its view holds the client's scope controls.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/Print.h>

#include <cstdint>
#include <set>
#include <string>

namespace rg {

class RG_EXPORT RGPrintAccessoryController : public ViewControllerBase, public PrintPanelAccessory {
public:
    // Keys of the print settings' dictionary.
    static constexpr const char* kScopeKey = "RGScope";
    static constexpr const char* kDocumentKey = "RGDocument";
    static constexpr const char* kRichTextRepresentationKey = "RGRichTextRepresentation";
    static constexpr const char* kDataTypeKey = "RGDataType";

    RGPrintAccessoryController();
    ~RGPrintAccessoryController() override;

    std::int32_t scope() const;
    // Re-fills the current print operation's text view for the scope and
    // redraws this controller's window; nothing happens for the current scope.
    void setScope(std::int32_t scope);

    PlistValue localizedSummaryItems() override;
    std::set<std::string> keyPathsForValuesAffectingPreview() override;
};

}  // namespace rg

#include "SectionsText.h"

#include "DataTypeNames.h"

#include <RGSupport/ShownText.h>

#include <algorithm>

namespace rigscan {

std::string sectionsText(rg::RGDocument& document, const std::vector<std::string>& dataTypes) {
    std::string text;
    forEachSection(document, dataTypes, [&](const std::string& dataType, const rg::PlistValue& record, bool empty) {
        if (!empty) {
            text += document.stringForDataTypes({dataType});
            return;
        }
        text += rg::shownText(document.localizedStringForKey(dataType, dataType)) +
                rg::shownText(document.localizedStringForKey(":", dataType)) + "\n\n";
        text += "    " + emptySectionText(document, record) + "\n\n";
    });
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

}  // namespace rigscan

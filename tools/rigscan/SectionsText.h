// SectionsText: the sections of a document as the text outputs show them,
// for rigscan and for the tools that show a stored report as rigscan does.
#pragma once

#include <RGSupport/PlistValue.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/ReportKeys.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace rigscan {

// Each section of the data types that the document holds: its identifier,
// its record, and whether it has nothing in it.
template <typename Visit>
void forEachSection(rg::RGDocument& document, const std::vector<std::string>& dataTypes, Visit visit) {
    // One record at a time, as reportsForDataTypes would list them, so that a
    // visitor may let go of each one once it is done with it.
    for (const std::string& dataType : dataTypes) {
        const rg::PlistValue record = document.reportForDataType(dataType);
        if (!record) continue;
        const rg::PlistValue type = record.get(rg::keys::kDataType);
        if (type.isString()) visit(std::string(type.stringValue()), record, record.get(rg::keys::kItems).empty());
    }
}

// The sections of the text outputs, each as the library renders it; a
// section with nothing in it says so instead of vanishing.
std::string sectionsText(rg::RGDocument& document, const std::vector<std::string>& dataTypes);
// The same text handed to write one section at a time, as each is made, so
// that the whole text is never held; stops at the first write that returns
// false, and returns false then.
bool writeSectionsText(rg::RGDocument& document, const std::vector<std::string>& dataTypes,
                       const std::function<bool(std::string_view)>& write);

}  // namespace rigscan

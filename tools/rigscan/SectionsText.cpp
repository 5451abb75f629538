/*
 * Renders a document's data types one section at a time, replaces NUL bytes and hands each section
 * to a callback; the string-returning form runs the same path with a callback that appends.
 */
#include "SectionsText.h"

#include "DataTypeNames.h"

#include <RGSupport/ShownText.h>

#include <cstring>

namespace rigscan {

bool writeSectionsText(rg::RGDocument& document, const std::vector<std::string>& dataTypes,
                       const std::function<bool(std::string_view)>& write) {
    bool written = true;
    std::string text;
    forEachSection(document, dataTypes, [&](const std::string& dataType, const rg::PlistValue& record, bool empty) {
        // The visitor cannot end the loop, so after a failed write the remaining sections are
        // skipped unrendered.
        if (!written) return;
        if (!empty) {
            text = document.stringForDataTypes({dataType});
        } else {
            text = rg::shownText(document.localizedStringForKey(dataType, dataType)) +
                   rg::shownText(document.localizedStringForKey(":", dataType)) + "\n\n";
            text += "    " + emptySectionText(document, record) + "\n\n";
        }
        // Overwriting in place keeps the length, so end stays valid; after a NUL in the last byte,
        // p equals end and the zero-length search returns null.
        for (char *p = text.data(), *end = p + text.size(); (p = static_cast<char*>(std::memchr(p, '\0', end - p)));)
            *p++ = ' ';
        written = write(text);
    });
    return written;
}

std::string sectionsText(rg::RGDocument& document, const std::vector<std::string>& dataTypes) {
    std::string text;
    writeSectionsText(document, dataTypes, [&text](std::string_view section) {
        text += section;
        return true;
    });
    return text;
}

}  // namespace rigscan

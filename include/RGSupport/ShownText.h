// Report text as every text output shows it: the plain and rich text, the
// printed pages, the micro report's text and the report tool's lists. A
// report document may come from anyone, so nothing in it may drive a
// terminal or the layout; the stores (XML, binary, JSON) keep the text.
#pragma once

#include <RGSupport/Export.h>

#include <string>
#include <string_view>

namespace rg {

// Control characters (C0, DEL, C1) and bytes of invalid UTF-8 become "?"; a
// value's own tab and line feed, and NUL, become a space, since a blank
// reads naturally and the lines and columns stay the renderer's. Any other
// text comes back unchanged.
RG_EXPORT std::string shownText(std::string_view text);

}  // namespace rg

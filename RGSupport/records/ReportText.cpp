/*
 * Passes raw device text to the internal cleaner, with control characters dropped.
 */
#include <RGSupport/ReportText.h>

#include "text/DeviceText.h"

namespace rg {

std::string deviceText(std::string_view raw) {
    return detail::cleanDeviceText(raw, detail::ControlCharacters::Drop);
}

}  // namespace rg

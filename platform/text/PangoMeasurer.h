// The default text measurer: Pango with fontconfig.
#pragma once

#include <RGSupport/AttributedString.h>

namespace rg::detail {

class PangoMeasurer final : public TextMeasurer {
public:
    double width(const AttributedString& text) override;
};

}  // namespace rg::detail

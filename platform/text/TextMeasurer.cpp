// The process's text measurer: an installed one (tests use fixed metrics),
// else Pango. A replaced measurer is kept alive, so a reference that a
// renderer on another thread still holds stays valid.
#include "text/PangoMeasurer.h"

#include <mutex>
#include <vector>

namespace rg {

TextMeasurer::~TextMeasurer() = default;

namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<TextMeasurer> current;
    std::vector<std::shared_ptr<TextMeasurer>> retired;
};

Installed& installed() {
    static Installed* state = new Installed;  // never destroyed: measuring may outlive static teardown
    return *state;
}

}  // namespace

TextMeasurer& textMeasurer() {
    static detail::PangoMeasurer pango;
    Installed& s = installed();
    std::lock_guard lock(s.mutex);
    if (s.current) return *s.current;
    return pango;
}

void setTextMeasurer(std::shared_ptr<TextMeasurer> measurer) {
    Installed& s = installed();
    std::lock_guard lock(s.mutex);
    if (s.current) s.retired.push_back(std::move(s.current));
    s.current = std::move(measurer);
}

}  // namespace rg

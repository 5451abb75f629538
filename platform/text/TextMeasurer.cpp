// The process's text measurer: an installed one (tests use fixed metrics),
// else Pango, which lives in a module of its own (rgsupport/rgsupport-pango.so
// beside the library) loaded on the first measurement: most programs of the
// library never lay out rich text, and Pango with its dependencies is a good
// part of a process's start-up. Without the module, widths are estimated
// from the font size. A replaced measurer is kept alive, so a reference that
// a renderer on another thread still holds stays valid.
#include <RGSupport/AttributedString.h>
#include <RGSupport/Log.h>

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

namespace rg {

TextMeasurer::~TextMeasurer() = default;

namespace {

constexpr const char* kModule = "rgsupport/rgsupport-pango.so";
constexpr const char* kEntryPoint = "rg_text_measurer_create";

// An average advance per UTF-16 code unit: enough to keep columns apart.
class EstimatingMeasurer final : public TextMeasurer {
public:
    double width(const AttributedString& text) override {
        double total = 0;
        for (const AttributedString::RunView& run : text.runViews()) {
            const Font font = run.attributes->font.value_or(Font{});
            const double advance = font.points() * (font.weight == Font::Weight::Bold ? 0.62 : 0.56);
            total += advance * static_cast<double>(run.length);
        }
        return total;
    }
};

std::string moduleFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&textMeasurer), &info) == 0 || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

TextMeasurer* loadDefault() {
    const std::string path = moduleFolder() + "/" + kModule;
    // The module stays loaded for the life of the process.
    if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        using Create = TextMeasurer* (*)();
        if (auto create = reinterpret_cast<Create>(dlsym(handle, kEntryPoint))) {
            if (TextMeasurer* measurer = create()) return measurer;
        }
        logMessage("text measurement: " + path + " has no usable " + kEntryPoint + "; widths are estimated");
    } else {
        const char* error = dlerror();
        logMessage(std::string("text measurement: cannot load the Pango module (") + (error ? error : path) +
                   "); widths are estimated");
    }
    return new EstimatingMeasurer;
}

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
    {
        Installed& s = installed();
        std::lock_guard lock(s.mutex);
        if (s.current) return *s.current;
    }
    static TextMeasurer* const fallback = loadDefault();  // never destroyed, like the module
    return *fallback;
}

void setTextMeasurer(std::shared_ptr<TextMeasurer> measurer) {
    Installed& s = installed();
    std::lock_guard lock(s.mutex);
    if (s.current) s.retired.push_back(std::move(s.current));
    s.current = std::move(measurer);
}

}  // namespace rg

// Width of styled text on one line, laid out by Pango on fontconfig fonts.
// Built as a module of its own that the library loads on the first
// measurement, so that programs which never lay out rich text (the report
// tool gathering a section, say) do not load Pango and its dependencies.
//
// Each thread gets its own font map, context and layout (Pango objects are
// not thread-safe), made on first use. The resolution is 72 dpi, so Pango's
// pixels are points. Report labels repeat a great deal, so each thread keeps
// a bounded cache of widths keyed by text and fonts.
#include <RGSupport/AttributedString.h>

#include "plist/Utf.h"

#include "text/FontconfigSetup.h"
#include "text/PangoFonts.h"

#include <pango/pangofc-fontmap.h>
#include <pango/pangoft2.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace rg::detail {

namespace {

class PangoMeasurer final : public TextMeasurer {
public:
    double width(const AttributedString& text) override;
};

constexpr std::size_t kCacheLimit = 1 << 14;  // entries; the cache starts over past it
constexpr double kDefaultTabInterval = 28;  // points between default tab stops

struct PangoState {
    PangoFontMap* map = nullptr;
    PangoContext* context = nullptr;
    PangoLayout* layout = nullptr;
    PangoFontDescription* fonts[4] = {};
    std::unordered_map<std::string, double> cache;
    std::string utf8, key;

    PangoState() {
        static const bool loaded = loadFontconfig();
        map = pango_ft2_font_map_new();
        if (loaded) pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), FcConfigGetCurrent());
        pango_ft2_font_map_set_resolution(PANGO_FT2_FONT_MAP(map), 72, 72);
        context = pango_font_map_create_context(map);
        pango_context_set_round_glyph_positions(context, FALSE);
        layout = pango_layout_new(context);
        pango_layout_set_single_paragraph_mode(layout, TRUE);
        pango_layout_set_width(layout, -1);
        PangoTabArray* tabs = pango_tab_array_new_with_positions(1, TRUE, PANGO_TAB_LEFT,
                                                                 static_cast<int>(kDefaultTabInterval));
        pango_layout_set_tabs(layout, tabs);
        pango_tab_array_free(tabs);
        makeFontDescriptions(fonts);
        pango_layout_set_font_description(layout, fonts[fontIndex(Font{})]);
    }
    ~PangoState() {
        for (PangoFontDescription* d : fonts) pango_font_description_free(d);
        g_object_unref(layout);
        g_object_unref(context);
        g_object_unref(map);
    }
    PangoState(const PangoState&) = delete;
    PangoState& operator=(const PangoState&) = delete;

    double measure(const AttributedString& text) {
        const std::u16string& units = text.utf16();
        if (units.empty()) return 0;
        const std::vector<AttributedString::RunView> runs = text.runViews();
        key.clear();
        for (const auto& run : runs) {
            char code = static_cast<char>('0' + fontIndex(run.attributes->font.value_or(Font{})));
            key.push_back(code);
            key.append(reinterpret_cast<const char*>(&run.length), sizeof run.length);
        }
        key.append(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(char16_t));
        if (auto it = cache.find(key); it != cache.end()) return it->second;

        // Runs in code units become attributes in UTF-8 bytes.
        utf8.clear();
        MarkRunLimit marks;
        PangoAttrList* list = pango_attr_list_new();
        std::size_t unit = 0;
        for (const auto& run : runs) {
            std::size_t startByte = utf8.size();
            std::size_t end = run.location + run.length;
            for (; unit < end; ++unit) {
                char32_t c = codePointForPango(units, unit);
                if (marks.joinerBefore(c)) appendUtf8(MarkRunLimit::kJoiner);
                appendUtf8(c);
            }
            PangoAttribute* a = pango_attr_font_desc_new(fonts[fontIndex(run.attributes->font.value_or(Font{}))]);
            a->start_index = static_cast<guint>(startByte);
            a->end_index = static_cast<guint>(utf8.size());
            pango_attr_list_insert(list, a);
        }
        pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));
        pango_layout_set_attributes(layout, list);
        pango_attr_list_unref(list);
        PangoRectangle logical;
        pango_layout_get_extents(layout, nullptr, &logical);
        double width = static_cast<double>(logical.width) / PANGO_SCALE;
        if (cache.size() >= kCacheLimit) cache.clear();
        cache.emplace(key, width);
        return width;
    }

    void appendUtf8(char32_t c) {
        char buffer[4];
        utf8.append(buffer, detail::appendUtf8(c, buffer));
    }
};

}  // namespace

double PangoMeasurer::width(const AttributedString& text) {
    thread_local PangoState state;
    return state.measure(text);
}

}  // namespace rg::detail

// The module's entry point: a new measurer, owned by the caller.
extern "C" __attribute__((visibility("default"))) rg::TextMeasurer* rg_text_measurer_create() {
    return new rg::detail::PangoMeasurer;
}

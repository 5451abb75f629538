// The four fonts of the rich text (regular or bold, small or standard) as
// Pango font descriptions, for the modules that lay out text with Pango.
#pragma once

#include <RGSupport/AttributedString.h>

#include <pango/pango.h>

namespace rg::detail {

inline int fontIndex(const Font& f) {
    return (f.weight == Font::Weight::Bold ? 2 : 0) + (f.size == Font::Size::Small ? 1 : 0);
}

// Fills fonts (indexed by fontIndex); the caller frees them.
inline void makeFontDescriptions(PangoFontDescription* (&fonts)[4]) {
    for (int weight = 0; weight < 2; ++weight)
        for (int size = 0; size < 2; ++size) {
            Font f{weight ? Font::Weight::Bold : Font::Weight::Regular, size ? Font::Size::Small : Font::Size::Standard};
            PangoFontDescription* d = pango_font_description_new();
            pango_font_description_set_family(d, Font::family());
            pango_font_description_set_weight(d, weight ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
            pango_font_description_set_size(d, static_cast<int>(f.points() * PANGO_SCALE));
            fonts[fontIndex(f)] = d;
        }
}

// Shaping a run of combining marks costs the square of its length (each mark
// looks back over the run for its base), and real text never has more than a
// few in a row: Unicode's stream-safe form allows 30. Laid-out text gets a
// zero width joiner after every 30 marks of a longer run, which keeps each
// search short and shows nothing.
class MarkRunLimit {
public:
    static constexpr char32_t kJoiner = 0x200D;
    // Whether a joiner goes before c.
    bool joinerBefore(char32_t c) noexcept {
        if (!g_unichar_ismark(static_cast<gunichar>(c))) {
            run_ = 0;
            return false;
        }
        if (++run_ <= kLongestRun) return false;
        run_ = 1;
        return true;
    }
    void reset() noexcept { run_ = 0; }

private:
    static constexpr int kLongestRun = 30;
    int run_ = 0;
};

}  // namespace rg::detail

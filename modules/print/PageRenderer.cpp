// Printed pages: the rich text laid out by Pango and drawn by Cairo into a
// PDF, which goes to a file or, through CUPS, to a printer. Built as a module
// that the library loads on the first print.
//
// The text is laid out as a text view of the job's width would show it, and
// that view is scaled to the printable width of the paper. Each paragraph is
// laid out once; its lines go onto the page in turn, and a line that does not
// fit on what is left of a page starts the next one, so pages break between
// lines and never inside one. Lines are drawn as they are placed: memory stays
// flat however long the report is.
//
// Most paragraphs of a report are plain left-to-right text: they are broken
// into lines here, from runs that are shaped once and kept (a second thread
// shapes the runs of the paragraphs ahead), and their glyphs are drawn a
// page and a font at a time. Pango lays out the others (right-to-left text,
// links, colours, controls) whole.
#include "print/PageJob.h"

#include "plist/Utf.h"
#include "text/FontconfigSetup.h"
#include "text/PangoFonts.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace rg::detail {
namespace {

constexpr double kDefaultTabInterval = 28;  // points between default tab stops
constexpr int kSliceBytes = 4096;           // of a paragraph given to Pango at once (see Flow)
constexpr std::size_t kShapedParagraphBytes = 4096;  // longest paragraph placed from shaped runs
constexpr std::size_t kShapedRunKeptBytes = 256;     // longest run that the cache keeps
constexpr std::size_t kShapedRunLimit = 1 << 14;  // entries; the cache of shaped runs starts over past it

// Where the PDF bytes go.
struct Sink {
    int fd = -1;
    http_t* http = nullptr;
    bool failed = false;
    int error = 0;
};

cairo_status_t writeToSink(void* closure, const unsigned char* data, unsigned int length) {
    auto* sink = static_cast<Sink*>(closure);
    if (sink->http) {
        if (cupsWriteRequestData(sink->http, reinterpret_cast<const char*>(data), length) != HTTP_STATUS_CONTINUE) {
            sink->failed = true;
            return CAIRO_STATUS_WRITE_ERROR;
        }
        return CAIRO_STATUS_SUCCESS;
    }
    while (length > 0) {
        ssize_t n = ::write(sink->fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            sink->failed = true;
            sink->error = errno;
            return CAIRO_STATUS_WRITE_ERROR;
        }
        data += n;
        length -= static_cast<unsigned int>(n);
    }
    return CAIRO_STATUS_SUCCESS;
}

// A link's target as a value of a Cairo tag attribute: in single quotes,
// with quotes and backslashes escaped.
std::string quotedAttribute(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

// Only URLs become PDF links (a scheme, then ":"); action values do not.
bool isUrl(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = text[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                             c == '-' || c == '.'));
        if (!ok) return false;
    }
    return true;
}

struct LinkSpan {
    int startByte = 0, endByte = 0;
    std::string url;
};

// Characters whose glyphs Pango may take from beyond their own run, or that
// end a line or turn its direction: a paragraph with one is laid out whole.
bool needsWholeParagraph(char32_t c) {
    return (c < 0x20 && c != '\t') || (c >= 0x7F && c < 0xA0) || (c >= 0x0590 && c < 0x0900) || c == 0x200E ||
           c == 0x200F || c == 0x2028 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           (c >= 0xFB1D && c < 0xFE00) || (c >= 0xFE70 && c < 0xFF00) || (c >= 0x10800 && c < 0x11000) ||
           (c >= 0x1E800 && c < 0x1F000);
}

struct LineBox {
    int ascent = 0, descent = 0;  // Pango units
    bool known = false;
};

// One run of text in one font, itemized and shaped by Pango once: reports
// repeat their labels and many of their values, and shaping is most of what
// laying out a line costs.
struct ShapedRun {
    std::string text;  // what the items' offsets index
    struct Item {
        int offset = 0, length = 0;      // bytes of the text
        int firstGlyph = 0, glyphs = 0;  // in glyphs
        LineBox box;                     // of its logical extents
        // Its font for the page's text (see PageText), referenced; null when
        // Pango draws the item (a glyph it shows as a box, or none), which
        // then keeps Pango's item and glyphs.
        cairo_scaled_font_t* font = nullptr;
        PangoGlyphItem pango{};
    };
    std::vector<Item> items;
    struct Cluster {
        int byte, x;      // where it begins in the text, and in Pango units from the run's start
        int item, glyph;  // its first glyph, in the item
    };
    std::vector<Cluster> clusters;  // in the order of the text
    std::vector<cairo_glyph_t> glyphs;  // in points from the run's start and baseline
    int width = 0;

    ShapedRun() = default;
    ShapedRun(const ShapedRun&) = delete;
    ShapedRun& operator=(const ShapedRun&) = delete;
    ~ShapedRun() {
        for (Item& item : items) {
            if (item.font) cairo_scaled_font_destroy(item.font);
            if (item.pango.item) pango_item_free(item.pango.item);
            if (item.pango.glyphs) pango_glyph_string_free(item.pango.glyphs);
        }
    }
};

using ShapedRuns = std::unordered_map<std::string, std::unique_ptr<ShapedRun>>;  // by font and text

// The key of a run in ShapedRuns.
void shapedKey(std::string& key, int font, std::string_view text) {
    key.assign(1, static_cast<char>(font));
    key.append(text);
}

// The font options of the pages. Unhinted metrics: the layout is the same at every scale.
cairo_font_options_t* pageFontOptions() {
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    return options;
}

PangoFontMap* newFontMap() {
    static const bool fontconfigLoaded = loadFontconfig();
    PangoFontMap* map = pango_cairo_font_map_new();
    if (fontconfigLoaded && PANGO_IS_FC_FONT_MAP(map))
        pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), FcConfigGetCurrent());
    return map;
}

// Shapes runs in a context of its own (Pango objects are not thread-safe:
// a thread that shapes has its own font map and shaper). The runs keep the
// fonts' own advances, as the measurer of the rich text does: glyphs at
// positions rounded to the view's points each cost the PDF an adjustment.
class Shaper {
public:
    explicit Shaper(PangoFontMap* map) {
        context_ = pango_font_map_create_context(map);
        pango_cairo_context_set_resolution(context_, 72);
        cairo_font_options_t* options = pageFontOptions();
        pango_cairo_context_set_font_options(context_, options);
        cairo_font_options_destroy(options);
        pango_context_set_base_dir(context_, PANGO_DIRECTION_LTR);
        pango_context_set_round_glyph_positions(context_, FALSE);
        makeFontDescriptions(fonts_);
    }
    ~Shaper() {
        for (auto& samples : samples_)
            for (Sample& sample : samples)
                if (sample.item) pango_item_free(sample.item);
        for (PangoFontDescription* d : fonts_) pango_font_description_free(d);
        g_object_unref(context_);
    }
    Shaper(const Shaper&) = delete;
    Shaper& operator=(const Shaper&) = delete;

    // Null for a run that Pango gives right to left, and, unless Pango may
    // draw it, for a run with an item that only Pango can draw.
    std::unique_ptr<ShapedRun> shape(int font, std::string_view text, bool pangoMayDraw) {
        auto run = std::make_unique<ShapedRun>();
        run->text.assign(text);
        GList* items = itemize(font, run->text);
        bool usable = true;
        for (GList* l = items; l; l = l->next) {
            PangoGlyphItem glyphItem{static_cast<PangoItem*>(l->data), pango_glyph_string_new(), 0, 0, 0};
            usable = usable && glyphItem.item->analysis.level % 2 == 0;
            pango_shape_item(glyphItem.item, run->text.c_str(), static_cast<int>(text.size()), nullptr,
                             glyphItem.glyphs, PANGO_SHAPE_NONE);
            ShapedRun::Item& item = run->items.emplace_back();
            item.offset = glyphItem.item->offset;
            item.length = glyphItem.item->length;
            item.firstGlyph = static_cast<int>(run->glyphs.size());
            item.glyphs = glyphItem.glyphs->num_glyphs;
            PangoRectangle logical;
            pango_glyph_string_extents(glyphItem.glyphs, glyphItem.item->analysis.font, nullptr, &logical);
            item.box = {-logical.y, logical.y + logical.height, true};
            const PangoGlyphString* glyphs = glyphItem.glyphs;
            bool plain = PANGO_IS_CAIRO_FONT(glyphItem.item->analysis.font);
            for (int g = 0; g < glyphs->num_glyphs; ++g) {
                const PangoGlyphInfo& info = glyphs->glyphs[g];
                if (g == 0 || glyphs->log_clusters[g] != glyphs->log_clusters[g - 1])
                    run->clusters.push_back({item.offset + glyphs->log_clusters[g], run->width,
                                             static_cast<int>(run->items.size() - 1), g});
                plain = plain && info.glyph != PANGO_GLYPH_EMPTY && !(info.glyph & PANGO_GLYPH_UNKNOWN_FLAG);
                run->glyphs.push_back({info.glyph, static_cast<double>(run->width + info.geometry.x_offset) / PANGO_SCALE,
                                       static_cast<double>(info.geometry.y_offset) / PANGO_SCALE});
                run->width += info.geometry.width;
            }
            if (plain) {
                item.font = cairo_scaled_font_reference(
                    pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(glyphItem.item->analysis.font)));
                pango_item_free(glyphItem.item);
                pango_glyph_string_free(glyphItem.glyphs);
            } else {
                item.pango = glyphItem;
                usable = usable && pangoMayDraw;
            }
        }
        g_list_free(items);
        if (!usable) run.reset();
        return run;
    }

private:
    // A run's items: Pango's itemization, or, for printable ASCII that the
    // font covers, a copy of the one item that Pango makes of a sample of
    // such text (a letter when the run has one, else a digit), with the
    // run's extent. Itemizing costs about as much as shaping.
    GList* itemize(int font, const std::string& text) {
        bool ascii = true, letters = false;
        for (char c : text) {
            ascii = ascii && c >= 0x20 && c < 0x7F;
            letters = letters || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        }
        Sample& sample = samples_[font][letters ? 1 : 0];
        if (ascii && !sample.tried) {
            sample.tried = true;
            const char* probe = letters ? "a" : "0";
            GList* items = pangoItemize(font, probe, 1);
            if (items && !items->next) {
                sample.item = static_cast<PangoItem*>(items->data);
                for (char c = 0x20; c < 0x7F; ++c)
                    sample.covered[static_cast<std::size_t>(c)] =
                        pango_font_has_char(sample.item->analysis.font, static_cast<gunichar>(c));
                g_list_free(items);
            } else {
                g_list_free_full(items, reinterpret_cast<GDestroyNotify>(pango_item_free));
            }
        }
        if (ascii && sample.item &&
            std::all_of(text.begin(), text.end(), [&](char c) { return sample.covered[static_cast<std::size_t>(c)]; })) {
            PangoItem* item = pango_item_copy(sample.item);
            item->offset = 0;
            item->length = static_cast<int>(text.size());
            item->num_chars = static_cast<int>(text.size());
            return g_list_prepend(nullptr, item);
        }
        return pangoItemize(font, text.c_str(), static_cast<int>(text.size()));
    }

    GList* pangoItemize(int font, const char* text, int length) {
        PangoAttrList* list = pango_attr_list_new();
        pango_attr_list_insert(list, pango_attr_font_desc_new(fonts_[font]));
        GList* items = pango_itemize(context_, text, 0, length, list, nullptr);
        pango_attr_list_unref(list);
        return items;
    }

    PangoContext* context_ = nullptr;
    PangoFontDescription* fonts_[4] = {};
    struct Sample {
        PangoItem* item = nullptr;  // of one character
        bool tried = false;
        std::bitset<128> covered;  // the ASCII that its font has
    };
    Sample samples_[4][2];  // by font, for text without and with letters
};

struct Segment {
    int start, end;  // bytes of the paragraph's text
    const AttributeSet* attributes;
};

// A paragraph of the rich text as the pages take it.
struct Paragraph {
    std::string utf8;  // with MarkRunLimit's joiners
    std::vector<Segment> segments;  // its runs
    const AttributeSet* first = nullptr;  // of its first character, whose style it has
    bool whole = false;  // holds a character that needsWholeParagraph
};

// Calls done(lineEnd) for each paragraph of text in turn, with paragraph
// filled; lineEnd: the attributes of the character that ends it (an empty
// paragraph takes its style and font from there). done returns false to stop.
template <class Done>
void forEachParagraph(const AttributedString& text, Paragraph& paragraph, Done done) {
    const std::u16string& units = text.utf16();
    const std::vector<AttributedString::RunView> runs = text.runViews();
    MarkRunLimit marks;
    auto begin = [&] {
        paragraph.utf8.clear();
        paragraph.segments.clear();
        paragraph.first = nullptr;
        paragraph.whole = false;
        marks.reset();
    };
    auto addSegment = [&](const AttributeSet& attributes, std::size_t start) {
        if (paragraph.utf8.size() > start)
            paragraph.segments.push_back(
                {static_cast<int>(start), static_cast<int>(paragraph.utf8.size()), &attributes});
    };
    std::string& utf8 = paragraph.utf8;
    std::size_t unit = 0;
    begin();
    for (const AttributedString::RunView& run : runs) {
        const AttributeSet& attributes = *run.attributes;
        const std::size_t end = run.location + run.length;
        if (!paragraph.first) paragraph.first = &attributes;
        std::size_t segmentStart = utf8.size();
        for (; unit < end; ++unit) {
            if (units[unit] == u'\n' || units[unit] == 0x2029) {
                addSegment(attributes, segmentStart);
                if (!done(attributes)) return;
                begin();
                // The next paragraph's style is that of its first character.
                if (unit + 1 < end) paragraph.first = &attributes;
                segmentStart = 0;
                continue;
            }
            std::size_t at = unit;
            const char32_t c = codePointForPango(units, at);
            // A mark that begins a run would be shaped without its base.
            if (needsWholeParagraph(c) ||
                ((utf8.size() == segmentStart || utf8.back() == '\t') && g_unichar_ismark(static_cast<gunichar>(c))))
                paragraph.whole = true;
            char buffer[4];
            if (marks.joinerBefore(c)) utf8.append(buffer, appendUtf8(MarkRunLimit::kJoiner, buffer));
            utf8.append(buffer, appendUtf8(c, buffer));
            unit = at;
        }
        addSegment(attributes, segmentStart);
    }
    if (!utf8.empty()) done(*runs.back().attributes);
}

// Whether a paragraph may be placed from shaped runs, as far as its style
// and its runs' attributes go (see PageWriter::placeShapedLines): Pango
// lays out right-to-left and centred paragraphs, links, colours and underlines.
bool shapeable(const Paragraph& paragraph, const ParagraphStyle& style) {
    if (paragraph.whole || paragraph.utf8.size() > kShapedParagraphBytes ||
        style.direction == ParagraphStyle::Direction::RightToLeft ||
        style.alignment == ParagraphStyle::Alignment::Center)
        return false;
    for (const Segment& s : paragraph.segments) {
        const AttributeSet& a = *s.attributes;
        if (a.foregroundColor || (a.underlineStyle && *a.underlineStyle != 0) ||
            (a.link.isString() && isUrl(a.link.stringValue())))
            return false;
    }
    return true;
}

// Calls piece(font, begin, end) for the runs of a paragraph between its
// tabs, and tab(font, at) for each tab.
template <class Piece, class Tab>
bool forEachPiece(const Paragraph& paragraph, Piece piece, Tab tab) {
    for (const Segment& s : paragraph.segments) {
        const int font = fontIndex(s.attributes->font.value_or(Font{}));
        for (int at = s.start; at < s.end;) {
            const std::size_t found = paragraph.utf8.find('\t', static_cast<std::size_t>(at));
            const int end = found < static_cast<std::size_t>(s.end) ? static_cast<int>(found) : s.end;
            if (end > at && !piece(font, at, end)) return false;
            if (end == s.end) break;
            tab(font);
            at = end + 1;
        }
    }
    return true;
}

// Shapes the runs of the paragraphs ahead of the page writer, on a thread
// of its own with its own font map, and hands them over: the writer then
// mostly finds its runs shaped while it draws the pages, and shapes only
// what this thread has not reached. Runs that Pango would have to draw are
// left to the writer, so no Pango object crosses between the threads.
class PreShaper {
public:
    explicit PreShaper(const AttributedString& text) : text_(text), thread_([this] { run(); }) {}
    ~PreShaper() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        room_.notify_all();
        thread_.join();
    }
    PreShaper(const PreShaper&) = delete;
    PreShaper& operator=(const PreShaper&) = delete;

    // The writer's cache started over: runs handed over before may be
    // needed again.
    void forget() {
        std::lock_guard lock(mutex_);
        forget_ = true;
    }

    // Moves the runs shaped so far into the cache, once this thread is past
    // the paragraph (numbered from 0): a run the writer does not find then
    // is one that it shapes itself.
    void handOver(std::size_t paragraph, ShapedRuns& cache) {
        std::vector<std::pair<std::string, std::unique_ptr<ShapedRun>>> taken;
        {
            std::unique_lock lock(mutex_);
            writerAt_ = paragraph;
            room_.notify_all();
            progress_.wait(lock, [&] { return finished_ || done_ > paragraph; });
            taken.swap(ready_);
        }
        for (auto& [key, run] : taken) cache.try_emplace(std::move(key), std::move(run));
    }

    // Where the writer is, now and then: this thread keeps within
    // kAhead paragraphs of it, so that what it shapes is still in the
    // writer's cache when the writer gets there.
    void writerAt(std::size_t paragraph) {
        {
            std::lock_guard lock(mutex_);
            writerAt_ = paragraph;
        }
        room_.notify_all();
    }

private:
    static constexpr std::size_t kAhead = 1024;  // paragraphs

    void run() {
        PangoFontMap* map = newFontMap();
        {
            Shaper shaper(map);
            std::unordered_set<std::string> seen;
            std::string key;
            Paragraph paragraph;
            forEachParagraph(text_, paragraph, [&](const AttributeSet& lineEnd) {
                const AttributeSet& first = paragraph.first ? *paragraph.first : lineEnd;
                const bool going =
                    !shapeable(paragraph, first.paragraphStyle.value_or(ParagraphStyle{})) || forEachPiece(
                    paragraph,
                    [&](int font, int from, int to) {
                        const std::string_view text = std::string_view(paragraph.utf8).substr(from, to - from);
                        if (text.size() > kShapedRunKeptBytes) return true;
                        shapedKey(key, font, text);
                        if (seen.size() >= kShapedRunLimit) seen.clear();
                        if (!seen.insert(key).second) return true;
                        std::unique_ptr<ShapedRun> shaped = shaper.shape(font, text, false);
                        std::lock_guard lock(mutex_);
                        if (stop_) return false;
                        if (std::exchange(forget_, false)) {
                            seen.clear();
                            seen.insert(key);
                        }
                        if (shaped) ready_.emplace_back(key, std::move(shaped));
                        return true;
                    },
                    [](int) {});
                {
                    std::unique_lock lock(mutex_);
                    ++done_;
                    progress_.notify_one();
                    room_.wait(lock, [&] { return stop_ || done_ < writerAt_ + kAhead; });
                    if (stop_) return false;
                }
                return going;
            });
        }
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        progress_.notify_one();
        g_object_unref(map);
    }

    const AttributedString& text_;
    std::mutex mutex_;
    std::condition_variable room_, progress_;
    bool stop_ = false, forget_ = false, finished_ = false;
    std::size_t done_ = 0;  // paragraphs that this thread is past
    std::size_t writerAt_ = 0;
    std::vector<std::pair<std::string, std::unique_ptr<ShapedRun>>> ready_;
    std::thread thread_;  // last: it starts once the rest is made
};

// The text of a page in one font, drawn in one call at the end of the page
// or before anything that Pango draws (so the PDF keeps the order of the
// paragraphs): Cairo's PDF output costs about as much for each call as for
// each glyph.
struct PageText {
    cairo_scaled_font_t* font = nullptr;  // referenced
    std::vector<cairo_glyph_t> glyphs;
    std::vector<cairo_text_cluster_t> clusters;
    std::string utf8;
};

// A cluster of a paragraph placed from shaped runs, or a tab.
struct Unit {
    const ShapedRun* run;  // null for a tab
    int cluster;
    int font;   // a tab's
    int width;  // Pango units
    bool space, breakAfterSpace;  // a line may break before it when it follows a space
};

struct ShapedLine {
    std::size_t from, to;  // units
    int start;             // Pango units from the layout's edge
};

class PageWriter {
public:
    PageWriter(const PageJob& job, cairo_surface_t* surface) : job_(job), surface_(surface) {
        map_ = newFontMap();
        cairo_font_options_t* options = pageFontOptions();
        for (int rtl = 0; rtl < 2; ++rtl) {
            PangoContext* context = pango_font_map_create_context(map_);
            pango_cairo_context_set_resolution(context, 72);
            pango_cairo_context_set_font_options(context, options);
            pango_context_set_base_dir(context, rtl ? PANGO_DIRECTION_RTL : PANGO_DIRECTION_LTR);
            contexts_[rtl] = context;
        }
        shaper_ = std::make_unique<Shaper>(map_);
        // Left to right; right to left; a second right-to-left one for the text after a tab.
        for (int i = 0; i < 3; ++i) {
            layouts_[i] = pango_layout_new(contexts_[i == 0 ? 0 : 1]);
            pango_layout_set_auto_dir(layouts_[i], FALSE);
            pango_layout_set_wrap(layouts_[i], PANGO_WRAP_WORD_CHAR);
        }
        cairo_font_options_destroy(options);
        makeFontDescriptions(fonts_);

        const double printable = job.paperWidth - 2 * job.margin;
        scale_ = job.fitToWidth && job.viewWidth > 0 ? printable / job.viewWidth : 1.0;
        pageHeight_ = (job.paperHeight - 2 * job.margin) / scale_;
        pdf_ = cairo_create(surface_);
    }

    ~PageWriter() {
        shaped_.clear();
        scratch_.clear();
        shaper_.reset();
        for (PageText& text : pageTexts_)
            if (text.font) cairo_scaled_font_destroy(text.font);
        if (page_) cairo_surface_destroy(page_);
        if (cr_ && cr_ != pdf_) cairo_destroy(cr_);
        cairo_destroy(pdf_);
        for (PangoFontDescription* d : fonts_) pango_font_description_free(d);
        for (PangoLayout* layout : layouts_) g_object_unref(layout);
        for (PangoContext* context : contexts_) g_object_unref(context);
        g_object_unref(map_);
    }
    PageWriter(const PageWriter&) = delete;
    PageWriter& operator=(const PageWriter&) = delete;

    void write(const AttributedString& text) {
        std::optional<PreShaper> preShaper;
        try {
            preShaper_ = &preShaper.emplace(text);
        } catch (const std::system_error&) {
            // No thread to be had: the writer shapes every run itself.
        }
        forEachParagraph(text, paragraph_, [&](const AttributeSet& lineEnd) {
            endParagraph(lineEnd);
            if (preShaper_ && paragraphs_ % 256 == 0) preShaper_->writerAt(static_cast<std::size_t>(paragraphs_));
            return true;
        });
        if (!pageOpen_) openPage();  // an empty text is one blank page
        closePage();
        preShaper_ = nullptr;
    }

    int pages() const noexcept { return pages_; }
    int paragraphs() const noexcept { return paragraphs_; }

private:

    // From the page's top left corner to the view's coordinates, lowered by offset points.
    void toView(cairo_t* cr, double offset) const {
        cairo_identity_matrix(cr);
        cairo_translate(cr, job_.margin, job_.margin + offset);
        cairo_scale(cr, scale_, scale_);
    }

    // A centred page is drawn into a recording first: its height is known
    // when its last line is placed, and it is then painted lowered by half
    // of what is left.
    void openPage() {
        pageOpen_ = true;
        ++pages_;
        y_ = 0;
        if (job_.verticallyCentered) {
            const cairo_rectangle_t sheet{0, 0, job_.paperWidth, job_.paperHeight};
            page_ = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &sheet);
            cr_ = cairo_create(page_);
        } else {
            cr_ = pdf_;
        }
        cairo_reset_clip(cr_);
        toView(cr_, 0);
        // Nothing beyond the printable area (what a page that is not fitted cuts off).
        cairo_rectangle(cr_, 0, 0, (job_.paperWidth - 2 * job_.margin) / scale_, pageHeight_);
        cairo_clip(cr_);
    }

    void closePage() {
        drawPageText();
        double offset = 0;
        if (page_) {
            offset = std::max(0.0, pageHeight_ - y_) * scale_ / 2;
            cairo_destroy(cr_);
            cairo_identity_matrix(pdf_);
            cairo_set_source_surface(pdf_, page_, 0, offset);
            cairo_paint(pdf_);
            cairo_surface_destroy(page_);
            page_ = nullptr;
        }
        cr_ = nullptr;
        // Links go straight onto the page, where the text ended up.
        toView(pdf_, offset);
        for (const PageLink& link : pageLinks_) {
            cairo_tag_begin(pdf_, CAIRO_TAG_LINK, link.attributes.c_str());
            cairo_tag_end(pdf_, CAIRO_TAG_LINK);
        }
        pageLinks_.clear();
        cairo_show_page(pdf_);
        pageOpen_ = false;
    }

    // One layout of a paragraph's text, drawn with its left edge at x.
    struct Column {
        PangoLayout* layout = nullptr;
        double x = 0;
        std::vector<LinkSpan> links;
    };

    // Lays out bytes [from, to) of the paragraph: the layout starts lead
    // points from the paragraph's leading edge; Pango's indent moves the
    // first line (positive) or the others (negative) further in.
    Column layOut(PangoLayout* layout, int from, int to, double lead, double indent, const ParagraphStyle& style,
                  const Font& baseFont, bool rtl) {
        lead = std::max(0.0, lead);
        const double width = std::max(1.0, job_.viewWidth - lead);
        pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
        pango_layout_set_indent(layout, static_cast<int>(indent * PANGO_SCALE));
        // The natural alignment is the leading edge of the paragraph's direction.
        pango_layout_set_alignment(layout, style.alignment == ParagraphStyle::Alignment::Center ? PANGO_ALIGN_CENTER
                                           : rtl                                                ? PANGO_ALIGN_RIGHT
                                                                                                : PANGO_ALIGN_LEFT);
        setTabs(layout, style, lead);
        pango_layout_set_font_description(layout, fonts_[fontIndex(baseFont)]);
        Column column{layout, rtl ? 0.0 : lead, {}};
        links_.clear();
        PangoAttrList* list = pango_attr_list_new();
        for (Segment s : paragraph_.segments) {
            s.start = std::max(s.start, from) - from;
            s.end = std::min(s.end, to) - from;
            if (s.start < s.end) addAttributes(list, s);
        }
        column.links = std::move(links_);
        pango_layout_set_text(layout, paragraph_.utf8.data() + from, to - from);
        pango_layout_set_attributes(layout, list);
        pango_attr_list_unref(list);
        return column;
    }

    // One column of a paragraph, given to Pango a slice at a time: Pango
    // shapes what is left of a line again for every line it breaks off, so
    // a long paragraph in one layout costs the square of its length. A slice
    // holds at most kSliceBytes; its lines but the last are placed, and the
    // next slice begins where that last line began (a line breaks the same
    // whatever follows it). A paragraph shorter than a slice is one layout.
    struct Flow {
        PangoLayout* layout = nullptr;
        int from = 0, to = 0;             // bytes of the paragraph still to lay out
        double lead = 0, indent = 0;      // of the first slice
        double restLead = 0;              // where the paragraph's other lines begin
        ParagraphStyle style;
        Font baseFont;
        bool rtl = false;
        bool first = true;
        int sliceEnd = 0, lines = 0, line = 0;
        int sliceBytes = kSliceBytes;
        Column column;
        PangoLayoutIter* iter = nullptr;
    };

    void layOutSlice(Flow& f) {
        if (f.iter) pango_layout_iter_free(f.iter);
        for (;;) {
            int end = f.to;
            if (end - f.from > f.sliceBytes) {
                end = f.from + f.sliceBytes;
                while (end > f.from && (static_cast<unsigned char>(paragraph_.utf8[static_cast<std::size_t>(end)]) & 0xC0) == 0x80)
                    --end;  // never inside a character
            }
            f.column = layOut(f.layout, f.from, end, f.first ? f.lead : f.restLead, f.first ? f.indent : 0, f.style,
                              f.baseFont, f.rtl);
            const int count = pango_layout_get_line_count(f.layout);
            if (end < f.to && count < 2) {
                f.sliceBytes *= 2;  // not one whole line in the slice (one long cluster): a longer one
                continue;
            }
            f.sliceEnd = end;
            f.lines = end < f.to ? count - 1 : count;
            f.line = 0;
            f.iter = pango_layout_get_iter(f.layout);
            return;
        }
    }

    // Moves to the flow's next line; false after its last.
    bool nextLine(Flow& f) {
        if (++f.line < f.lines) return pango_layout_iter_next_line(f.iter);
        if (f.sliceEnd >= f.to) return false;
        f.from += pango_layout_get_line_readonly(f.layout, f.lines)->start_index;
        f.first = false;
        layOutSlice(f);
        return true;
    }

    // Lays out the paragraph collected so far and places its lines.
    // lineEnd: the attributes of the character that ends it (an empty
    // paragraph takes its style and font from there).
    void endParagraph(const AttributeSet& lineEnd) {
        ++paragraphs_;
        const AttributeSet& first = paragraph_.first ? *paragraph_.first : lineEnd;
        const ParagraphStyle style = first.paragraphStyle.value_or(ParagraphStyle{});
        const bool rtl = style.direction == ParagraphStyle::Direction::RightToLeft;
        const Font baseFont = first.font.value_or(Font{});
        const int size = static_cast<int>(paragraph_.utf8.size());
        const double head = style.headIndent, firstLine = style.firstLineHeadIndent;

        auto flow = [&](PangoLayout* layout, int from, int to, double lead, double indent, const ParagraphStyle& with) {
            Flow f;
            f.layout = layout;
            f.from = from;
            f.to = to;
            f.lead = lead;
            f.indent = indent;
            // Pango puts the other lines at the layout's edge, or further in by a negative indent.
            f.restLead = std::max(0.0, lead) + std::max(0.0, -indent);
            f.style = with;
            f.baseFont = baseFont;
            f.rtl = rtl;
            return f;
        };
        if (placeShapedLines(style, baseFont, std::min(firstLine, head), firstLine - head)) return;
        std::vector<Flow> flows;
        const std::size_t tab = paragraph_.utf8.find('\t');
        if (rtl && tab != std::string::npos && !style.tabStops.empty() && style.tabStops[0].location > firstLine) {
            // Pango does not place right-to-left text at tab stops: what
            // precedes the first tab and what follows it are laid out apart,
            // the latter from the tab stop, side by side on the first line.
            const double stop = style.tabStops[0].location;
            ParagraphStyle rest = style;
            rest.tabStops.erase(rest.tabStops.begin());
            flows.push_back(flow(layouts_[1], 0, static_cast<int>(tab), firstLine, 0, rest));
            flows.push_back(flow(layouts_[2], static_cast<int>(tab) + 1, size, std::min(stop, head), stop - head, rest));
        } else {
            flows.push_back(flow(layouts_[rtl ? 1 : 0], 0, size, std::min(firstLine, head), firstLine - head, style));
        }
        for (Flow& f : flows) layOutSlice(f);
        placeLines(flows);
    }

    // Places the flows' lines row by row: a row's lines share a baseline,
    // and a row that does not fit on what is left of the page begins the next.
    void placeLines(std::vector<Flow>& flows) {
        std::vector<bool> more(flows.size(), true);
        while (std::find(more.begin(), more.end(), true) != more.end()) {
            double height = 0, baseline = 0;
            for (std::size_t i = 0; i < flows.size(); ++i) {
                if (!more[i]) continue;
                PangoRectangle logical;
                pango_layout_iter_get_line_extents(flows[i].iter, nullptr, &logical);
                height = std::max(height, static_cast<double>(logical.height) / PANGO_SCALE);
                baseline = std::max(baseline, static_cast<double>(pango_layout_iter_get_baseline(flows[i].iter) -
                                                                  logical.y) / PANGO_SCALE);
            }
            startRow(height);
            drawPageText();
            for (std::size_t i = 0; i < flows.size(); ++i) {
                if (!more[i]) continue;
                Flow& f = flows[i];
                PangoRectangle logical;
                pango_layout_iter_get_line_extents(f.iter, nullptr, &logical);
                PangoLayoutLine* line = pango_layout_iter_get_line_readonly(f.iter);
                cairo_move_to(cr_, f.column.x + static_cast<double>(logical.x) / PANGO_SCALE, y_ + baseline);
                pango_cairo_show_layout_line(cr_, line);
                for (const LinkSpan& link : f.column.links) addLink(line, link, f.column.x, height);
                more[i] = nextLine(f);
            }
            y_ += height;
        }
        for (Flow& f : flows) pango_layout_iter_free(f.iter);
    }

    // A row that does not fit on what is left of the page begins the next.
    void startRow(double height) {
        if (!pageOpen_) {
            openPage();
        } else if (y_ > 0 && y_ + height > pageHeight_) {
            closePage();
            openPage();
        }
    }

    // The runs of text in a font, shaped once (see ShapedRun); a long one is
    // shaped for its paragraph only. Null for a run Pango gives right-to-left.
    const ShapedRun* shapedRun(int font, std::string_view text) {
        if (text.size() > kShapedRunKeptBytes) {
            std::unique_ptr<ShapedRun> run = shaper_->shape(font, text, true);
            if (!run) return nullptr;
            return scratch_.emplace_back(std::move(run)).get();
        }
        shapedKey(shapedKey_, font, text);
        auto found = shaped_.find(shapedKey_);
        if (found == shaped_.end() && preShaper_) {
            preShaper_->handOver(static_cast<std::size_t>(paragraphs_ - 1), shaped_);
            found = shaped_.find(shapedKey_);
        }
        if (found != shaped_.end()) return found->second.get();
        std::unique_ptr<ShapedRun> run = shaper_->shape(font, text, true);
        if (!run) return nullptr;
        return shaped_.emplace(shapedKey_, std::move(run)).first->second.get();
    }

    // The line of an empty paragraph in a font, and a tab's extents there, as Pango gives them.
    const LineBox& emptyLine(int font) {
        LineBox& box = emptyLines_[font];
        if (!box.known) {
            PangoLayout* layout = layouts_[0];
            pango_layout_set_attributes(layout, nullptr);
            pango_layout_set_font_description(layout, fonts_[font]);
            pango_layout_set_text(layout, "", 0);
            PangoRectangle logical;
            pango_layout_line_get_extents(pango_layout_get_line_readonly(layout, 0), nullptr, &logical);
            box = {-logical.y, logical.y + logical.height, true};
        }
        return box;
    }

    const LineBox& tabBox(int font) {
        LineBox& box = tabs_[font];
        if (!box.known) {
            box.known = true;
            if (PangoFont* loaded = pango_context_load_font(contexts_[0], fonts_[font])) {
                PangoRectangle logical;
                pango_font_get_glyph_extents(loaded, PANGO_GLYPH_EMPTY, nullptr, &logical);
                box.ascent = -logical.y;
                box.descent = logical.y + logical.height;
                g_object_unref(loaded);
            }
        }
        return box;
    }

    // Most paragraphs of a report are a label, a tab and a value of plain
    // text, on one line or a few. Such a paragraph is broken into lines and
    // placed from shaped runs, without a layout, when that gives what Pango
    // would: left to right and not centred, no links, colours or underlines,
    // nothing that needsWholeParagraph, and every tab on the first line,
    // before one of the paragraph's left tab stops. Lines break after spaces,
    // or between characters inside a word longer than the line. False
    // (nothing placed) otherwise.
    bool placeShapedLines(const ParagraphStyle& style, const Font& baseFont, double lead, double indent) {
        if (!shapeable(paragraph_, style)) return false;
        lead = std::max(0.0, lead);
        const int width = static_cast<int>(std::max(1.0, job_.viewWidth - lead) * PANGO_SCALE);
        const int indentUnits = static_cast<int>(indent * PANGO_SCALE);
        const int firstStart = std::max(0, indentUnits), restStart = std::max(0, -indentUnits);
        // Between paragraphs: the units point into the cache.
        if (shaped_.size() >= kShapedRunLimit) {
            shaped_.clear();
            if (preShaper_) preShaper_->forget();
        }
        scratch_.clear();
        units_.clear();
        const bool shaped = forEachPiece(
            paragraph_,
            [&](int font, int from, int to) {
                const ShapedRun* run = shapedRun(font, std::string_view(paragraph_.utf8).substr(from, to - from));
                if (!run) return false;
                for (std::size_t c = 0; c < run->clusters.size(); ++c) {
                    const int next = c + 1 < run->clusters.size() ? run->clusters[c + 1].x : run->width;
                    const char first = run->text[static_cast<std::size_t>(run->clusters[c].byte)];
                    units_.push_back({run, static_cast<int>(c), font, next - run->clusters[c].x, first == ' ',
                                      breaksBefore(first)});
                }
                return true;
            },
            [&](int font) { units_.push_back({nullptr, 0, font, 0, false, true}); });
        if (!shaped) return false;

        for (std::size_t i = units_.size(); i-- > 1;) {
            const Unit& before = units_[i - 1];
            units_[i].breakAfterSpace = units_[i].breakAfterSpace && (!before.run || before.space);
        }
        if (!units_.empty()) units_[0].breakAfterSpace = false;

        // The lines, as ranges of units; nothing is drawn before all are known.
        lines_.clear();
        std::size_t from = 0;
        do {
            const bool first = lines_.empty();
            const int start = first ? firstStart : restStart;
            int x = 0;
            std::size_t lastBreak = from, to = from;
            for (; to < units_.size(); ++to) {
                Unit& u = units_[to];
                if (to > from && u.breakAfterSpace) lastBreak = to;
                if (!u.run) {
                    if (!first) return false;
                    u.width = tabAdvance(style, lead, start + x);
                    if (u.width < 0) return false;
                } else if (!u.space && to > from && x + u.width > width - start) {
                    break;  // spaces at a line's end may run past its edge
                }
                x += u.width;
            }
            if (to < units_.size() && lastBreak > from) to = lastBreak;
            lines_.push_back({from, to, start});
            from = to;
        } while (from < units_.size());

        for (const ShapedLine& line : lines_) {
            int ascent = 0, descent = 0;
            auto extend = [&](const LineBox& box) {
                ascent = std::max(ascent, box.ascent);
                descent = std::max(descent, box.descent);
            };
            if (line.from == line.to) extend(emptyLine(fontIndex(baseFont)));
            for (std::size_t i = line.from; i < line.to; ++i) {
                const Unit& u = units_[i];
                extend(u.run ? u.run->items[static_cast<std::size_t>(u.run->clusters[u.cluster].item)].box : tabBox(u.font));
            }
            const double height = static_cast<double>(ascent + descent) / PANGO_SCALE;
            startRow(height);
            const double baseline = y_ + static_cast<double>(ascent) / PANGO_SCALE;
            double pen = lead + static_cast<double>(line.start) / PANGO_SCALE;
            for (std::size_t i = line.from; i < line.to;) {
                const Unit& u = units_[i];
                if (!u.run) {
                    pen += static_cast<double>(u.width) / PANGO_SCALE;
                    ++i;
                    continue;
                }
                // The clusters of one item of the run that are on this line.
                const int item = u.run->clusters[u.cluster].item;
                std::size_t j = i + 1;
                while (j < line.to && units_[j].run == u.run && u.run->clusters[units_[j].cluster].item == item) ++j;
                drawClusters(*u.run, u.cluster, units_[j - 1].cluster + 1, pen, baseline);
                for (; i < j; ++i) pen += static_cast<double>(units_[i].width) / PANGO_SCALE;
            }
            y_ += height;
        }
        return true;
    }

    // Whether a line may break before a character that follows a space (or
    // a tab): not before closing punctuation, nor before another space.
    static bool breaksBefore(char c) {
        return !std::strchr(" )]}!,.;:/?%", c) || c == '\0';
    }

    // Pango's rule for a left tab stop: the first one at least a unit beyond
    // the text so far, counted from the layout's edge. -1 when there is none.
    static int tabAdvance(const ParagraphStyle& style, double lead, int x) {
        for (const TabStop& stop : style.tabStops) {
            if (stop.location - lead <= 0) continue;
            if (stop.kind != TabStop::Kind::Left) return -1;
            const int position = static_cast<int>((stop.location - lead) * PANGO_SCALE);
            if (position >= x + 1) return position - x;
        }
        return -1;
    }

    // The pending text of font. Text of another font is drawn first, so that
    // the page's text stays in reading order for whatever extracts it.
    PageText& pageText(cairo_scaled_font_t* font) {
        for (PageText& text : pageTexts_)
            if (text.font == font) return text;
        drawPageText();
        for (PageText& text : pageTexts_)
            if (!text.font) {
                text.font = cairo_scaled_font_reference(font);
                return text;
            }
        pageTexts_.emplace_back().font = cairo_scaled_font_reference(font);
        return pageTexts_.back();
    }

    void drawPageText() {
        for (PageText& text : pageTexts_) {
            if (!text.font) continue;
            cairo_set_scaled_font(cr_, text.font);
            cairo_show_text_glyphs(cr_, text.utf8.data(), static_cast<int>(text.utf8.size()), text.glyphs.data(),
                                   static_cast<int>(text.glyphs.size()), text.clusters.data(),
                                   static_cast<int>(text.clusters.size()), static_cast<cairo_text_cluster_flags_t>(0));
            cairo_scaled_font_destroy(text.font);
            text.font = nullptr;
            text.glyphs.clear();
            text.clusters.clear();
            text.utf8.clear();
        }
    }

    // Draws clusters [from, to) of a run, all of one item, from pen.
    void drawClusters(const ShapedRun& run, int from, int to, double pen, double baseline) {
        const ShapedRun::Cluster& first = run.clusters[static_cast<std::size_t>(from)];
        const ShapedRun::Item& item = run.items[static_cast<std::size_t>(first.item)];
        const bool toEnd = static_cast<std::size_t>(to) == run.clusters.size() ||
                           run.clusters[static_cast<std::size_t>(to)].item != first.item;
        const int glyphEnd = toEnd ? item.glyphs : run.clusters[static_cast<std::size_t>(to)].glyph;
        const int byteEnd = toEnd ? item.offset + item.length : run.clusters[static_cast<std::size_t>(to)].byte;
        if (item.font) {
            PageText& text = pageText(item.font);
            for (int c = from; c < to; ++c) {
                const bool last = c + 1 == to;
                const ShapedRun::Cluster& cluster = run.clusters[static_cast<std::size_t>(c)];
                const ShapedRun::Cluster* next = last ? nullptr : &run.clusters[static_cast<std::size_t>(c) + 1];
                text.clusters.push_back(
                    {(last ? byteEnd : next->byte) - cluster.byte, (last ? glyphEnd : next->glyph) - cluster.glyph});
            }
            const double dx = pen - static_cast<double>(first.x) / PANGO_SCALE;
            for (int g = item.firstGlyph + first.glyph; g < item.firstGlyph + glyphEnd; ++g) {
                const cairo_glyph_t& glyph = run.glyphs[static_cast<std::size_t>(g)];
                text.glyphs.push_back({glyph.index, glyph.x + dx, glyph.y + baseline});
            }
            text.utf8.append(run.text, static_cast<std::size_t>(first.byte), static_cast<std::size_t>(byteEnd - first.byte));
            return;
        }
        drawPageText();  // what Pango draws comes after what was placed before it
        cairo_move_to(cr_, pen, baseline);
        const PangoGlyphItem& whole = item.pango;
        if (first.glyph == 0 && toEnd) {
            pango_cairo_show_glyph_item(cr_, run.text.c_str(), const_cast<PangoGlyphItem*>(&whole));
            return;
        }
        PangoItem* part = pango_item_copy(whole.item);
        part->offset = first.byte;
        part->length = byteEnd - first.byte;
        part->num_chars = static_cast<int>(g_utf8_strlen(run.text.data() + first.byte, part->length));
        clusterScratch_.clear();
        for (int g = first.glyph; g < glyphEnd; ++g)
            clusterScratch_.push_back(whole.glyphs->log_clusters[g] - (first.byte - whole.item->offset));
        PangoGlyphString glyphs{};
        glyphs.num_glyphs = glyphEnd - first.glyph;
        glyphs.glyphs = whole.glyphs->glyphs + first.glyph;
        glyphs.log_clusters = clusterScratch_.data();
        PangoGlyphItem partItem{part, &glyphs, 0, 0, 0};
        pango_cairo_show_glyph_item(cr_, run.text.c_str(), &partItem);
        pango_item_free(part);
    }

    void setTabs(PangoLayout* layout, const ParagraphStyle& style, double lead) {
        std::vector<const TabStop*> stops;
        for (const TabStop& stop : style.tabStops)
            if (stop.location - lead > 0) stops.push_back(&stop);
        PangoTabArray* tabs;
        if (stops.empty()) {
            tabs = pango_tab_array_new_with_positions(1, TRUE, PANGO_TAB_LEFT,
                                                      static_cast<int>(kDefaultTabInterval * PANGO_SCALE));
        } else {
            tabs = pango_tab_array_new(static_cast<int>(stops.size()), FALSE);
            for (std::size_t i = 0; i < stops.size(); ++i)
                pango_tab_array_set_tab(tabs, static_cast<int>(i),
                                        stops[i]->kind == TabStop::Kind::Right ? PANGO_TAB_RIGHT : PANGO_TAB_LEFT,
                                        static_cast<int>((stops[i]->location - lead) * PANGO_SCALE));
        }
        pango_layout_set_tabs(layout, tabs);
        pango_tab_array_free(tabs);
    }

    void addAttributes(PangoAttrList* list, const Segment& s) {
        const AttributeSet& a = *s.attributes;
        auto insert = [&](PangoAttribute* attribute) {
            attribute->start_index = static_cast<guint>(s.start);
            attribute->end_index = static_cast<guint>(s.end);
            pango_attr_list_insert(list, attribute);
        };
        insert(pango_attr_font_desc_new(fonts_[fontIndex(a.font.value_or(Font{}))]));
        if (a.foregroundColor) {
            auto channel = [](double v) { return static_cast<guint16>(std::clamp(v, 0.0, 1.0) * 65535.0 + 0.5); };
            insert(pango_attr_foreground_new(channel(a.foregroundColor->red), channel(a.foregroundColor->green),
                                             channel(a.foregroundColor->blue)));
        }
        if (a.underlineStyle && *a.underlineStyle != 0) insert(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (a.link.isString() && isUrl(a.link.stringValue())) {
            if (!links_.empty() && links_.back().endByte == s.start && links_.back().url == a.link.stringValue())
                links_.back().endByte = s.end;
            else
                links_.push_back({s.start, s.end, std::string(a.link.stringValue())});
        }
    }

    // A PDF link over the part of the link's text on this line.
    void addLink(PangoLayoutLine* line, const LinkSpan& link, double x, double height) {
        const int from = std::max(link.startByte, line->start_index);
        const int to = std::min(link.endByte, line->start_index + line->length);
        if (from >= to) return;
        int* ranges = nullptr;
        int count = 0;
        pango_layout_line_get_x_ranges(line, from, to, &ranges, &count);
        for (int i = 0; i < count; ++i) {
            const double left = x + static_cast<double>(ranges[2 * i]) / PANGO_SCALE;
            const double right = x + static_cast<double>(ranges[2 * i + 1]) / PANGO_SCALE;
            if (right <= left) continue;
            char rect[160];
            std::snprintf(rect, sizeof rect, "rect=[%.2f %.2f %.2f %.2f] ", left, y_, right - left, height);
            pageLinks_.push_back({std::string(rect) + "uri=" + quotedAttribute(link.url)});
        }
        g_free(ranges);
    }

    const PageJob& job_;
    cairo_surface_t* surface_;
    cairo_t* pdf_ = nullptr;      // the PDF's pages
    cairo_t* cr_ = nullptr;       // what the page's lines are drawn with: pdf_, or the recording's
    cairo_surface_t* page_ = nullptr;  // the recording of a centred page
    struct PageLink {
        std::string attributes;  // of the link tag, its rectangle in the view's coordinates
    };
    std::vector<PageLink> pageLinks_;
    PangoFontMap* map_ = nullptr;
    PangoContext* contexts_[2] = {};

    PangoLayout* layouts_[3] = {};
    PangoFontDescription* fonts_[4] = {};
    double scale_ = 1, pageHeight_ = 0, y_ = 0;
    bool pageOpen_ = false;
    int pages_ = 0, paragraphs_ = 0;
    Paragraph paragraph_;  // the one being placed
    std::vector<LinkSpan> links_;
    std::unique_ptr<Shaper> shaper_;
    ShapedRuns shaped_;
    PreShaper* preShaper_ = nullptr;  // while the text is written
    std::string shapedKey_;
    LineBox emptyLines_[4], tabs_[4];  // by font: an empty paragraph's line, a tab's extents
    std::vector<std::unique_ptr<ShapedRun>> scratch_;  // the paragraph's runs too long to keep
    std::vector<Unit> units_;
    std::vector<ShapedLine> lines_;
    std::vector<int> clusterScratch_;
    std::vector<PageText> pageTexts_;  // of the open page, by font
};

// Draws the whole job into a PDF on the sink.
bool drawPdf(const PageJob& job, Sink& sink, PageJobResult& result) {
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(writeToSink, &sink, job.paperWidth, job.paperHeight);
    if (!job.title.empty()) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, job.title.c_str());
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, "RGSupport");
    {
        PageWriter writer(job, surface);
        writer.write(*job.text);
        result.pages = writer.pages();
        result.paragraphsLaidOut = writer.paragraphs();
    }
    cairo_surface_finish(surface);
    cairo_status_t status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (sink.failed || status != CAIRO_STATUS_SUCCESS) {
        result.error = sink.error ? std::string("cannot write the PDF: ") + std::strerror(sink.error)
                                  : std::string("cannot draw the pages: ") + cairo_status_to_string(status);
        return false;
    }
    return true;
}

// The IPP name of the paper, for the printer's media choice.
const char* mediaName(const PageJob& job) {
    if (job.paperName == "Letter") return "na_letter_8.5x11in";
    if (job.paperName == "A4") return "iso_a4_210x297mm";
    return nullptr;
}

bool printThroughCups(const PageJob& job, PageJobResult& result) {
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, job.printer, nullptr);
    if (!dest) {
        const char* why = cupsLastErrorString();
        if (job.printer)
            result.error = std::string("no printer named \"") + job.printer + "\" (" + (why ? why : "") + ")";
        else
            result.error = std::string("no default printer, or no CUPS server to ask (") + (why ? why : "") + ")";
        return false;
    }
    http_t* http = cupsConnectDest(dest, CUPS_DEST_FLAGS_NONE, 30000, nullptr, nullptr, 0, nullptr, nullptr);
    cups_dinfo_t* info = http ? cupsCopyDestInfo(http, dest) : nullptr;
    bool ok = false;
    if (!http || !info) {
        result.error = std::string("cannot reach the printer \"") + dest->name + "\" (" + cupsLastErrorString() + ")";
    } else {
        int jobId = 0;
        cups_option_t* options = nullptr;
        int optionCount = 0;
        if (const char* media = mediaName(job)) optionCount = cupsAddOption(CUPS_MEDIA, media, optionCount, &options);
        const char* title = job.title.empty() ? "Report" : job.title.c_str();
        if (cupsCreateDestJob(http, dest, info, &jobId, title, optionCount, options) != IPP_STATUS_OK) {
            result.error = std::string("the printer \"") + dest->name + "\" refused the job (" +
                           cupsLastErrorString() + ")";
        } else if (cupsStartDestDocument(http, dest, info, jobId, title, CUPS_FORMAT_PDF, 0, nullptr, 1) !=
                   HTTP_STATUS_CONTINUE) {
            result.error = std::string("cannot send the job (") + cupsLastErrorString() + ")";
        } else {
            Sink sink;
            sink.http = http;
            bool drawn = drawPdf(job, sink, result);
            ipp_status_t finished = cupsFinishDestDocument(http, dest, info);
            if (!drawn) {
                cupsCancelDestJob(http, dest, jobId);
            } else if (finished != IPP_STATUS_OK && finished != IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED) {
                result.error = std::string("the printer did not take the job (") + cupsLastErrorString() + ")";
            } else {
                ok = true;
            }
        }
        cupsFreeOptions(optionCount, options);
    }
    if (info) cupsFreeDestInfo(info);
    if (http) httpClose(http);
    cupsFreeDests(1, dest);
    return ok;
}

}  // namespace
}  // namespace rg::detail

extern "C" __attribute__((visibility("default"))) void rg_print_run_job(const rg::detail::PageJob* job,
                                                                         rg::detail::PageJobResult* result) {
    *result = {};
    if (!job || !job->text) {
        result->error = "nothing to print";
        return;
    }
    if (job->toPrinter) {
        result->ok = rg::detail::printThroughCups(*job, *result);
    } else {
        rg::detail::Sink sink;
        sink.fd = job->pdfFd;
        result->ok = rg::detail::drawPdf(*job, sink, *result);
    }
}

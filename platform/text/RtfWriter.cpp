// RTF export of styled text. The output is pure ASCII: every character
// outside ASCII is a \uN escape (UTF-16 code units, signed 16-bit as RTF
// wants, so a surrogate pair is two escapes) with '?' as the fallback that
// \uc1 skips. Readers decode astral characters only when the document names
// a code page and has a font table, so both are always written.
//
// A paragraph ends at "\n" and takes the paragraph style of its first
// character. Each run of a paragraph is a group with its own character
// formatting; runs that share a link are one HYPERLINK field. Line breaks
// are written outside groups, so no field or group spans paragraphs.
#include <RGSupport/AttributedString.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rg {

namespace {

long twips(float points) {
    double t = std::round(static_cast<double>(points) * 20.0);
    if (!(t > -1e9)) return 0;  // NaN or hugely negative
    if (t > 1e9) return 1000000000;
    return static_cast<long>(t);
}

int component(double c) {
    if (!(c > 0)) return 0;
    if (c >= 1) return 255;
    return static_cast<int>(std::lround(c * 255.0));
}

void appendNumber(std::string& out, long n) { out += std::to_string(n); }

class RtfWriter {
public:
    // With a sink, the output is handed over in pieces of about kPiece bytes
    // as it is made, so the whole RTF is never held; without one, it is all
    // kept in out_.
    using Sink = std::function<bool(std::string_view)>;
    static constexpr std::size_t kPiece = 256 * 1024;

    RtfWriter(const AttributedString& text, const Sink* sink)
        : units_(text.utf16()), runs_(text.runViews()), sink_(sink) {}

    // False as soon as the sink refuses a piece.
    bool write() {
        // Room for the longest likely output at once: growing a large string
        // copies it, and for a moment both copies are resident; capacity that
        // is never written costs no memory.
        out_.reserve(sink_ ? 2 * kPiece + 4096 : units_.size() * 3 + runs_.size() * 48 + 4096);
        out_ += "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n";
        out_ += "{\\fonttbl{\\f0\\fswiss\\fcharset0 ";
        appendText(Font::family());
        out_ += ";}}\n";
        collectColors();
        if (!colors_.empty()) {
            out_ += "{\\colortbl;";
            for (const Color& c : colors_) {
                out_ += "\\red";
                appendNumber(out_, component(c.red));
                out_ += "\\green";
                appendNumber(out_, component(c.green));
                out_ += "\\blue";
                appendNumber(out_, component(c.blue));
                out_ += ';';
            }
            out_ += "}\n";
        }
        std::size_t pos = 0, n = units_.size();
        while (pos < n) {
            std::size_t end = units_.find(u'\n', pos);
            if (end == std::u16string::npos) end = n;
            writeParagraphStyle(runAt(pos).attributes->paragraphStyle);
            writeParagraphText(pos, end);
            if (out_.size() >= kPiece && !flush()) return false;
            if (end < n) {
                out_ += "\\par\n";
                pos = end + 1;
            } else {
                pos = n;
            }
        }
        out_ += "}";
        return flush();
    }

    std::string take() { return std::move(out_); }

private:
    const std::u16string& units_;
    std::vector<AttributedString::RunView> runs_;
    std::vector<Color> colors_;
    std::size_t run_ = 0;  // the run last looked up; lookups move forward only
    const Sink* sink_;
    std::string out_;
    bool failed_ = false;

    bool flush() {
        if (!sink_) return true;
        if (!failed_ && !out_.empty() && !(*sink_)(out_)) failed_ = true;
        out_.clear();
        return !failed_;
    }

    const AttributedString::RunView& runAt(std::size_t pos) {
        while (run_ + 1 < runs_.size() && runs_[run_].location + runs_[run_].length <= pos) ++run_;
        return runs_[run_];
    }

    void collectColors() {
        for (const auto& r : runs_) {
            if (!r.attributes->foregroundColor) continue;
            bool known = false;
            for (const Color& c : colors_) known = known || c == *r.attributes->foregroundColor;
            if (!known) colors_.push_back(*r.attributes->foregroundColor);
        }
    }

    int colorIndex(const Color& color) const {
        for (std::size_t i = 0; i < colors_.size(); ++i)
            if (colors_[i] == color) return static_cast<int>(i) + 1;
        return 0;
    }

    void writeParagraphStyle(const std::optional<ParagraphStyle>& style) {
        out_ += "\\pard";
        if (style) {
            if (style->direction == ParagraphStyle::Direction::RightToLeft) out_ += "\\rtlpar";
            if (style->alignment == ParagraphStyle::Alignment::Center) out_ += "\\qc";
            // \fi is relative to \li: the first line starts at li + fi.
            out_ += "\\fi";
            appendNumber(out_, twips(style->firstLineHeadIndent) - twips(style->headIndent));
            out_ += "\\li";
            appendNumber(out_, twips(style->headIndent));
            for (const TabStop& tab : style->tabStops) {
                if (tab.kind == TabStop::Kind::Right) out_ += "\\tqr";
                out_ += "\\tx";
                appendNumber(out_, twips(tab.location));
            }
        }
        out_ += ' ';
    }

    // The characters [begin, end) of one paragraph, without its line break.
    void writeParagraphText(std::size_t begin, std::size_t end) {
        std::size_t pos = begin;
        while (pos < end) {
            const AttributedString::RunView& run = runAt(pos);
            if (run.attributes->link.isNull()) {
                pos = writeSegment(run, pos, end);
                continue;
            }
            // One field for the consecutive runs that carry this link.
            const PlistValue link = run.attributes->link;
            out_ += "{\\field{\\*\\fldinst{HYPERLINK \"";
            appendLinkTarget(link);
            out_ += "\"}}{\\fldrslt ";
            while (pos < end && runAt(pos).attributes->link == link) pos = writeSegment(runAt(pos), pos, end);
            out_ += "}}";
        }
    }

    // Writes the part of run from pos up to the end of the run or paragraph; returns where it stopped.
    std::size_t writeSegment(const AttributedString::RunView& run, std::size_t pos, std::size_t paragraphEnd) {
        std::size_t stop = std::min(run.location + run.length, paragraphEnd);
        const AttributeSet& a = *run.attributes;
        bool group = a.font || a.foregroundColor || a.underlineStyle;
        if (group) {
            out_ += '{';
            if (a.font) {
                out_ += "\\f0\\fs";
                appendNumber(out_, std::lround(a.font->points() * 2));
                if (a.font->weight == Font::Weight::Bold) out_ += "\\b";
            }
            if (a.foregroundColor) {
                out_ += "\\cf";
                appendNumber(out_, colorIndex(*a.foregroundColor));
            }
            if (a.underlineStyle) out_ += *a.underlineStyle ? "\\ul" : "\\ulnone";
            out_ += ' ';
        }
        appendUnits(pos, stop);
        if (group) out_ += '}';
        return stop;
    }

    void appendUnit(char16_t u) {
        switch (u) {
        case u'\\': out_ += "\\\\"; return;
        case u'{': out_ += "\\{"; return;
        case u'}': out_ += "\\}"; return;
        case u'\t': out_ += "\\tab "; return;
        default: break;
        }
        if (u < 0x20 || u == 0x7F) {
            out_ += ' ';  // other control characters have no meaning in RTF text
        } else if (u < 0x80) {
            out_ += static_cast<char>(u);
        } else {
            out_ += "\\u";
            appendNumber(out_, static_cast<long>(static_cast<std::int16_t>(u)));
            out_ += '?';
        }
    }

    static bool pairedSurrogate(std::u16string_view s, std::size_t i) {
        char16_t u = s[i];
        if (u >= 0xD800 && u <= 0xDBFF) return i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF;
        if (u >= 0xDC00 && u <= 0xDFFF) return i > 0 && s[i - 1] >= 0xD800 && s[i - 1] <= 0xDBFF;
        return true;  // not a surrogate
    }

    // The units [begin, end) of s; a surrogate counts as paired when its
    // partner is in s, also when a run boundary falls between them.
    void appendUnits(std::u16string_view s, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            appendUnit(pairedSurrogate(s, i) ? s[i] : u'\uFFFD');
            // A long paragraph is handed over in pieces too; a refusal is
            // seen at the paragraph's end.
            if (sink_ && out_.size() >= 2 * kPiece) flush();
        }
    }

    void appendUnits(std::size_t begin, std::size_t end) { appendUnits(units_, begin, end); }

    void appendText(std::string_view utf8) {
        AttributedString text(utf8);
        appendUnits(text.utf16(), 0, text.length());
    }

    // The target is a quoted field argument. Readers differ on backslash
    // escapes inside it, so a quote, a backslash and control characters are
    // percent-encoded, which leaves a URL's meaning as it was.
    void appendLinkTarget(const PlistValue& link) {
        std::string target = link.isString() ? std::string(link.stringValue()) : link.description();
        std::string escaped;
        escaped.reserve(target.size());
        for (char c : target) {
            auto b = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\' || b < 0x20 || b == 0x7F) {
                static const char hex[] = "0123456789ABCDEF";
                escaped += '%';
                escaped += hex[b >> 4];
                escaped += hex[b & 15];
            } else {
                escaped += c;
            }
        }
        AttributedString units(escaped);
        appendUnits(units.utf16(), 0, units.length());
    }
};

}  // namespace

std::string writeRTF(const AttributedString& text) {
    RtfWriter writer(text, nullptr);
    writer.write();
    return writer.take();
}

bool writeRTF(const AttributedString& text, const std::function<bool(std::string_view)>& sink) {
    return RtfWriter(text, &sink).write();
}

}  // namespace rg

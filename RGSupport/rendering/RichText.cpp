// The rich-text report: the outline of the plain text with bold titles, the
// values of each item lined up at a tab stop beyond its widest label, red
// warnings, and URL and action properties marked as links.
#include <RGSupport/RGDocument.h>
#include <RGSupport/ReportKeys.h>

#include "locale/EnvironmentScope.h"
#include "rendering/RenderingSupport.h"
#include "rendering/TextMemo.h"
#include "rendering/ValueText.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>

namespace rg {
namespace {

constexpr std::string_view kTable = "Localizable";

// The library's own formats, as its English string table gives them: used
// when no table has a format with exactly one "%@". The value's format
// begins with the tab that moves it to the tab stop (and is left out of a
// link); the label's last character, the colon, is what an action turns
// into its line break.
constexpr std::string_view kTitleFormatKey = "title_format";
constexpr std::string_view kKeyFormatKey = "key_format";
constexpr std::string_view kValueFormatKey = "value_format";
constexpr std::string_view kDefaultTitleFormat = "%@:\n";
constexpr std::string_view kDefaultKeyFormat = "%@:";
constexpr std::string_view kDefaultValueFormat = "\t%@\n";

// A format with its one placeholder taken out: the text goes between prefix
// and suffix. Formats come from string tables that packages supply, so they
// are never handed to a printf-style formatter.
struct Format {
    std::string prefix, suffix;
    std::string apply(std::string_view text) const {
        std::string out;
        out.reserve(prefix.size() + text.size() + suffix.size());
        out += prefix;
        out += text;
        out += suffix;
        return out;
    }
};

// "%@" (or "%1$@") is the placeholder and "%%" a percent sign; any other "%"
// stays as it is. Null unless there is exactly one placeholder.
std::optional<Format> parseFormat(std::string_view format) {
    Format parsed;
    bool placeholder = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        std::string& side = placeholder ? parsed.suffix : parsed.prefix;
        if (format[i] == '%') {
            std::string_view rest = format.substr(i);
            if (rest.starts_with("%%")) {
                side += '%';
                ++i;
                continue;
            }
            std::size_t length = rest.starts_with("%@") ? 2 : rest.starts_with("%1$@") ? 4 : 0;
            if (length) {
                if (placeholder) return std::nullopt;
                placeholder = true;
                i += length - 1;
                continue;
            }
        }
        side += format[i];
    }
    if (!placeholder) return std::nullopt;
    return parsed;
}

// The first table's format; else the library's own table's; else the built-in one.
Format formatFor(RGDocument& document, std::string_view key, std::string_view dataType, std::string_view builtIn) {
    if (std::optional<Format> format = parseFormat(document.localizedStringForKey(key, dataType))) return *format;
    if (const std::shared_ptr<PluginBundle>& library = document.frameworkBundle()) {
        bool found = false;
        std::string text = library->localizedString(key, {}, kTable, &found);
        if (found)
            if (std::optional<Format> format = parseFormat(text)) return *format;
    }
    return *parseFormat(builtIn);
}

// Made by the first rendering in the process and shared by every document
// from then on (so the formats follow the tables of the first data type).
struct SharedRendering {
    Format titleFormat, keyFormat, valueFormat;
    AttributedString lineBreak;
    AttributeSet labelAttributes, valueAttributes, warningAttributes;
};

const SharedRendering& sharedRendering(RGDocument& document, std::string_view dataType) {
    static std::once_flag once;
    static const SharedRendering* shared = nullptr;  // never freed: kept until the process ends
    std::call_once(once, [&] {
        auto made = new SharedRendering();
        made->titleFormat = formatFor(document, kTitleFormatKey, dataType, kDefaultTitleFormat);
        made->keyFormat = formatFor(document, kKeyFormatKey, dataType, kDefaultKeyFormat);
        made->valueFormat = formatFor(document, kValueFormatKey, dataType, kDefaultValueFormat);
        made->lineBreak = AttributedString("\n");
        const Font small{Font::Weight::Regular, Font::Size::Small};
        made->labelAttributes.font = small;
        made->valueAttributes.font = small;
        made->warningAttributes.font = small;
        made->warningAttributes.foregroundColor = Color::redColor();
        shared = made;
    });
    return *shared;
}

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

AttributeSet linkAttributes(PlistValue target) {
    AttributeSet attributes;
    attributes.link = std::move(target);
    attributes.underlineStyle = 1;
    attributes.foregroundColor = Color::blueColor();
    attributes.cursor = Cursor::PointingHand;
    return attributes;
}

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of text's scheme (without the ":"), 0 when it has none.
std::size_t schemeLength(std::string_view text) {
    if (text.empty() || !isAsciiAlpha(text[0])) return 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':') return i;
        if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

// True when text is a URL as written: only the characters a URL may hold,
// every "%" starting an escape.
bool isWellFormedURL(std::string_view text) {
    static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=";
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (isAsciiAlpha(c) || isAsciiDigit(c) || kAllowed.find(c) != std::string_view::npos) continue;
        if (c == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// "file://" and the absolute path, percent-encoded; a relative path is taken
// from the current folder. Null for an empty path.
std::optional<std::string> fileURLOfPath(std::string_view path) {
    if (path.empty()) return std::nullopt;
    std::string absolute;
    if (path.front() != '/') {
        std::error_code error;
        std::filesystem::path current = std::filesystem::current_path(error);
        if (error) return std::nullopt;
        absolute = current.string();
        if (absolute.empty() || absolute.back() != '/') absolute += '/';
    }
    absolute += path;
    static constexpr std::string_view kKept = "-._~/!$&'()*+,;=:@";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    url.reserve(url.size() + absolute.size());
    for (char c : absolute) {
        if (isAsciiAlpha(c) || isAsciiDigit(c) || kKept.find(c) != std::string_view::npos) {
            url += c;
        } else {
            auto byte = static_cast<unsigned char>(c);
            url += '%';
            url += kHex[byte >> 4];
            url += kHex[byte & 0xF];
        }
    }
    return url;
}

struct LinkTarget {
    std::string url;
    std::string scheme;  // in lower case; "file" for a path
};

// A value with a scheme links to itself; anything else is a path.
std::optional<LinkTarget> linkTargetOf(const PlistValue& value) {
    if (!value.isString()) return std::nullopt;
    std::string_view text = value.stringValue();
    if (std::size_t scheme = schemeLength(text); scheme && isWellFormedURL(text)) {
        std::string name(text.substr(0, scheme));
        std::transform(name.begin(), name.end(), name.begin(), [](char c) {
            return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        });
        return LinkTarget{std::string(text), std::move(name)};
    }
    if (std::optional<std::string> url = fileURLOfPath(text)) return LinkTarget{std::move(*url), "file"};
    return std::nullopt;
}

// A report file may come from anyone: its links may only lead to the web or
// to mail, never to a file, a share or a script of the reader's machine.
bool linksFromAFile(const LinkTarget& target) {
    return target.scheme == "http" || target.scheme == "https" || target.scheme == "mailto";
}

// The styles of an item: its paragraph styles at its indentation and value
// column, with the fonts and colours of each kind of text. Items at one depth
// often share a column, and then they share these sets too.
struct ItemStyles {
    SharedAttributes label, value, warning, title, heading, valueStyleOnly;
};

// What one data type's rendering shares: the document, the definitions, the
// labels worked out so far (text and width) and the one string that every
// item is appended to.
struct RichContext {
    RGDocument& document;
    std::string_view dataType;
    const SharedRendering& shared;
    PlistValue defs;
    TextMeasurer& measurer;
    bool rtl;
    bool fromFile;
    AttributedString& out;

    struct Label {
        std::string text;  // keyFormat % the shown label
        double width = 0;
    };
    std::unordered_map<std::string, Label, rendering::TextMemo::Hash, std::equal_to<>> labels;
    rendering::TextMemo values;  // string value -> shown localised text
    std::map<std::pair<float, float>, ItemStyles> styles;  // by indentation and column
    std::string scratch;

    std::deque<Label> unkept;  // labels that a failing reporter gave: never reused

    // The formatted label of key and its width, measured once per key.
    const Label& label(std::string_view key) {
        if (auto it = labels.find(key); it != labels.end()) return it->second;
        bool reusable = true;
        Label made;
        made.text = shared.keyFormat.apply(
            rendering::shownText(rendering::localizedKeyText(document, key, dataType, reusable)));
        made.width = measurer.width(AttributedString(made.text, shared.labelAttributes));
        if (!reusable) return unkept.emplace_back(std::move(made));
        return labels.emplace(key, std::move(made)).first->second;
    }

    const ItemStyles& stylesFor(float indentation, float column) {
        auto [it, added] = styles.try_emplace({indentation, column});
        if (!added) return it->second;
        ParagraphStyle labelStyle;
        labelStyle.direction = rtl ? ParagraphStyle::Direction::RightToLeft : ParagraphStyle::Direction::LeftToRight;
        labelStyle.tabStops = {TabStop{rtl ? TabStop::Kind::Right : TabStop::Kind::Left, column}};
        labelStyle.firstLineHeadIndent = indentation;
        labelStyle.headIndent = column;
        ParagraphStyle valueStyle = labelStyle;
        valueStyle.firstLineHeadIndent = column;
        ItemStyles& made = it->second;
        auto with = [](AttributeSet set, const ParagraphStyle& style) {
            set.paragraphStyle = style;
            return AttributedString::share(set);
        };
        made.label = with(shared.labelAttributes, labelStyle);
        made.value = with(shared.valueAttributes, valueStyle);
        made.warning = with(shared.warningAttributes, valueStyle);
        made.title = with(AttributeSet{.font = Font{Font::Weight::Bold, Font::Size::Small}}, labelStyle);
        made.heading = with(AttributeSet{.font = Font{Font::Weight::Bold, Font::Size::Standard}}, labelStyle);
        made.valueStyleOnly = with(AttributeSet{}, valueStyle);
        return made;
    }
};

const PlistValue kNoDefinition;

// What root would add to a section with items, under its heading where the
// items stand; an empty section's line is its caller's.
void appendRichReason(RichContext& context, const PlistValue& record, float indentation) {
    if (record.get(keys::kItems).empty() || !record.contains(keys::kNeedsRoot)) return;
    const std::string line = context.document.sectionReasonText(record);
    if (line.empty()) return;
    AttributeSet attributes;
    attributes.font = Font{Font::Weight::Regular, Font::Size::Small};
    ParagraphStyle style;
    style.direction = context.rtl ? ParagraphStyle::Direction::RightToLeft : ParagraphStyle::Direction::LeftToRight;
    style.firstLineHeadIndent = style.headIndent = indentation;
    attributes.paragraphStyle = style;
    context.out.append(AttributedString(line + "\n\n", attributes));
}

// Appends the rich text of one record, item or unit to context.out.
void appendRichItem(RichContext& context, const PlistValue& item, float indentation, bool isUnit) {
    RGDocument& document = context.document;
    const SharedRendering& shared = context.shared;
    AttributedString& out = context.out;
    const std::vector<RGDocument::_OrderedEntry> keys = RGDocument::_orderedEntriesOfItem(item, context.defs);

    // Measuring pass: every shown key's label, deprecated ones included.
    std::vector<const RichContext::Label*> labels(keys.size(), nullptr);
    double widest = 0.0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string_view key = keys[i].key;
        if (key.starts_with('_')) continue;
        labels[i] = &context.label(key);
        widest = std::max(widest, labels[i]->width);
    }

    const float column = static_cast<float>(widest) + indentation + 8.0f;
    const ItemStyles& styles = context.stylesFor(indentation, column);

    // Title.
    if (const PlistValue* stored = item.find(keys::kName)) {
        const PlistValue* nameDefinition = context.defs.find(keys::kName);
        const PlistValue& nameDef = nameDefinition ? *nameDefinition : kNoDefinition;
        std::string name = rendering::textOf(*stored);
        if (!rendering::settingIsYes(nameDef, keys::kSuppressLocalization))
            name = rendering::titleText(document, *stored, nameDef, context.dataType);
        out.append(shared.titleFormat.apply(rendering::shownText(name)), styles.title);
        if (!isUnit) out.append(shared.lineBreak);
    } else if (item.find(keys::kDataType)) {
        const std::string heading =
            rendering::shownText(document.localizedStringForKey(context.dataType, context.dataType));
        out.append(shared.titleFormat.apply(heading), styles.heading);
        out.append(shared.lineBreak);
        appendRichReason(context, item, indentation + 20.0f);
    }

    // Properties.
    bool wrote = false;
    const float childIndent = indentation + 20.0f;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!labels[i]) continue;
        const PlistValue& def = keys[i].definition ? *keys[i].definition : kNoDefinition;
        if (rendering::settingIsTrue(def, keys::kDeprecated)) continue;

        const std::size_t start = out.length();
        out.append(labels[i]->text, styles.label);

        const PlistValue& v = *keys[i].value;
        if (v.isDictionary()) {
            out.append(shared.lineBreak);
            appendRichItem(context, v, childIndent, true);
        } else if (v.isArray() && v.last().isDictionary()) {
            out.append(shared.lineBreak);
            for (const PlistValue& element : v.elements())
                if (element.isDictionary()) appendRichItem(context, element, childIndent, true);
        } else if (rendering::settingIsTrue(def, keys::kIsURL)) {
            PlistValue shown = v;
            const PlistValue* linkText = def.find(keys::kURLLinkText);
            if (linkText && linkText->isString() && !linkText->stringValue().empty()) shown = *linkText;
            const std::size_t vstart = out.length();
            out.append(shared.valueFormat.apply(
                           rendering::shownText(document.localizedDescriptionForObject(shown, context.dataType))),
                       styles.value);
            const std::size_t m = out.length() - vstart;
            std::optional<LinkTarget> target = linkTargetOf(v);
            if (target && (!context.fromFile || linksFromAFile(*target)) && m > 1) {
                std::size_t from = vstart + 1;
                const std::u16string& units = out.utf16();
                if (isHighSurrogate(units[vstart]) && isLowSurrogate(units[from])) ++from;  // never split a pair
                if (from < vstart + m)
                    out.addAttributes(linkAttributes(PlistValue::string(target->url)), from, vstart + m - from);
            }
        } else if (def.find(keys::kIsAction) && !context.fromFile && v.isString() && !v.stringValue().empty()) {
            // Only a live report's actions are links, and only to a text: a
            // report file's action is shown as an ordinary property.
            const std::size_t end = out.length();
            if (end > start) {
                const std::u16string& units = out.utf16();
                std::size_t last = end - 1;
                if (last > start && isLowSurrogate(units[last]) && isHighSurrogate(units[last - 1])) --last;
                out.replaceCharacters(last, end - last, "\n");
                out.addAttributes(linkAttributes(v), start, out.length() - start);
            }
        } else {
            const bool warning = rendering::settingIsYes(def, keys::kIsWarning);
            const SharedAttributes& set = warning ? styles.warning : styles.value;
            std::optional<std::string> size;
            if (rendering::settingIsTrue(def, keys::kIsByteSize)) size = rendering::byteSizeText(v);
            std::string& formatted = context.scratch;
            if (size) {
                formatted = shared.valueFormat.apply(*size);
            } else if (rendering::settingIsYes(def, keys::kSuppressLocalization)) {
                formatted = shared.valueFormat.apply(rendering::shownText(v.description()));
            } else if (v.isString() && !rendering::settingIsTrue(def, keys::kIsLiteral)) {
                const std::string_view text = v.stringValue();
                formatted = shared.valueFormat.apply(context.values.get(text, [&](bool& reusable) {
                    return rendering::shownText(rendering::localizedKeyText(document, text, context.dataType, reusable));
                }));
            } else {
                formatted = shared.valueFormat.apply(
                    rendering::shownText(rendering::valueText(document, v, def, context.dataType)));
            }
            out.append(formatted, set);
        }
        wrote = true;
    }
    if (wrote && !isUnit) out.append(shared.lineBreak);

    // Children: all at the same depth, 40 points in.
    if (const PlistValue* children = item.find(keys::kItems); children && !children->empty()) {
        for (const PlistValue& child : children->elements())
            if (child.isDictionary()) appendRichItem(context, child, indentation + 40.0f, false);
    }
}

// Renders item of dataType into out, after what out holds.
void renderItem(RGDocument& document, AttributedString& out, const PlistValue& item, std::string_view dataType,
                float indentation, bool isUnit) {
    const SharedRendering& shared = sharedRendering(document, dataType);
    RichContext context{document,
                        dataType,
                        shared,
                        document.propertiesForDataType(dataType),
                        textMeasurer(),
                        document.shouldUseRightToLeftLayout(),
                        document.isLoadedFromFile(),
                        out,
                        {},
                        {},
                        {},
                        {},
                        {}};
    appendRichItem(context, item, indentation, isUnit);
}

}  // namespace

AttributedString RGDocument::attributedStringForDataTypes(const std::vector<std::string>& dataTypes) {
    AttributedString out;
    appendAttributedStringForDataTypes(dataTypes, out);
    return out;
}

void RGDocument::appendAttributedStringForDataTypes(const std::vector<std::string>& dataTypes, AttributedString& out) {
    const locale::EnvironmentScope scope;  // one reading of the locale settings for the whole render
    out.beginEditing();
    const PlistValue reports = reportsForDataTypes(dataTypes);
    for (const PlistValue& record : reports.elements()) {
        if (record.get(keys::kItems).empty()) continue;  // not even a heading
        std::string type = rendering::textOf(record.get(keys::kDataType));
        renderItem(*this, out, record, type, 0.0f, false);
    }
    out.endEditing();
}

AttributedString RGDocument::attributedStringForItem(const PlistValue& item, std::string_view dataType) {
    return _attributedStringForItem(item, dataType, 0.0f, false);
}

AttributedString RGDocument::_attributedStringForItem(const PlistValue& item, std::string_view dataType,
                                                      float indentation, bool isUnit) {
    const locale::EnvironmentScope scope;
    AttributedString out;
    out.beginEditing();
    renderItem(*this, out, item, dataType, indentation, isUnit);
    out.endEditing();
    return out;
}

}  // namespace rg

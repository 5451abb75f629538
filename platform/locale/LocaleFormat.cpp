// Numbers, dates, case-insensitive comparison and white space. What the
// common locales and plain text need is done here; the rest goes to ICU in
// its module (IcuServices.h), loaded on first use. Every caller falls back
// to plain ASCII when ICU gives nothing.
#include "LocaleFormat.h"

#include "EnvironmentScope.h"
#include "IcuServices.h"
#include "PreferredLocalisations.h"
#include "plist/Utf.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace rg::locale {
namespace {

// The span is 31 years with 8 leap days: 31 * 365 + 8 = 11323 days of 86400 seconds. Adding it
// turns a count from 2001 into a count from 1970, as ICU and gmtime_r expect.
constexpr double kSecondsFrom1970To2001 = 978307200.0;
// A changing environment (tests, a long-running client) adds entries; past
// this many the caches start afresh. Formatters in use stay alive.
constexpr std::size_t kMaxCachedFormatters = 64;

// Unset and empty variables are passed over alike, but a set value that is no locale code ends the
// search. With LC_ALL=C and LANG=de_DE the result is the default id, and LANG is not looked at.
std::string localeIdFromEnvironment(const char* categoryVariable) {
    // As setlocale chooses: the first of these that is set decides.
    for (const char* name : {"LC_ALL", categoryVariable, "LANG"}) {
        std::string_view value = environmentValue(name);
        if (value.empty()) continue;
        std::string id = icuLocaleId(value);
        return id.empty() ? std::string(kDefaultLocaleId) : id;
    }
    return std::string(kDefaultLocaleId);
}

// A decimal text is written with the locale's symbols alone when that gives
// what ICU gives: ICU's formatting costs about a microsecond a number, and a
// report holds tens of thousands. The symbols of the common locales are
// known here (a test holds every one against ICU), so that a gathering run
// in them never loads ICU; for any other locale they come from ICU and are checked on
// probes once per formatter, and a locale with other digits, other group
// sizes or anything else that the probes show is written by ICU.
struct PlainSymbols {
    bool usable = false;
    std::string minus, decimal, group;
    int minimumGrouping = 1;  // digits before the first group separator, beyond the group
    bool groups = true;       // false: never a group separator
};

struct KnownLocale {
    std::string_view id;
    PlainSymbols symbols;
};

const KnownLocale* knownLocale(std::string_view id) {
    // minus, decimal, group, minimum grouping, groups
    const PlainSymbols posix{true, "-", ".", ",", 1, false};
    const PlainSymbols pointComma{true, "-", ".", ",", 1, true};
    const PlainSymbols commaPoint{true, "-", ",", ".", 1, true};
    const PlainSymbols commaPointFromFive{true, "-", ",", ".", 2, true};
    const PlainSymbols commaSpace{true, "-", ",", "\u00a0", 1, true};
    const PlainSymbols commaSpaceFromFive{true, "-", ",", "\u00a0", 2, true};
    const PlainSymbols commaNarrowSpace{true, "-", ",", "\u202f", 1, true};
    const PlainSymbols minusSignCommaSpace{true, "\u2212", ",", "\u00a0", 1, true};
    const PlainSymbols pointApostrophe{true, "-", ".", "\u2019", 1, true};
    static const KnownLocale known[] = {
        {"en_US_POSIX", posix},
        {"en", pointComma},          {"en_US", pointComma},        {"en_GB", pointComma},  {"en_AU", pointComma},
        {"en_CA", pointComma},       {"en_IE", pointComma},        {"en_NZ", pointComma},  {"ja", pointComma},
        {"ja_JP", pointComma},       {"zh", pointComma},           {"zh_CN", pointComma},  {"zh_TW", pointComma},
        {"ko", pointComma},          {"ko_KR", pointComma},        {"es_MX", pointComma},
        {"de", commaPoint},          {"de_DE", commaPoint},        {"it", commaPoint},     {"it_IT", commaPoint},
        {"nl", commaPoint},          {"nl_NL", commaPoint},        {"pt", commaPoint},     {"pt_BR", commaPoint},
        {"da", commaPoint},          {"da_DK", commaPoint},        {"tr", commaPoint},     {"tr_TR", commaPoint},
        {"el", commaPoint},          {"el_GR", commaPoint},
        {"es", commaPointFromFive},  {"es_ES", commaPointFromFive},
        {"ru", commaSpace},          {"ru_RU", commaSpace},        {"cs", commaSpace},     {"cs_CZ", commaSpace},
        {"uk", commaSpace},          {"uk_UA", commaSpace},        {"hu", commaSpace},     {"hu_HU", commaSpace},
        {"de_AT", commaSpace},       {"fr_CA", commaSpace},        {"en_ZA", commaSpace},
        {"pl", commaSpaceFromFive},  {"pl_PL", commaSpaceFromFive}, {"pt_PT", commaSpaceFromFive},
        {"fr", commaNarrowSpace},    {"fr_FR", commaNarrowSpace},
        {"sv", minusSignCommaSpace}, {"sv_SE", minusSignCommaSpace}, {"fi", minusSignCommaSpace},
        {"fi_FI", minusSignCommaSpace}, {"nb", minusSignCommaSpace}, {"nb_NO", minusSignCommaSpace},
        {"de_CH", pointApostrophe},
    };
    for (const KnownLocale& locale : known)
        if (locale.id == id) return &locale;
    return nullptr;
}

// The text in the style, by the symbols; nullopt where ICU is needed:
// rounding (more fraction digits than the style shows), and negative zero.
std::optional<std::string> writePlain(const PlainSymbols& symbols, std::string_view text, const NumberStyle& style) {
    if (!symbols.usable) return std::nullopt;
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    const std::size_t point = text.find('.');
    std::string_view whole = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    if (fraction.size() > static_cast<std::size_t>(style.maxFractionDigits)) return std::nullopt;
    while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
    if (negative && whole == "0" && fraction.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
    // Zeros beyond the fewest fraction digits are not shown; up to them they are.
    const auto fewest = static_cast<std::size_t>(style.minFractionDigits);
    while (fraction.size() > fewest && fraction.back() == '0') fraction.remove_suffix(1);
    std::string out;
    out.reserve(text.size() + text.size() / 2 + fewest + 8);
    if (negative) out += symbols.minus;
    const bool grouped =
        style.grouping && symbols.groups && whole.size() >= static_cast<std::size_t>(3 + symbols.minimumGrouping);
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (grouped && i > 0 && (whole.size() - i) % 3 == 0) out += symbols.group;
        out += whole[i];
    }
    if (!fraction.empty() || fewest > 0) {
        out += symbols.decimal;
        out += fraction;
        out.append(fewest > fraction.size() ? fewest - fraction.size() : 0, '0');
    }
    return out;
}

PlainSymbols probedSymbols(IcuServices& icu, const std::string& localeId, const IcuNumberFormat& formatter,
                           const NumberStyle& style) {
    PlainSymbols symbols;
    if (style.minFractionDigits != style.maxFractionDigits) return symbols;
    std::optional<DecimalSymbols> icuSymbols = icu.decimalSymbols(localeId);
    if (!icuSymbols || icuSymbols->zero != "0") return symbols;
    symbols.minus = icuSymbols->minus;
    symbols.decimal = icuSymbols->decimal;
    symbols.group = icuSymbols->group;
    // Whether "1234" is grouped tells the minimum grouping; the probes check the rest.
    std::string fraction;
    for (int i = 0; i < style.minFractionDigits; ++i) fraction += static_cast<char>('0' + (i * 7 + 3) % 10);
    auto probe = [&](std::string whole) { return fraction.empty() ? whole : whole + "." + fraction; };
    symbols.usable = true;
    if (style.grouping) {
        std::optional<std::string> four = formatter.format(probe("1234"));
        std::optional<std::string> nine = formatter.format(probe("123456789"));
        if (!four || !nine) return PlainSymbols{};
        symbols.minimumGrouping = four->find(symbols.group) == std::string::npos ? 2 : 1;
        if (nine->find(symbols.group) == std::string::npos) symbols.groups = false;  // the POSIX locale
    }
    for (const char* whole : {"0", "7", "-7", "0012", "123", "1234", "-1234", "12345", "123456", "-1234567",
                              "1234567890123", "-9876543210987654321098765"}) {
        const std::string text = probe(whole);
        if (writePlain(symbols, text, style) != formatter.format(text)) return PlainSymbols{};
    }
    return symbols;
}

// The writer of one locale and style. For a known locale ICU's formatter is
// made only when a number needs it.
class NumberWriter {
public:
    NumberWriter(std::string localeId, const NumberStyle& style) : localeId_(std::move(localeId)), style_(style) {
        if (const KnownLocale* known = knownLocale(localeId_)) {
            plain_ = known->symbols;
            return;
        }
        if (IcuServices* icu = icuServices()) {
            std::call_once(made_, [&] { formatter_ = icu->numberFormat(localeId_, style_); });
            if (formatter_) plain_ = probedSymbols(*icu, localeId_, *formatter_, style_);
        }
    }

    std::optional<std::string> write(std::string_view decimal) const {
        if (std::optional<std::string> plain = writePlain(plain_, decimal, style_)) return plain;
        std::call_once(made_, [&] {
            if (IcuServices* icu = icuServices()) formatter_ = icu->numberFormat(localeId_, style_);
        });
        return formatter_ ? formatter_->format(decimal) : std::nullopt;
    }

private:
    std::string localeId_;
    NumberStyle style_;
    PlainSymbols plain_;
    mutable std::once_flag made_;
    mutable std::unique_ptr<IcuNumberFormat> formatter_;
};

struct DateFormatter {
    std::mutex mutex;  // an ICU date format is not safe to use from two threads at once
    std::unique_ptr<IcuDateFormat> format;
};

struct Caches {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const NumberWriter>> numbers;
    std::unordered_map<std::string, std::shared_ptr<DateFormatter>> dates;
};

Caches& caches() {
    static Caches* instance = new Caches();  // never freed: formatting may run while the process exits
    return *instance;
}

std::shared_ptr<const NumberWriter> numberWriter(std::string_view localeId, const NumberStyle& style) {
    // The last one asked for on this thread: a render asks for the same few again and again.
    struct Last {
        std::string localeId;
        NumberStyle style;
        std::shared_ptr<const NumberWriter> writer;
    };
    thread_local Last last[2];
    for (Last& entry : last)
        if (entry.writer && entry.localeId == localeId && entry.style.minFractionDigits == style.minFractionDigits &&
            entry.style.maxFractionDigits == style.maxFractionDigits && entry.style.grouping == style.grouping)
            return entry.writer;

    std::string key(localeId);
    key += '\x1f';
    key += std::to_string(style.minFractionDigits) + ',' + std::to_string(style.maxFractionDigits) + ',' +
           (style.grouping ? '1' : '0');
    std::shared_ptr<const NumberWriter> writer;
    {
        Caches& shared = caches();
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (auto it = shared.numbers.find(key); it != shared.numbers.end()) {
            writer = it->second;
        } else {
            writer = std::make_shared<const NumberWriter>(std::string(localeId), style);
            if (shared.numbers.size() >= kMaxCachedFormatters) shared.numbers.clear();
            shared.numbers.emplace(std::move(key), writer);
        }
    }
    last[1] = std::move(last[0]);
    last[0] = Last{std::string(localeId), style, writer};
    return writer;
}

std::shared_ptr<DateFormatter> dateFormatter(const std::string& localeId) {
    const EnvironmentSnapshot* pinned = pinnedEnvironment();
    std::string_view zone = pinned ? std::string_view(pinned->timeZone) : environmentValue("TZ");
    std::string key = localeId + '\x1f' + std::string(zone);
    Caches& shared = caches();
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (auto it = shared.dates.find(key); it != shared.dates.end()) return it->second;
    auto formatter = std::make_shared<DateFormatter>();
    if (IcuServices* icu = icuServices()) formatter->format = icu->shortDateTime(localeId);
    if (shared.dates.size() >= kMaxCachedFormatters) shared.dates.clear();
    shared.dates.emplace(std::move(key), formatter);
    return formatter;
}

// The ASCII stand-in for a date: ISO 8601 in UTC.
std::string isoDate(double secondsSince2001) {
    // Rounding down, not toward zero, keeps moments before 1970 in the right second: -0.5 since
    // 1970 belongs to 23:59:59 of the day before.
    double seconds = std::floor(secondsSince2001 + kSecondsFrom1970To2001);
    // The limit keeps the cast to time_t defined and the year, at most about 32 million, within an
    // int and the buffer. Beyond it the result is empty.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) return {};
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return {};
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

// Only the 26 ASCII letters change, whatever the C locale is; bytes of multi-byte characters pass
// through untouched.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reduces the result to -1, 0 or 1. Bytes compare as unsigned values, so those from 0x80 up sort
// after ASCII.
int compareBytes(std::string_view a, std::string_view b) {
    int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

constexpr char32_t kInvalid = 0xFFFFFFFF;

bool isTrail(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point of well-formed UTF-8 at i (which moves past it), or kInvalid.
char32_t nextCodePoint(std::string_view text, std::size_t& i) {
    char32_t c;
    const std::size_t length =
        detail::decodeUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), i, c);
    if (length == 0) return kInvalid;
    i += length;
    return c;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (nextCodePoint(text, i) == kInvalid) return false;
    return true;
}

bool isAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::optional<std::string> foldCase(std::string_view text) {
    if (isAscii(text)) {
        std::string folded(text);
        for (char& c : folded) c = asciiLower(c);
        return folded;
    }
    if (!isValidUtf8(text)) return std::nullopt;
    IcuServices* icu = icuServices();
    return icu ? icu->foldCase(text) : std::nullopt;
}

std::optional<std::string> foldCaseReplacingInvalid(std::string_view text) {
    IcuServices* icu = icuServices();
    return icu ? icu->foldCaseReplacingInvalid(text) : std::nullopt;
}

std::string readerLocaleId(Category category) {
    if (const EnvironmentSnapshot* pinned = pinnedEnvironment())
        return category == Category::Numeric ? pinned->numericLocale : pinned->timeLocale;
    return localeIdFromEnvironment(category == Category::Numeric ? "LC_NUMERIC" : "LC_TIME");
}

bool isPlainDecimal(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    // A digit is required before the point, so "-" and ".5" are refused.
    if (digits == 0) return false;
    if (i == text.size()) return true;
    if (text[i] != '.') return false;
    ++i;
    std::size_t fraction = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++fraction;
    // Refuses "5." for its empty fraction and "1.2.3" because the scan stops before the end.
    return fraction > 0 && i == text.size();
}

std::string formatDecimal(std::string_view decimal, const NumberStyle& style) {
    return formatDecimal(decimal, style, readerLocaleId(Category::Numeric));
}

std::string formatDecimal(std::string_view decimal, const NumberStyle& style, std::string_view localeId) {
    if (!isPlainDecimal(decimal)) return std::string(decimal);
    // ICU takes at most 999 fraction digits; beyond that the text stays as written.
    if (style.minFractionDigits < 0 || style.maxFractionDigits > 999 ||
        style.minFractionDigits > style.maxFractionDigits)
        return std::string(decimal);
    std::shared_ptr<const NumberWriter> writer = numberWriter(localeId, style);
    if (std::optional<std::string> written = writer->write(decimal)) return std::move(*written);
    return std::string(decimal);
}

std::string formatInteger(std::int64_t value, bool grouping) {
    std::string digits = std::to_string(value);
    return formatDecimal(digits, NumberStyle{0, 0, grouping});
}

std::string formatShortDateTime(double secondsSince2001) {
    if (!std::isfinite(secondsSince2001)) return {};
    std::shared_ptr<DateFormatter> formatter = dateFormatter(readerLocaleId(Category::Time));
    if (formatter->format) {
        std::optional<std::string> text;
        {
            std::lock_guard<std::mutex> lock(formatter->mutex);
            text = formatter->format->format((secondsSince2001 + kSecondsFrom1970To2001) * 1000.0);
        }
        if (text) return std::move(*text);
    }
    return isoDate(secondsSince2001);
}

int compareCaseInsensitive(std::string_view a, std::string_view b) {
    // ASCII fast path; from the first non-ASCII byte on, the rest is folded by ICU.
    std::size_t i = 0;
    for (; i < a.size() && i < b.size(); ++i) {
        auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
        if (ca >= 0x80 || cb >= 0x80) break;
        char la = asciiLower(static_cast<char>(ca)), lb = asciiLower(static_cast<char>(cb));
        // The first ASCII difference decides, with no need for ICU: "Abc" against "abD" agrees on
        // a and b, then c < d gives -1.
        if (la != lb) return la < lb ? -1 : 1;
    }
    // At least one text has ended and all before it matched, so the shorter one sorts first: "ab"
    // comes before "ABC". Two empty texts are equal.
    if (i == a.size() || i == b.size()) return a.size() == b.size() ? 0 : (i == a.size() ? -1 : 1);
    // The prefix so far is ASCII, so i starts a code point.
    std::string_view restA = a.substr(i), restB = b.substr(i);
    if (!isValidUtf8(restA) || !isValidUtf8(restB)) return compareBytes(restA, restB);
    // Folding can change lengths, so the rests are folded whole and not compared character by
    // character. For "STRASSE" and "straße" the loop stops at index 4; "SSE" and "ße" both fold to
    // "sse", and the result is 0.
    std::optional<std::string> foldedA = foldCase(restA), foldedB = foldCase(restB);
    if (!foldedA || !foldedB) return compareBytes(restA, restB);
    return compareBytes(*foldedA, *foldedB);  // UTF-8 byte order is code point order
}

// Both are fixed sets, so no character database is needed.
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

bool isSpaceSeparator(char32_t c) {
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Where the code point that ends at end begins, or npos when the bytes
// before end (from start on) do not end in a well-formed one.
std::size_t previousStart(std::string_view text, std::size_t start, std::size_t end, char32_t& c) {
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 && isTrail(static_cast<unsigned char>(text[begin]))) --begin;
    std::size_t next = begin;
    c = nextCodePoint(text.substr(0, end), next);
    return c != kInvalid && next == end ? begin : std::string_view::npos;
}

template <typename IsTrimmed>
std::string_view trimBoth(std::string_view text, IsTrimmed isTrimmed) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        const char32_t c = nextCodePoint(text, next);
        if (c == kInvalid || !isTrimmed(c)) break;
        start = next;
    }
    std::size_t end = text.size();
    while (end > start) {
        char32_t c;
        const std::size_t begin = previousStart(text, start, end, c);
        if (begin == std::string_view::npos || !isTrimmed(c)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) { return trimBoth(text, isWhiteSpace); }

std::string_view trimSpaces(std::string_view text) {
    return trimBoth(text, [](char32_t c) { return c == '\t' || isSpaceSeparator(c); });
}

}  // namespace rg::locale

// Numbers, dates and case-insensitive comparison with ICU. ICU's status
// codes become values in one place (icuText); every caller falls back to
// plain ASCII when it gives nothing.
#include "LocaleFormat.h"

#include "EnvironmentScope.h"
#include "PreferredLocalisations.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/datefmt.h>
#include <unicode/dcfmtsym.h>
#include <unicode/numberformatter.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace rg::locale {
namespace {

constexpr double kSecondsFrom1970To2001 = 978307200.0;
// A changing environment (tests, a long-running client) adds entries; past
// this many the caches start afresh. Formatters in use stay alive.
constexpr std::size_t kMaxCachedFormatters = 64;

// The seam: ICU's result, or nothing when it reported an error.
std::optional<std::string> icuText(UErrorCode status, const icu::UnicodeString& text) {
    if (U_FAILURE(status) || text.isBogus()) return std::nullopt;
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

bool icuOk(UErrorCode status) { return U_SUCCESS(status); }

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

using NumberFormatter = icu::number::LocalizedNumberFormatter;

// A decimal text with as many fraction digits as the style wants is written
// with the locale's symbols alone when that gives what ICU gives: ICU's
// formatting costs about a microsecond a number, and a report holds tens of
// thousands. Checked on probes once per formatter; a locale with other digits,
// other group sizes or anything else that the probes show goes to ICU.
struct PlainSymbols {
    bool usable = false;
    std::string minus, decimal, group;
    int minimumGrouping = 1;  // digits before the first group separator, beyond the group
    bool groups = true;       // false: never a group separator
};

// The text in the style, by the symbols; nullopt where ICU is needed: other
// fraction counts (rounding), and negative zero.
std::optional<std::string> writePlain(const PlainSymbols& symbols, std::string_view text, const NumberStyle& style) {
    if (!symbols.usable || style.minFractionDigits != style.maxFractionDigits) return std::nullopt;
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    const std::size_t point = text.find('.');
    std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    if (fraction.size() != static_cast<std::size_t>(style.minFractionDigits)) return std::nullopt;
    while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
    if (negative && whole == "0" && fraction.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
    std::string out;
    out.reserve(text.size() + text.size() / 2 + 8);
    if (negative) out += symbols.minus;
    const bool grouped =
        style.grouping && symbols.groups && whole.size() >= static_cast<std::size_t>(3 + symbols.minimumGrouping);
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (grouped && i > 0 && (whole.size() - i) % 3 == 0) out += symbols.group;
        out += whole[i];
    }
    if (!fraction.empty()) {
        out += symbols.decimal;
        out += fraction;
    }
    return out;
}

std::optional<std::string> writeWithIcu(const NumberFormatter& formatter, std::string_view decimal) {
    UErrorCode status = U_ZERO_ERROR;
    icu::number::FormattedNumber formatted =
        formatter.formatDecimal(icu::StringPiece(decimal.data(), static_cast<int32_t>(decimal.size())), status);
    icu::UnicodeString text = icuOk(status) ? formatted.toString(status) : icu::UnicodeString();
    return icuText(status, text);
}

PlainSymbols plainSymbolsFor(const icu::Locale& locale, const NumberFormatter& formatter, const NumberStyle& style) {
    PlainSymbols symbols;
    if (style.minFractionDigits != style.maxFractionDigits) return symbols;
    UErrorCode status = U_ZERO_ERROR;
    icu::DecimalFormatSymbols icuSymbols(locale, status);
    if (U_FAILURE(status)) return symbols;
    auto symbol = [&](icu::DecimalFormatSymbols::ENumberFormatSymbol which) {
        std::string utf8;
        icuSymbols.getConstSymbol(which).toUTF8String(utf8);
        return utf8;
    };
    if (symbol(icu::DecimalFormatSymbols::kZeroDigitSymbol) != "0") return symbols;
    symbols.minus = symbol(icu::DecimalFormatSymbols::kMinusSignSymbol);
    symbols.decimal = symbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol);
    symbols.group = symbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol);
    // Whether "1234" is grouped tells the minimum grouping; the probes check the rest.
    std::string fraction;
    for (int i = 0; i < style.minFractionDigits; ++i) fraction += static_cast<char>('0' + (i * 7 + 3) % 10);
    auto probe = [&](std::string whole) { return fraction.empty() ? whole : whole + "." + fraction; };
    symbols.usable = true;
    if (style.grouping) {
        std::optional<std::string> four = writeWithIcu(formatter, probe("1234"));
        std::optional<std::string> nine = writeWithIcu(formatter, probe("123456789"));
        if (!four || !nine) return PlainSymbols{};
        symbols.minimumGrouping = four->find(symbols.group) == std::string::npos ? 2 : 1;
        if (nine->find(symbols.group) == std::string::npos) symbols.groups = false;  // the POSIX locale
    }
    for (const char* whole : {"0", "7", "-7", "0012", "123", "1234", "-1234", "12345", "123456", "-1234567",
                              "1234567890123", "-9876543210987654321098765"}) {
        const std::string text = probe(whole);
        if (writePlain(symbols, text, style) != writeWithIcu(formatter, text)) return PlainSymbols{};
    }
    return symbols;
}

struct NumberWriter {
    std::shared_ptr<const NumberFormatter> icu;
    PlainSymbols plain;
};

struct DateFormatter {
    std::mutex mutex;  // an ICU DateFormat is not safe to use from two threads at once
    std::unique_ptr<icu::DateFormat> format;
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

std::shared_ptr<const NumberWriter> makeNumberWriter(std::string_view localeId, const NumberStyle& style) {
    namespace number = icu::number;
    number::Precision precision = style.minFractionDigits == style.maxFractionDigits
                                      ? number::Precision::fixedFraction(style.minFractionDigits)
                                      : number::Precision::minMaxFraction(style.minFractionDigits,
                                                                          style.maxFractionDigits);
    const icu::Locale locale(std::string(localeId).c_str());
    auto writer = std::make_shared<NumberWriter>();
    writer->icu = std::make_shared<const NumberFormatter>(
        number::NumberFormatter::withLocale(locale)
            .precision(precision)
            .roundingMode(UNUM_ROUND_HALFUP)
            .grouping(style.grouping ? UNUM_GROUPING_AUTO : UNUM_GROUPING_OFF));
    writer->plain = plainSymbolsFor(locale, *writer->icu, style);
    return writer;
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
            writer = makeNumberWriter(localeId, style);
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
    formatter->format.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kShort, icu::DateFormat::kShort,
                                                                    icu::Locale(localeId.c_str())));
    // ICU keeps its default zone from the first use; this follows TZ as it is now.
    if (formatter->format) formatter->format->adoptTimeZone(icu::TimeZone::detectHostTimeZone());
    if (shared.dates.size() >= kMaxCachedFormatters) shared.dates.clear();
    shared.dates.emplace(std::move(key), formatter);
    return formatter;
}

// The ASCII stand-in for a date: ISO 8601 in UTC.
std::string isoDate(double secondsSince2001) {
    double seconds = std::floor(secondsSince2001 + kSecondsFrom1970To2001);
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) return {};
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return {};
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int compareBytes(std::string_view a, std::string_view b) {
    int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

bool isValidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> foldCase(std::string_view text) {
    if (!isValidUtf8(text)) return std::nullopt;
    std::string folded;
    icu::StringByteSink<std::string> sink(&folded, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT,
                           icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
    if (!icuOk(status)) return std::nullopt;
    return folded;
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
    if (digits == 0) return false;
    if (i == text.size()) return true;
    if (text[i] != '.') return false;
    ++i;
    std::size_t fraction = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++fraction;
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
    if (std::optional<std::string> plain = writePlain(writer->plain, decimal, style)) return std::move(*plain);
    if (std::optional<std::string> utf8 = writeWithIcu(*writer->icu, decimal)) return std::move(*utf8);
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
        icu::UnicodeString text;
        UErrorCode status = U_ZERO_ERROR;
        {
            std::lock_guard<std::mutex> lock(formatter->mutex);
            icu::FieldPosition position;
            formatter->format->format((secondsSince2001 + kSecondsFrom1970To2001) * 1000.0, text, position,
                                      status);
        }
        if (std::optional<std::string> utf8 = icuText(status, text)) return std::move(*utf8);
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
        if (la != lb) return la < lb ? -1 : 1;
    }
    if (i == a.size() || i == b.size()) return a.size() == b.size() ? 0 : (i == a.size() ? -1 : 1);
    // The prefix so far is ASCII, so i starts a code point.
    std::string_view restA = a.substr(i), restB = b.substr(i);
    if (!isValidUtf8(restA) || !isValidUtf8(restB)) return compareBytes(restA, restB);
    std::optional<std::string> foldedA = foldCase(restA), foldedB = foldCase(restB);
    if (!foldedA || !foldedB) return compareBytes(restA, restB);
    return compareBytes(*foldedA, *foldedB);  // UTF-8 byte order is code point order
}

bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; }

namespace {

template <typename IsTrimmed>
std::string_view trimBoth(std::string_view text, IsTrimmed isTrimmed) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !isTrimmed(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !isTrimmed(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
    return trimBoth(text, [](UChar32 c) { return isWhiteSpace(static_cast<char32_t>(c)); });
}

std::string_view trimSpaces(std::string_view text) {
    return trimBoth(text, [](UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; });
}

}  // namespace rg::locale

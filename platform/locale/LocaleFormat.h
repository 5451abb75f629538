// Writing numbers and dates for the reader, and comparing text.
//
// The reader's locale comes from the environment as the C library would
// choose it: LC_ALL, then LC_NUMERIC (numbers) or LC_TIME (dates), then
// LANG; the first one set decides. "C", "POSIX", nothing set or a value that
// is no locale name give en_US_POSIX (plain digits, no grouping). Numbers in
// the common locales, ASCII case folding and white space are done here; the
// rest with ICU, loaded on first use, which brings its own locale data, so
// no system locale has to be generated. The
// environment is read on every call; formatters are cached per locale and
// style, and the date formatter per locale and time zone (TZ), so a change
// of the environment takes effect at the next call.
//
// Nothing here fails: where ICU reports an error, the text falls back to
// plain ASCII (the decimal text itself, an ISO 8601 date, a byte comparison).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rg::locale {

enum class Category { Numeric, Time };

// The ICU locale id of the reader for a category, e.g. "de_DE".
std::string readerLocaleId(Category category);

inline constexpr std::string_view kDefaultLocaleId = "en_US_POSIX";

struct NumberStyle {
    int minFractionDigits = 0;
    int maxFractionDigits = 0;  // rounded half up when the number has more
    bool grouping = true;       // the locale's grouping separators (as its decimal style uses them)
};

// True for an optional "-", one or more ASCII digits and optionally a "."
// followed by one or more digits: "12", "-0.50". No "+", no grouping, no
// exponent, no spaces.
bool isPlainDecimal(std::string_view text);

// Writes a plain decimal (see isPlainDecimal; every digit is kept, however
// many) in a style, in the reader's numeric locale or in a named one.
std::string formatDecimal(std::string_view decimal, const NumberStyle& style);
std::string formatDecimal(std::string_view decimal, const NumberStyle& style, std::string_view localeId);

// An integer in the reader's numeric locale.
std::string formatInteger(std::int64_t value, bool grouping);

// A date (seconds since 2001-01-01T00:00:00Z) in the short date and short
// time styles of the reader's time locale, in the process's time zone (TZ).
std::string formatShortDateTime(double secondsSince2001);

// Full Unicode case folding of UTF-8 text; nullopt for invalid UTF-8.
std::optional<std::string> foldCase(std::string_view text);
// The same for any bytes, ill-formed ones read as U+FFFD; nullopt when ICU fails.
std::optional<std::string> foldCaseReplacingInvalid(std::string_view text);

// Case-insensitive comparison by full Unicode case folding, then code
// point order: <0 when a sorts first, 0 when equal, >0 when b sorts first.
// Invalid UTF-8 compares by bytes.
int compareCaseInsensitive(std::string_view a, std::string_view b);

// Unicode white space (White_Space property), and text without it at both ends.
bool isWhiteSpace(char32_t c);
std::string_view trimWhiteSpace(std::string_view text);
// Text without tabs and space separators (general category Zs) at both
// ends; line breaks and other controls stay.
std::string_view trimSpaces(std::string_view text);

}  // namespace rg::locale

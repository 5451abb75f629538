// The ICU side of the locale services: number and date formatters, case
// folding and language names. ICU's status codes become values here.
#include "locale/IcuServices.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/datefmt.h>
#include <unicode/dcfmtsym.h>
#include <unicode/numberformatter.h>
#include <unicode/stringoptions.h>
#include <unicode/timezone.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <climits>
#include <cstdint>

namespace rg::locale {
namespace {

// Wraps ICU behind the IcuServices interface, with text going in and out as UTF-8. Services
// creates the number and date formatters, which own their ICU objects and can be used repeatedly,
// and does the folding and name lookups itself. Failures come back as nullopt, a null pointer or
// an empty string, depending on the method. ICU's warnings do not count as failures, since
// U_FAILURE is true only for errors. Both formatters finish in this helper, which also refuses a
// bogus string, ICU's mark for one without a valid value.
std::optional<std::string> utf8Of(UErrorCode status, const icu::UnicodeString& text) {
    if (U_FAILURE(status) || text.isBogus()) return std::nullopt;
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

// The formatter is built without a status argument, so an error in its settings, such as an
// invalid digit count, comes out only when format is called.
class NumberFormat final : public IcuNumberFormat {
public:
    explicit NumberFormat(icu::number::LocalizedNumberFormatter formatter) : formatter_(std::move(formatter)) {}

    std::optional<std::string> format(std::string_view decimal) const override {
        UErrorCode status = U_ZERO_ERROR;
        // The number goes in as decimal text, so its digits never pass through a double and long
        // values keep their precision. Text that is not a number sets a failing status.
        icu::number::FormattedNumber formatted = formatter_.formatDecimal(
            icu::StringPiece(decimal.data(), static_cast<int32_t>(decimal.size())), status);
        // The empty string used on failure is not returned: utf8Of looks at the status first.
        icu::UnicodeString text = U_SUCCESS(status) ? formatted.toString(status) : icu::UnicodeString();
        return utf8Of(status, text);
    }

private:
    icu::number::LocalizedNumberFormatter formatter_;
};

class DateFormat final : public IcuDateFormat {
public:
    explicit DateFormat(std::unique_ptr<icu::DateFormat> format) : format_(std::move(format)) {}

    std::optional<std::string> format(double millisecondsSince1970) override {
        icu::UnicodeString text;
        UErrorCode status = U_ZERO_ERROR;
        icu::FieldPosition position;
        // The double converts to a Formattable, which selects the overload that reports a status;
        // ICU reads the number as milliseconds since 1970. The position is required by the call
        // and not used afterwards.
        format_->format(millisecondsSince1970, text, position, status);
        return utf8Of(status, text);
    }

private:
    std::unique_ptr<icu::DateFormat> format_;
};

class Services final : public IcuServices {
public:
    std::unique_ptr<IcuNumberFormat> numberFormat(const std::string& localeId, const NumberStyle& style) override {
        namespace number = icu::number;
        // With 2 and 2 digits, 1.5 becomes 1.50 in English; with 0 and 2 it stays 1.5.
        number::Precision precision = style.minFractionDigits == style.maxFractionDigits
                                          ? number::Precision::fixedFraction(style.minFractionDigits)
                                          : number::Precision::minMaxFraction(style.minFractionDigits,
                                                                              style.maxFractionDigits);
        // ICU rounds half to even by default, so half-up has to be asked for: with two digits,
        // 0.125 gives 0.13 instead of 0.12.
        return std::make_unique<NumberFormat>(number::NumberFormatter::withLocale(icu::Locale(localeId.c_str()))
                                                  .precision(precision)
                                                  .roundingMode(UNUM_ROUND_HALFUP)
                                                  .grouping(style.grouping ? UNUM_GROUPING_AUTO : UNUM_GROUPING_OFF));
    }

    std::optional<DecimalSymbols> decimalSymbols(const std::string& localeId) override {
        UErrorCode status = U_ZERO_ERROR;
        icu::DecimalFormatSymbols symbols(icu::Locale(localeId.c_str()), status);
        if (U_FAILURE(status)) return std::nullopt;
        // Symbols are returned as strings because one may take several bytes in UTF-8, as a
        // non-breaking space or an Arabic digit does.
        auto symbol = [&](icu::DecimalFormatSymbols::ENumberFormatSymbol which) {
            std::string utf8;
            symbols.getConstSymbol(which).toUTF8String(utf8);
            return utf8;
        };
        return DecimalSymbols{symbol(icu::DecimalFormatSymbols::kZeroDigitSymbol),
                              symbol(icu::DecimalFormatSymbols::kMinusSignSymbol),
                              symbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol),
                              symbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol)};
    }

    std::unique_ptr<IcuDateFormat> shortDateTime(const std::string& localeId) override {
        std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
            icu::DateFormat::kShort, icu::DateFormat::kShort, icu::Locale(localeId.c_str())));
        // This factory has no status argument; a null pointer is its only sign of failure.
        if (!format) return nullptr;
        // ICU keeps its default zone from the first use; this follows TZ as it is now.
        format->adoptTimeZone(icu::TimeZone::detectHostTimeZone());
        return std::make_unique<DateFormat>(std::move(format));
    }

    std::optional<std::string> foldCase(std::string_view utf8) override {
        if (utf8.size() > INT32_MAX / 4) return std::nullopt;
        std::string folded;
        // The size given to the sink is a capacity to reserve, not a limit: the string still grows
        // when folding lengthens the text.
        icu::StringByteSink<std::string> sink(&folded, static_cast<int32_t>(utf8.size()));
        UErrorCode status = U_ZERO_ERROR;
        icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())),
                               sink, nullptr, status);
        if (U_FAILURE(status)) return std::nullopt;
        return folded;
    }

    std::optional<std::string> foldCaseReplacingInvalid(std::string_view text) override {
        // ICU counts in int32_t. At this limit of 536870911 bytes, the folding buffer of three
        // times as many units, 1610612733, still fits.
        if (text.size() > INT32_MAX / 4) return std::nullopt;
        UErrorCode status = U_ZERO_ERROR;
        std::int32_t length = 0;
        std::u16string wide(text.size(), u'\0');  // UTF-16 never needs more units than UTF-8 has bytes
        // An invalid sequence becomes U+FFFD instead of failing the call. ASCII text fills the
        // buffer exactly, leaving no room for a terminator; ICU reports that as a warning, which
        // passes the check below.
        u_strFromUTF8WithSub(wide.data(), static_cast<std::int32_t>(wide.size()), &length, text.data(),
                             static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &status);
        if (U_FAILURE(status)) return std::nullopt;
        wide.resize(static_cast<std::size_t>(length));
        // Folding can lengthen a text (a sharp s becomes "ss"), by at most three times.
        std::u16string folded(wide.size() * 3, u'\0');
        // status may still hold a warning from the conversion; ICU functions stop early only on a
        // failure.
        length = u_strFoldCase(folded.data(), static_cast<std::int32_t>(folded.size()), wide.data(),
                               static_cast<std::int32_t>(wide.size()), U_FOLD_CASE_DEFAULT, &status);
        if (U_FAILURE(status)) return std::nullopt;
        folded.resize(static_cast<std::size_t>(length));
        // A UTF-16 unit needs at most three bytes in UTF-8; a surrogate pair takes four for its
        // two units.
        std::string result(folded.size() * 3, '\0');
        u_strToUTF8(result.data(), static_cast<std::int32_t>(result.size()), &length, folded.data(),
                    static_cast<std::int32_t>(folded.size()), &status);
        if (U_FAILURE(status)) return std::nullopt;
        result.resize(static_cast<std::size_t>(length));
        return result;
    }

    std::string englishLanguageName(const std::string& language) override {
        UChar buffer[128];
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = uloc_getDisplayLanguage(language.c_str(), "en", buffer, 128, &status);
        // U_USING_DEFAULT_WARNING means that ICU found no name and returned the language code
        // itself, which must not pass for a name. A length of 128 or more means the name did not
        // fit with its terminator.
        if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING || length <= 0 || length >= 128) return {};
        char utf8[512];
        int32_t utf8Length = 0;
        UErrorCode convert = U_ZERO_ERROR;
        // At most 127 units arrive here, so the result needs no more than 381 of the 512 bytes.
        u_strToUTF8(utf8, sizeof utf8, &utf8Length, buffer, length, &convert);
        if (U_FAILURE(convert) || utf8Length <= 0 || utf8Length >= static_cast<int32_t>(sizeof utf8)) return {};
        return std::string(utf8, static_cast<std::size_t>(utf8Length));
    }
};

}  // namespace
}  // namespace rg::locale

extern "C" __attribute__((visibility("default"))) rg::locale::IcuServices* rg_icu_services() {
    // The static is initialised once even when several threads make the first call. Callers share
    // this one object and must not delete it.
    static rg::locale::Services* services = new rg::locale::Services;  // never freed: used while the process exits
    return services;
}

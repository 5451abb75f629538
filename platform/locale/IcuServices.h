// The locale services that need ICU, in a module of their own
// (rgsupport/rgsupport-icu.so beside the library) that is loaded on first
// use: ICU's libraries and data are the largest part of a process's start,
// and a run that gathers a report and writes it as XML needs none of them.
// The library writes numbers in the common locales, trims white space and
// names the common languages itself; the rest comes here.
#pragma once

#include "LocaleFormat.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rg::locale {

struct DecimalSymbols {
    std::string zero, minus, decimal, group;
};

class IcuNumberFormat {
public:
    virtual ~IcuNumberFormat() = default;
    // A plain decimal text written in the format's style; nullopt when ICU reports an error.
    virtual std::optional<std::string> format(std::string_view decimal) const = 0;
};

// Not safe to use from two threads at once.
class IcuDateFormat {
public:
    virtual ~IcuDateFormat() = default;
    virtual std::optional<std::string> format(double millisecondsSince1970) = 0;
};

class IcuServices {
public:
    // Rounded half up; null when ICU cannot make one.
    virtual std::unique_ptr<IcuNumberFormat> numberFormat(const std::string& localeId, const NumberStyle& style) = 0;
    virtual std::optional<DecimalSymbols> decimalSymbols(const std::string& localeId) = 0;
    // The short date and short time styles, in the zone that TZ names now.
    virtual std::unique_ptr<IcuDateFormat> shortDateTime(const std::string& localeId) = 0;
    // Full case folding of well-formed UTF-8.
    virtual std::optional<std::string> foldCase(std::string_view utf8) = 0;
    // The same for any bytes: ill-formed ones read as U+FFFD.
    virtual std::optional<std::string> foldCaseReplacingInvalid(std::string_view text) = 0;
    // The English name of a language code; empty for one that ICU does not know.
    virtual std::string englishLanguageName(const std::string& language) = 0;

protected:
    ~IcuServices() = default;
};

// The module's services, loaded on the first call; null (and one log line)
// when the module cannot be loaded, and the callers fall back to ASCII.
IcuServices* icuServices();

// Whether this process has loaded the module (for tests and benchmarks).
bool icuServicesLoaded() noexcept;

}  // namespace rg::locale

// The module's entry point: services that live as long as the process.
extern "C" rg::locale::IcuServices* rg_icu_services();

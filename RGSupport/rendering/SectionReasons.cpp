// Why a section says less than it might: its run timed out, its reporter
// crashed or failed, or root would have given it more. One line, in the
// reader's language, that every text output shows under the section's heading.
#include <RGSupport/Log.h>
#include <RGSupport/PluginBundle.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/ReportKeys.h>

#include "locale/EnvironmentScope.h"
#include "locale/LocaleFormat.h"
#include "rendering/RenderingSupport.h"

#include <cmath>
#include <cstdio>

namespace rg {
namespace {

// The library's forms, with the display name for the first "%@" and what
// the reason adds (seconds, a list of facts) for the second.
constexpr std::string_view kTimedOutKey = "RGTimedOutSection";
constexpr std::string_view kCrashedKey = "RGCrashedSection";
constexpr std::string_view kFailedKey = "RGFailedSection";
constexpr std::string_view kNeedsRootKey = "RGNeedsRootSection";
constexpr std::string_view kNotPresentKey = "RGNotPresentSection";
constexpr std::string_view kListSeparatorKey = "RGListSeparator";

// "180", "0.5" ("0,5" in German): at most three decimals, none when whole.
std::string secondsText(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    std::string decimal = text;
    while (decimal.back() == '0') decimal.pop_back();
    if (decimal.back() == '.') decimal.pop_back();
    const std::size_t point = decimal.find('.');
    const int digits = point == std::string::npos ? 0 : static_cast<int>(decimal.size() - point - 1);
    return locale::formatDecimal(decimal, locale::NumberStyle{digits, digits, true});
}

bool hasFacts(const PlistValue* facts) {
    if (!facts || !facts->isArray()) return false;
    for (const PlistValue& fact : facts->elements())
        if (fact.isString() && !fact.stringValue().empty()) return true;
    return false;
}

}  // namespace

std::string RGDocument::emptyReasonOfRecord(const PlistValue& record) {
    const PlistValue* items = record.find(keys::kItems);
    if (items && items->isArray() && !items->empty()) return {};
    if (const PlistValue* stored = record.find(keys::kEmptyReason); stored && stored->isString())
        return std::string(stored->stringValue());
    // A record of an older tool or document: what its other keys tell.
    if (record.contains(keys::kTerminationStatus)) return std::string(keys::kReasonCrashed);
    if (record.contains(keys::kExceptionDescription)) return std::string(keys::kReasonFailed);
    if (hasFacts(record.find(keys::kNeedsRoot))) return std::string(keys::kReasonNeedsRoot);
    return {};
}

std::string RGDocument::sectionReasonText(const PlistValue& record) {
    const locale::EnvironmentScope scope;
    const std::optional<std::string_view> dataType = rendering::recordDataType(record);
    const std::string display =
        rendering::shownText(dataType ? localizedStringForKey(*dataType, *dataType) : std::string());
    const PluginBundle* library = frameworkBundle().get();
    auto form = [&](std::string_view key, std::string_view english, std::string_view added = {}) {
        bool found = false;
        std::string text = library ? library->localizedString(key, {}, "Localizable", &found) : std::string();
        return rendering::shownText(formatMessage(found ? text : english, {display, added}));
    };
    auto needsRoot = [&]() -> std::string {
        const PlistValue* facts = record.find(keys::kNeedsRoot);
        if (!hasFacts(facts)) return {};
        const std::string separator = form(kListSeparatorKey, ", ");
        std::string list;
        for (const PlistValue& fact : facts->elements()) {
            if (!fact.isString() || fact.stringValue().empty()) continue;
            if (!list.empty()) list += separator;
            list += localizedStringForKey(fact.stringValue(), dataType);
        }
        return form(kNeedsRootKey, "%@: needs root for: %@.", list);
    };

    const PlistValue* items = record.find(keys::kItems);
    if (items && items->isArray() && !items->empty()) return needsRoot();
    const std::string reason = emptyReasonOfRecord(record);
    if (reason == keys::kReasonTimedOut) {
        const PlistValue* timeout = record.find(keys::kTimeout);
        const bool known = timeout && timeout->isNumber() && std::isfinite(timeout->realValue()) &&
                           timeout->realValue() > 0;
        return form(kTimedOutKey, "%@: timed out after %@ s.", known ? secondsText(timeout->realValue()) : "?");
    }
    if (reason == keys::kReasonCrashed) return form(kCrashedKey, "%@ could not be read: its reporter crashed.");
    if (reason == keys::kReasonNeedsRoot) {
        if (std::string line = needsRoot(); !line.empty()) return line;
        return form(kNotPresentKey, "%@: not present on this machine.");
    }
    if (reason.empty() || reason == keys::kReasonNotPresent) return form(kNotPresentKey, "%@: not present on this machine.");
    // "failed", and a code that this version does not know.
    return form(kFailedKey, "%@ could not be read.");
}

}  // namespace rg

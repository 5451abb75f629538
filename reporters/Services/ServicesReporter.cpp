// The services reporter: one item per service unit that systemd has loaded,
// by name: description, load, active and sub state, and whether it is
// enabled. A failed service's state is stored under its own warning
// identifier. Without systemd there are no items.
#include "ServiceUnits.h"

#include <RGSupport/PathContext.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>

namespace {

class ServicesReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        rg::PlistValue items = dictionary.get(rg::keys::kItems);
        for (const services::ServiceUnit& unit : services::readServiceUnits(rg::PathContext::system())) {
            rg::PlistValue item = rg::PlistValue::dictionary();
            item.set(rg::keys::kName, rg::PlistValue::string(unit.name));
            auto put = [&item](std::string_view key, const std::string& value) {
                if (!value.empty()) item.set(key, rg::PlistValue::string(value));
            };
            put("service_description", unit.description);
            put("service_load_state", unit.loadState);
            put(unit.activeState == "failed" ? "service_active_state_failed" : "service_active_state", unit.activeState);
            put("service_sub_state", unit.subState);
            if (unit.unitFileState) put("service_enabled", *unit.unitFileState);
            items.append(item);
        }
        return dictionary;
    }
};

}  // namespace

RG_REPORTER_CLASS(ServicesReporter)

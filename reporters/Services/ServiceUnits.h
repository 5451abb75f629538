// The service units of systemd: on the live machine one ListUnits and one
// ListUnitFiles call over the system bus; under a replayed root the dump
// that a captured tree keeps in .rigscan/systemd-units.tsv.
#pragma once

#include <RGSupport/PathContext.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services {

struct ServiceUnit {
    std::string name, description, loadState, activeState, subState;
    std::optional<std::string> unitFileState;  // "enabled", "disabled", "static", "masked"
};

// Lines of "name, description, load, active, sub, unit file state" parted by tabs.
std::vector<ServiceUnit> parseUnitDump(std::string_view dump);

// The machine's service units in name order; none where systemd does not run.
std::vector<ServiceUnit> readServiceUnits(const rg::PathContext& machine);

}  // namespace services

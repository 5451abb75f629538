// systemd's units over sd-bus: two calls whatever the number of units, each
// with a time limit, so a hung manager costs seconds and not the report.
#include "ServiceUnits.h"

#include <RGSupport/Log.h>

#include "../Shared/RecordedLists.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <map>

namespace services {

namespace {

constexpr std::uint64_t kCallTimeoutMicroseconds = 5'000'000;
constexpr std::size_t kMaxUnits = 50000;
constexpr std::size_t kMaxDumpBytes = 16u << 20;

bool isService(std::string_view name) { return name.ends_with(".service"); }

std::string baseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() { sd_bus_flush_close_unref(bus); }
};

struct Reply {
    sd_bus_message* message = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~Reply() {
        sd_bus_message_unref(message);
        sd_bus_error_free(&error);
    }
};

bool callManager(sd_bus* bus, const char* method, Reply& reply) {
    const int r = sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                     "org.freedesktop.systemd1.Manager", method, &reply.error, &reply.message, "");
    if (r < 0) {
        rg::logFormat("systemd's %@ failed: %@", {method, reply.error.message ? reply.error.message : "no answer"});
        return false;
    }
    return true;
}

std::vector<ServiceUnit> liveUnits() {
    Bus bus;
    if (sd_bus_open_system(&bus.bus) < 0) return {};
    sd_bus_set_method_call_timeout(bus.bus, kCallTimeoutMicroseconds);
    std::vector<ServiceUnit> units;
    Reply list;
    if (!callManager(bus.bus, "ListUnits", list)) return {};
    if (sd_bus_message_enter_container(list.message, SD_BUS_TYPE_ARRAY, "(ssssssouso)") < 0) return {};
    const char *name, *description, *load, *active, *sub, *following, *path, *jobType, *jobPath;
    std::uint32_t jobId = 0;
    while (units.size() < kMaxUnits &&
           sd_bus_message_read(list.message, "(ssssssouso)", &name, &description, &load, &active, &sub, &following,
                               &path, &jobId, &jobType, &jobPath) > 0)
        if (isService(name)) units.push_back({name, description, load, active, sub, std::nullopt});

    // Whether each is enabled: one more call for every unit file.
    Reply files;
    if (callManager(bus.bus, "ListUnitFiles", files) &&
        sd_bus_message_enter_container(files.message, SD_BUS_TYPE_ARRAY, "(ss)") >= 0) {
        std::map<std::string, std::string, std::less<>> states;
        const char *file, *state;
        while (states.size() < kMaxUnits && sd_bus_message_read(files.message, "(ss)", &file, &state) > 0)
            states.emplace(baseName(file), state);
        for (ServiceUnit& unit : units)
            if (const auto found = states.find(unit.name); found != states.end()) unit.unitFileState = found->second;
    }
    return units;
}

}  // namespace

std::vector<ServiceUnit> parseUnitDump(std::string_view dump) {
    std::vector<ServiceUnit> units;
    for (std::vector<std::string>& fields : rg::recorded::tabSeparatedLines(dump, 6, kMaxUnits)) {
        if (!isService(fields[0]) || fields[3].empty()) continue;  // a unit of another kind, or no state
        ServiceUnit unit{fields[0], fields[1], fields[2], fields[3], fields[4], std::nullopt};
        if (!fields[5].empty()) unit.unitFileState = fields[5];
        units.push_back(std::move(unit));
    }
    return units;
}

std::vector<ServiceUnit> readServiceUnits(const rg::PathContext& machine) {
    std::vector<ServiceUnit> units;
    if (!machine.isHostRoot()) {
        if (const std::optional<std::string> dump = machine.readFile("/.rigscan/systemd-units.tsv", kMaxDumpBytes))
            units = parseUnitDump(*dump);
    } else if (machine.isDirectory("/run/systemd/system")) {  // systemd is the machine's init
        units = liveUnits();
    }
    std::sort(units.begin(), units.end(), [](const ServiceUnit& a, const ServiceUnit& b) { return a.name < b.name; });
    return units;
}

}  // namespace services

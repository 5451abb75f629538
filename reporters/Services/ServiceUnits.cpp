// systemd's units over sd-bus: two calls whatever the number of units, each
// with a time limit, so a hung manager costs seconds and not the report.
// libsystemd (and the compression and crypto libraries it brings) is loaded
// only where systemd runs.
#include "ServiceUnits.h"

#include <RGSupport/Log.h>

#include "../Shared/RecordedLists.h"

#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <type_traits>
#include <map>

namespace services {

namespace {

// Five seconds for each call, so the two calls made in turn can wait about ten.
constexpr std::uint64_t kCallTimeoutMicroseconds = 5'000'000;
// Caps the services kept, the unit file states collected and the lines taken from a dump, each on
// its own.
constexpr std::size_t kMaxUnits = 50000;
constexpr std::size_t kMaxDumpBytes = 16u << 20;

bool isService(std::string_view name) { return name.ends_with(".service"); }

// Turns "/usr/lib/systemd/system/a.service" into "a.service", the form in which ListUnits names
// units. A path without a slash is returned whole.
std::string baseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The sd-bus functions that the reporter calls, from the library loaded on first use.
struct SdBus {
    // The types come from sd-bus.h through decltype, which needs no linking against libsystemd.
    decltype(&::sd_bus_open_system) openSystem = nullptr;
    decltype(&::sd_bus_set_method_call_timeout) setTimeout = nullptr;
    decltype(&::sd_bus_call_method) callMethod = nullptr;
    decltype(&::sd_bus_message_enter_container) enterContainer = nullptr;
    decltype(&::sd_bus_message_read) read = nullptr;
    decltype(&::sd_bus_message_unref) unrefMessage = nullptr;
    decltype(&::sd_bus_error_free) freeError = nullptr;
    decltype(&::sd_bus_flush_close_unref) close = nullptr;

    // Tried once per process; the outcome, null included, is remembered. The table is static, so
    // the api references held by Bus and Reply stay valid.
    static const SdBus* load() {
        static const SdBus* loaded = []() -> const SdBus* {
            void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
            if (!library) return nullptr;
            static SdBus bus;
            auto bind = [library](auto& function, const char* name) {
                function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
                return function != nullptr;
            };
            // Stops at the first symbol not found and then yields null, so a table that callers
            // receive has every pointer set.
            const bool complete = bind(bus.openSystem, "sd_bus_open_system") &&
                                  bind(bus.setTimeout, "sd_bus_set_method_call_timeout") &&
                                  bind(bus.callMethod, "sd_bus_call_method") &&
                                  bind(bus.enterContainer, "sd_bus_message_enter_container") &&
                                  bind(bus.read, "sd_bus_message_read") &&
                                  bind(bus.unrefMessage, "sd_bus_message_unref") &&
                                  bind(bus.freeError, "sd_bus_error_free") && bind(bus.close, "sd_bus_flush_close_unref");
            return complete ? &bus : nullptr;
        }();
        return loaded;
    }
};

// Closes the connection on every way out of liveUnits. Pass it by reference: a copy would close
// the same connection twice.
struct Bus {
    const SdBus& api;
    sd_bus* bus = nullptr;
    ~Bus() {
        if (bus) api.close(bus);
    }
};

// Owns what a call writes into message and error. The error must start as SD_BUS_ERROR_NULL, so
// that freeing it is harmless when no call has filled it. A copy would release the message twice.
struct Reply {
    const SdBus& api;
    sd_bus_message* message = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~Reply() {
        if (message) api.unrefMessage(message);
        api.freeError(&error);
    }
};

// The empty signature means that the method takes no arguments. On failure the error text may be
// null, hence the substitute in the log line; whatever was filled in is released by the caller's
// Reply.
bool callManager(const SdBus& api, sd_bus* bus, const char* method, Reply& reply) {
    const int r = api.callMethod(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                 "org.freedesktop.systemd1.Manager", method, &reply.error, &reply.message, "");
    if (r < 0) {
        rg::logFormat("systemd's %@ failed: %@", {method, reply.error.message ? reply.error.message : "no answer"});
        return false;
    }
    return true;
}

std::vector<ServiceUnit> liveUnits() {
    const SdBus* api = SdBus::load();
    if (!api) return {};
    // Declared before both replies, so it is destroyed after them: messages are released first,
    // then the connection closes.
    Bus bus{*api};
    if (api->openSystem(&bus.bus) < 0) return {};
    // Set on the connection before the first call, so that it applies to both.
    api->setTimeout(bus.bus, kCallTimeoutMicroseconds);
    std::vector<ServiceUnit> units;
    Reply list{*api};
    if (!callManager(*api, bus.bus, "ListUnits", list)) return {};
    // The reply is one array of structs. Once it is entered, each read takes one struct and
    // returns 0 at the end.
    if (api->enterContainer(list.message, SD_BUS_TYPE_ARRAY, "(ssssssouso)") < 0) return {};
    // These point into the message and live only as long as it does; push_back copies them into
    // strings. The ten variables must match the signature in order and type, with u needing the
    // 32-bit jobId.
    const char *name, *description, *load, *active, *sub, *following, *path, *jobType, *jobPath;
    std::uint32_t jobId = 0;
    // The cap counts services kept; units of other kinds are read and dropped without counting.
    while (units.size() < kMaxUnits &&
           api->read(list.message, "(ssssssouso)", &name, &description, &load, &active, &sub, &following, &path,
                     &jobId, &jobType, &jobPath) > 0)
        if (isService(name)) units.push_back({name, description, load, active, sub, std::nullopt});

    // Whether each is enabled: one more call for every unit file.
    Reply files{*api};
    // If this call fails, the units are still returned, only without a unitFileState.
    if (callManager(*api, bus.bus, "ListUnitFiles", files) &&
        api->enterContainer(files.message, SD_BUS_TYPE_ARRAY, "(ss)") >= 0) {
        // Keyed by file name without its folder. emplace keeps the first state if a name comes
        // twice.
        std::map<std::string, std::string, std::less<>> states;
        const char *file, *state;
        while (states.size() < kMaxUnits && api->read(files.message, "(ss)", &file, &state) > 0)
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
        // Filled in member order, with the unit file state left unset unless its column has text,
        // so that empty and missing are the same.
        ServiceUnit unit{fields[0], fields[1], fields[2], fields[3], fields[4], std::nullopt};
        if (!fields[5].empty()) unit.unitFileState = fields[5];
        units.push_back(std::move(unit));
    }
    return units;
}

std::vector<ServiceUnit> readServiceUnits(const rg::PathContext& machine) {
    std::vector<ServiceUnit> units;
    // The recorded list is used whether or not the replayed tree has /run/systemd/system; that
    // test guards only the live calls.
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

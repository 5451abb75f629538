// CUPS queues: cupsGetDests2 on a connection opened with a time limit, so
// that a server that is named but does not answer costs seconds. libcups and
// the forty libraries it brings are loaded only where a server may be: one
// is named, or the local one's socket is there.
#include "PrinterQueues.h"

#include "../Shared/RecordedLists.h"

#include <cups/cups.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <type_traits>

namespace printers {

namespace {

// The one limit serves two calls: httpConnect2 takes it in milliseconds, httpSetTimeout in
// seconds, where 5000 becomes 5.0.
constexpr int kConnectTimeoutMilliseconds = 5000;
constexpr std::size_t kMaxQueues = 10000;
// 4u << 20 is 4 MiB, the size limit handed to readFile for a recorded list.
constexpr std::size_t kMaxDumpBytes = 4u << 20;

// IPP printer states: 3 idle, 4 processing, 5 stopped.
std::optional<std::string> stateKey(const std::optional<std::string>& state) {
    // An empty optional compares unequal to each literal, so a missing state falls through and
    // stays missing. A value outside the three, say "7", is passed on as it came.
    if (state == "3") return "printer_idle";
    if (state == "4") return "printer_processing";
    if (state == "5") return "printer_stopped";
    return state;
}

// The functions of libcups that the reporter calls, from the library loaded on first use.
struct Cups {
    // decltype only takes the types from cups.h and never uses the functions, so these members
    // create no link-time need for libcups.
    decltype(&::cupsServer) server = nullptr;
    decltype(&::ippPort) port = nullptr;
    decltype(&::cupsEncryption) encryption = nullptr;
    decltype(&::httpConnect2) connect = nullptr;
    decltype(&::httpSetTimeout) setTimeout = nullptr;
    decltype(&::httpClose) close = nullptr;
    decltype(&::cupsGetDests2) getDests = nullptr;
    decltype(&::cupsFreeDests) freeDests = nullptr;
    decltype(&::cupsGetOption) getOption = nullptr;

    // The local static runs the lambda once. Its result is kept for the life of the process, a
    // failure included, so a later call does not try again. The library is never closed, which
    // keeps the pointers valid.
    static const Cups* load() {
        static const Cups* loaded = [] () -> const Cups* {
            void* library = ::dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL);
            if (!library) return nullptr;
            static Cups cups;
            auto bind = [library](auto& function, const char* name) {
                // function is deduced as a reference, and dlsym's void* must be cast to the plain
                // pointer type, hence remove_reference_t.
                function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
                return function != nullptr;
            };
            // All or nothing: one missing symbol gives null, so callers test the table once and
            // not each pointer.
            const bool complete = bind(cups.server, "cupsServer") && bind(cups.port, "ippPort") &&
                                  bind(cups.encryption, "cupsEncryption") && bind(cups.connect, "httpConnect2") &&
                                  bind(cups.setTimeout, "httpSetTimeout") && bind(cups.close, "httpClose") &&
                                  bind(cups.getDests, "cupsGetDests2") && bind(cups.freeDests, "cupsFreeDests") &&
                                  bind(cups.getOption, "cupsGetOption");
            return complete ? &cups : nullptr;
        }();
        return loaded;
    }
};

// A server is named (CUPS_SERVER, a client.conf), or the local one listens on its socket.
bool mayHaveServer(const rg::PathContext& machine) {
    // secure_getenv gives null in a setuid-like process, and an empty value counts as not set.
    if (const char* named = ::secure_getenv("CUPS_SERVER"); named && *named) return true;
    if (machine.exists("/etc/cups/client.conf") || machine.exists("/run/cups/cups.sock") ||
        machine.exists("/var/run/cups/cups.sock"))
        return true;
    // The per-user file is looked up directly and not through machine, which fits because
    // readPrinterQueues comes here only for the host root.
    const char* home = ::secure_getenv("HOME");
    return home && *home && ::access((std::string(home) + "/.cups/client.conf").c_str(), F_OK) == 0;
}

// Returns a copy, since the value points into the destination's options, which freeDests releases.
// An empty value counts as missing.
std::optional<std::string> option(const Cups& cups, const cups_dest_t& dest, const char* name) {
    const char* value = cups.getOption(name, dest.num_options, dest.options);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// No server, no library and no connection all end in the same empty list.
std::vector<PrinterQueue> liveQueues(const rg::PathContext& machine) {
    std::vector<PrinterQueue> queues;
    if (!mayHaveServer(machine)) return queues;
    const Cups* cups = Cups::load();
    if (!cups) return queues;
    // The null address list leaves the name lookup to httpConnect2, AF_UNSPEC admits IPv4 and
    // IPv6, and 1 asks for a blocking connection.
    http_t* http = cups->connect(cups->server(), cups->port(), nullptr, AF_UNSPEC, cups->encryption(), 1,
                                 kConnectTimeoutMilliseconds, nullptr);
    if (!http) return queues;  // no server: no printers
    // The limit above covers connecting only. This one bounds the waits of the request that
    // follows, so it must be set before getDests.
    cups->setTimeout(http, kConnectTimeoutMilliseconds / 1000.0, nullptr, nullptr);
    cups_dest_t* dests = nullptr;
    const int count = cups->getDests(http, &dests);
    for (int i = 0; i < count && queues.size() < kMaxQueues; ++i) {
        const cups_dest_t& dest = dests[i];
        PrinterQueue queue;
        queue.name = dest.instance ? std::string(dest.name) + "/" + dest.instance : std::string(dest.name);
        queue.isDefault = dest.is_default != 0;
        queue.makeAndModel = option(*cups, dest, "printer-make-and-model");
        if (const std::optional<std::string> uri = option(*cups, dest, "device-uri")) queue.uri = withoutCredentials(*uri);
        queue.state = stateKey(option(*cups, dest, "printer-state"));
        queue.info = option(*cups, dest, "printer-info");
        queue.location = option(*cups, dest, "printer-location");
        queues.push_back(std::move(queue));
    }
    // Takes the full count, not the number of queues kept, and must come after the loop, which
    // reads strings owned by dests.
    cups->freeDests(count, dests);
    cups->close(http);
    return queues;
}

}  // namespace

std::string withoutCredentials(std::string_view uri) {
    const std::size_t scheme = uri.find("://");
    if (scheme == std::string_view::npos) return std::string(uri);
    const std::size_t hostStart = scheme + 3;
    // Without a path, find gives npos, and min turns that into the length of the URI.
    const std::size_t pathStart = std::min(uri.find('/', hostStart), uri.size());
    const std::size_t at = uri.substr(0, pathStart).rfind('@');
    if (at == std::string_view::npos || at < hostStart) return std::string(uri);
    return std::string(uri.substr(0, hostStart)) + std::string(uri.substr(at + 1));
}

std::vector<PrinterQueue> parseQueueDump(std::string_view dump) {
    std::vector<PrinterQueue> queues;
    // Empty columns become missing values, as option() makes them for the live server.
    auto given = [](const std::string& text) { return text.empty() ? std::nullopt : std::optional<std::string>(text); };
    for (const std::vector<std::string>& fields : rg::recorded::tabSeparatedLines(dump, 7, kMaxQueues)) {
        if (fields[0].empty()) continue;
        // The values follow the member order of PrinterQueue. Five members share one type, so
        // reordering them would misplace texts without a compile error. The nullopt holds the
        // place of uri, set below once stripped.
        PrinterQueue queue{fields[0], fields[1] == "yes", given(fields[2]), std::nullopt, stateKey(given(fields[4])),
                           given(fields[5]), given(fields[6])};
        if (!fields[3].empty()) queue.uri = withoutCredentials(fields[3]);
        queues.push_back(std::move(queue));
    }
    return queues;
}

std::vector<PrinterQueue> readPrinterQueues(const rg::PathContext& machine) {
    std::vector<PrinterQueue> queues;
    // A replayed root never contacts a server; without a recorded list the result is empty.
    if (!machine.isHostRoot()) {
        if (const std::optional<std::string> dump = machine.readFile("/.rigscan/printers.tsv", kMaxDumpBytes))
            queues = parseQueueDump(*dump);
    } else {
        queues = liveQueues(machine);
    }
    // Plain byte order, so "Zeta" comes before "alpha".
    std::sort(queues.begin(), queues.end(), [](const PrinterQueue& a, const PrinterQueue& b) { return a.name < b.name; });
    return queues;
}

}  // namespace printers

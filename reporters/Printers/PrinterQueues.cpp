// CUPS queues: cupsGetDests2 on a connection opened with a time limit, so
// that a server that is named but does not answer costs seconds, and no
// server at all costs a refused connection.
#include "PrinterQueues.h"

#include "../Shared/RecordedLists.h"

#include <cups/cups.h>

#include <algorithm>

namespace printers {

namespace {

constexpr int kConnectTimeoutMilliseconds = 5000;
constexpr std::size_t kMaxQueues = 10000;
constexpr std::size_t kMaxDumpBytes = 4u << 20;

std::optional<std::string> option(const cups_dest_t& dest, const char* name) {
    const char* value = cupsGetOption(name, dest.num_options, dest.options);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// IPP printer states: 3 idle, 4 processing, 5 stopped.
std::optional<std::string> stateKey(const std::optional<std::string>& state) {
    if (state == "3") return "printer_idle";
    if (state == "4") return "printer_processing";
    if (state == "5") return "printer_stopped";
    return state;
}

std::vector<PrinterQueue> liveQueues() {
    std::vector<PrinterQueue> queues;
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                kConnectTimeoutMilliseconds, nullptr);
    if (!http) return queues;  // no server: no printers
    httpSetTimeout(http, kConnectTimeoutMilliseconds / 1000.0, nullptr, nullptr);
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(http, &dests);
    for (int i = 0; i < count && queues.size() < kMaxQueues; ++i) {
        const cups_dest_t& dest = dests[i];
        PrinterQueue queue;
        queue.name = dest.instance ? std::string(dest.name) + "/" + dest.instance : std::string(dest.name);
        queue.isDefault = dest.is_default != 0;
        queue.makeAndModel = option(dest, "printer-make-and-model");
        if (const std::optional<std::string> uri = option(dest, "device-uri")) queue.uri = withoutCredentials(*uri);
        queue.state = stateKey(option(dest, "printer-state"));
        queue.info = option(dest, "printer-info");
        queue.location = option(dest, "printer-location");
        queues.push_back(std::move(queue));
    }
    cupsFreeDests(count, dests);
    httpClose(http);
    return queues;
}

}  // namespace

std::string withoutCredentials(std::string_view uri) {
    const std::size_t scheme = uri.find("://");
    if (scheme == std::string_view::npos) return std::string(uri);
    const std::size_t hostStart = scheme + 3;
    const std::size_t pathStart = std::min(uri.find('/', hostStart), uri.size());
    const std::size_t at = uri.substr(0, pathStart).rfind('@');
    if (at == std::string_view::npos || at < hostStart) return std::string(uri);
    return std::string(uri.substr(0, hostStart)) + std::string(uri.substr(at + 1));
}

std::vector<PrinterQueue> parseQueueDump(std::string_view dump) {
    std::vector<PrinterQueue> queues;
    auto given = [](const std::string& text) { return text.empty() ? std::nullopt : std::optional<std::string>(text); };
    for (const std::vector<std::string>& fields : rg::recorded::tabSeparatedLines(dump, 7, kMaxQueues)) {
        if (fields[0].empty()) continue;
        PrinterQueue queue{fields[0], fields[1] == "yes", given(fields[2]), std::nullopt, stateKey(given(fields[4])),
                           given(fields[5]), given(fields[6])};
        if (!fields[3].empty()) queue.uri = withoutCredentials(fields[3]);
        queues.push_back(std::move(queue));
    }
    return queues;
}

std::vector<PrinterQueue> readPrinterQueues(const rg::PathContext& machine) {
    std::vector<PrinterQueue> queues;
    if (!machine.isHostRoot()) {
        if (const std::optional<std::string> dump = machine.readFile("/.rigscan/printers.tsv", kMaxDumpBytes))
            queues = parseQueueDump(*dump);
    } else {
        queues = liveQueues();
    }
    std::sort(queues.begin(), queues.end(), [](const PrinterQueue& a, const PrinterQueue& b) { return a.name < b.name; });
    return queues;
}

}  // namespace printers

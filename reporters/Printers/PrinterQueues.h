// The printers and queues that the CUPS server knows: on the live machine
// one request over a connection with a time limit; under a replayed root
// the list that a captured tree keeps in .rigscan/printers.tsv.
#pragma once

#include <RGSupport/PathContext.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace printers {

struct PrinterQueue {
    std::string name;  // "office" or, for an instance, "office/duplex"
    bool isDefault = false;
    std::optional<std::string> makeAndModel, uri, state, info, location;
};

// Lines of "name, default (yes or no), make and model, URI, state, description,
// location", parted by tabs.
std::vector<PrinterQueue> parseQueueDump(std::string_view dump);

// A device URI without the user name and password that it may carry.
std::string withoutCredentials(std::string_view uri);

std::vector<PrinterQueue> readPrinterQueues(const rg::PathContext& machine);

}  // namespace printers

// The printers reporter: one item per printer or queue that the CUPS server
// knows: make and model, device URI (without the credentials it may carry;
// from basic up, as it names hosts), state, description, location (from
// basic up) and whether it is the default. None when no server runs.
#include "PrinterQueues.h"

#include <RGSupport/PathContext.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>

namespace {

class PrintersReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        rg::PlistValue items = dictionary.get(rg::keys::kItems);
        for (const printers::PrinterQueue& queue : printers::readPrinterQueues(rg::PathContext::system())) {
            rg::PlistValue item = rg::PlistValue::dictionary();
            item.set(rg::keys::kName, rg::PlistValue::string(queue.name));
            auto put = [&item](std::string_view key, const std::optional<std::string>& value) {
                if (value && !value->empty()) item.set(key, rg::PlistValue::string(*value));
            };
            // The server's texts as it gives them ("_isLiteral" in the properties file).
            put("printer_make_and_model", queue.makeAndModel);
            put("printer_state", queue.state);
            put("printer_default", queue.isDefault ? "yes" : "no");
            put("printer_info", queue.info);
            put("printer_location", queue.location);
            put("printer_device_uri", queue.uri);
            items.append(item);
        }
        return dictionary;
    }
};

}  // namespace

RG_REPORTER_CLASS(PrintersReporter)

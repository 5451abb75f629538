// The micro report of a generated report of about 10 MiB (XML form), every
// record cached in a document, with the reporter packages built beside the
// library, so that the USB, Linkbus, Zephlo, PCI and displays summaries read
// their strings tables as they do on a machine (once per array of items that
// the bus walks visit). The generated items are given the keys that the
// summaries look at, so that lookups and translations happen.
#include "ReportGenerator.h"

#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

using rg::PlistValue;

struct Fixture {
    std::shared_ptr<rg::RGDocument> document;
    std::size_t xmlSize = 0;  // of the cached records
    std::size_t itemArrays = 0;  // arrays of items in the USB and Linkbus trees
    std::string error;
};

// Gives the items of a tree the keys of their summary, from values they hold.
void addKeys(const PlistValue& items, std::string_view dataType, std::size_t& arrays) {
    if (!items.isArray()) return;
    ++arrays;
    for (PlistValue item : items.elements()) {  // a handle: the item is changed in place
        if (!item.isDictionary()) continue;
        PlistValue vendor = item.get("vendor_name");
        if (dataType == "RGUSBDataType") {
            item.set("b_vendor_id", vendor ? vendor : PlistValue::string("0x05ac"));
            item.set("a_product_id", PlistValue::string("0x8087"));
        } else if (dataType == "RGLinkbusDataType") {
            item.set("connected_speed", PlistValue::string("400 Mb/s"));
        } else if (dataType == "RGNetworkDataType") {
            item.set("ip_assigned", PlistValue::string("yes"));
        } else if (dataType == "RGPCIDataType" || dataType == "RGDisplaysDataType") {
            item.set("rgpci_device_type", PlistValue::string("display_controller"));
            item.set("rgpci_bus", PlistValue::string("pcie"));
        }
        addKeys(item.get("_items"), dataType, arrays);
    }
}

const Fixture& fixture() {
    static const Fixture made = [] {
        Fixture f;
        f.document = rg::RGDocument::create();
        if (!f.document) {
            f.error = "the document could not be made";
            return f;
        }
        const PlistValue report = rg::bench::generateReport(10u << 20);
        PlistValue cached = PlistValue::array();
        for (const PlistValue& record : report.elements()) {
            const PlistValue type = record.get("_dataType");
            if (!type.isString()) continue;
            const std::string dataType(type.stringValue());
            std::size_t arrays = 0;
            addKeys(record.get("_items"), dataType, arrays);
            if (dataType == "RGUSBDataType" || dataType == "RGLinkbusDataType") f.itemArrays += arrays;
            // Cached as gathered records are: every data type is then found
            // in the cache and nothing is gathered.
            PlistValue copy = f.document->_setReport(record, dataType);
            if (!copy) {
                f.error = "a record was not cached: " + dataType;
                return f;
            }
            cached.append(copy);
        }
        f.xmlSize = rg::writePlistXml(cached, rg::XmlInvalidChars::Replace).bytes.size();
        return f;
    }();
    return made;
}

template <typename Make>
void run(benchmark::State& state, Make make) {
    const Fixture& f = fixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    std::size_t size = 0;
    for (auto _ : state) {
        auto result = make(*f.document);
        size = result.size();
        benchmark::DoNotOptimize(result);
    }
    if (size == 0) state.SkipWithError("the micro report is empty");
    state.counters["records_MiB"] = static_cast<double>(f.xmlSize) / (1024.0 * 1024.0);
    state.counters["bus_item_arrays"] = static_cast<double>(f.itemArrays);
    state.counters["result_size"] = static_cast<double>(size);
}

void microReport(benchmark::State& state) {
    run(state, [](rg::RGDocument& d) { return d.microReport(); });
}

void microReportText(benchmark::State& state) {
    run(state, [](rg::RGDocument& d) { return d.microReportPlainTextRepresentation(); });
}

void microReportXml(benchmark::State& state) {
    run(state, [](rg::RGDocument& d) { return d.microReportXMLRepresentation(); });
}

// One read of a strings table, as every walked array of bus items does.
void stringsTable(benchmark::State& state) {
    std::size_t entries = 0;
    for (auto _ : state) {
        PlistValue table = rg::RGDocument::_stringsDictForDataType("RGUSBDataType");
        entries = table.size();
        benchmark::DoNotOptimize(table);
    }
    if (entries == 0) state.SkipWithError("the USB package has no English strings table");
    state.counters["entries"] = static_cast<double>(entries);
}

}  // namespace

BENCHMARK(stringsTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(microReport)->Unit(benchmark::kMillisecond);
BENCHMARK(microReportText)->Unit(benchmark::kMillisecond);
BENCHMARK(microReportXml)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    ::setenv("RIGSCAN_REPORTER_PATH", RG_MACHINE_REPORTERS_DIR, 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

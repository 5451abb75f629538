// Detail-level filtering: one generated record of about 10 MiB (XML form)
// holding the items and definitions of a whole generated report, filtered in
// place with the definitions of the unfiltered record, as caching a gathered
// record does. Throughput is in bytes of the record's XML form. The copy that
// each iteration filters is made, and the previous one freed, outside the
// timed part.
#include "ReportGenerator.h"

#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>

#include <benchmark/benchmark.h>

namespace {

using rg::PlistValue;

// Every record's items in one "_items", every record's definitions in one "_properties".
PlistValue oneRecord(std::size_t xmlBytes) {
    PlistValue report = rg::bench::generateReport(xmlBytes);
    PlistValue record = PlistValue::dictionary();
    PlistValue items = PlistValue::array();
    PlistValue properties = PlistValue::dictionary();
    for (const PlistValue& part : report.elements()) {
        for (const rg::PlistDictEntry& entry : part.get("_properties").entries()) properties.set(entry.key, entry.value);
        for (const PlistValue& item : part.get("_items").elements()) items.append(item);
    }
    const PlistValue first = report.at(0);
    for (std::string_view key : {"_dataType", "_parentDataType", "_detailLevel", "_versionInfo", "_timeStamp"})
        record.set(key, first.get(key));
    record.set("_items", items);
    record.set("_properties", properties);
    return record.deepCopy();  // nothing shared with the report
}

void filterRecord(benchmark::State& state) {
    static const PlistValue record = oneRecord(10u << 20);
    static const std::size_t xmlSize = rg::writePlistXml(record).bytes.size();
    const PlistValue properties = record.get("_properties");
    auto document = rg::RGDocument::create();
    document->setDetailLevel(static_cast<std::int32_t>(state.range(0)));
    PlistValue copy;
    for (auto _ : state) {
        state.PauseTiming();
        copy = record.deepCopy();
        state.ResumeTiming();
        document->_enforceDetailLevelForPlist(copy, properties);
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xmlSize));
    state.counters["xml_MiB"] = static_cast<double>(xmlSize) / (1024.0 * 1024.0);
    state.counters["kept_of_1000"] = 1000.0 * static_cast<double>(rg::writePlistXml(copy).bytes.size()) /
                                     static_cast<double>(xmlSize);
}

}  // namespace

BENCHMARK(filterRecord)->ArgName("level")->Arg(0)->Arg(-1)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

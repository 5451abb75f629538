// This machine's report: every data type that the built reporters provide,
// gathered here and written as the XML that `rigscan -xml` prints; then each
// data type on its own, in-process and through the report tool, so the
// tool's overhead per data type shows beside the reporter's own time.
#include <RGSupport/PlistCodec.h>
#include <RGSupport/PluginBundle.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/RGReporter.h>

#include <benchmark/benchmark.h>

#include "ReporterBench.h"

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<std::string> machineDataTypes() {
    std::set<std::string> types;
    for (const auto& [identifier, bundle] : rg::RGReporter::reporterBundles()) {
        const rg::PlistValue type = bundle->manifestValue("RGDataType");
        if (type.isString()) types.insert(std::string(type.stringValue()));
    }
    return {types.begin(), types.end()};
}

void everyDataTypeAsXml(benchmark::State& state, const std::vector<std::string>& types) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto document = rg::RGDocument::create();
        rg::PlistValue records = rg::PlistValue::array();
        for (const std::string& type : types) {
            rg::PlistValue record = document->_reportFromBundlesForDataType(type);
            if (!record.isNull()) records.append(record);
        }
        rg::PlistWriteResult xml = rg::writePlistXml(records);
        bytes = xml.bytes.size();
        benchmark::DoNotOptimize(xml.bytes.data());
    }
    state.counters["data_types"] = static_cast<double>(types.size());
    state.counters["xml_bytes"] = static_cast<double>(bytes);
}

void oneInProcess(benchmark::State& state, const std::string& type) {
    auto document = rg::RGDocument::create();
    for (auto _ : state) benchmark::DoNotOptimize(document->_reportFromBundlesForDataType(type));
}

void oneThroughTheTool(benchmark::State& state, const std::string& type) {
    auto document = rg::RGDocument::create();
    for (auto _ : state) benchmark::DoNotOptimize(document->_reportFromHelperToolForDataType(type));
}

}  // namespace

int main(int argc, char** argv) {
    rg::bench::useMachineReporters();  // the report tool inherits the setting
    const std::vector<std::string> types = machineDataTypes();
    benchmark::RegisterBenchmark("machine/every_data_type_xml", everyDataTypeAsXml, types)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (const std::string& type : types) {
        benchmark::RegisterBenchmark(("in_process/" + type).c_str(), oneInProcess, type)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("through_tool/" + type).c_str(), oneThroughTheTool, type)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return rg::bench::runBenchmarks(argc, argv);
}

// What the benchmarks of this machine's reporters share: the packages built
// beside the library, one data type gathered in-process, and main().
#pragma once

#include <RGSupport/RGDocument.h>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace rg::bench {

// Before anything builds the package table or the path context: the built
// packages, this machine's own files, and the report tool beside the library.
inline void useMachineReporters() {
    ::setenv("RIGSCAN_REPORTER_PATH", RG_MACHINE_REPORTERS_DIR, 1);
    ::unsetenv("RIGSCAN_SYSROOT");
    ::unsetenv("RIGSCAN_TOOL");
}

// One data type gathered in-process. The first gathering loads the package
// and maps the name databases; it is left out of the timing.
inline void gatherDataType(benchmark::State& state, const char* dataType) {
    auto document = rg::RGDocument::create();
    benchmark::DoNotOptimize(document->_reportFromBundlesForDataType(dataType));
    std::size_t items = 0;
    for (auto _ : state) {
        rg::PlistValue record = document->_reportFromBundlesForDataType(dataType);
        items = record.get("_items").size();
        benchmark::DoNotOptimize(record);
    }
    state.counters["items"] = static_cast<double>(items);
}

inline int runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace rg::bench

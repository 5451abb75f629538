// Gathering: one data type in-process (its reporters run here) against the
// same data type through the report tool (spawn rigscan, its discovery and
// reporter, the XML on the pipe, the parse), both with the copy, filter and
// cache of the record; and eight data types whose reporters each sleep
// 200 ms, gathered asynchronously, which only pays off when the tool runs
// are parallel. The bench's own reporter packages are in RG_BENCH_REPORTERS_DIR.
#include <RGSupport/RGDocument.h>
#include <RGSupport/WorkQueue.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

constexpr const char* kQuickType = "RGBenchQuickDataType";

void gatherInProcess(benchmark::State& state) {
    auto document = rg::RGDocument::create();
    for (auto _ : state) {
        rg::PlistValue record = document->_reportFromBundlesForDataType(kQuickType);
        benchmark::DoNotOptimize(document->_setReport(record, kQuickType));
    }
}

void gatherThroughTheTool(benchmark::State& state) {
    auto document = rg::RGDocument::create();
    for (auto _ : state) {
        rg::PlistValue record = document->_reportFromHelperToolForDataType(kQuickType);
        if (!record.contains("_items")) state.SkipWithError("the report tool gave no items");
        benchmark::DoNotOptimize(document->_setReport(record, kQuickType));
    }
}

void gatherEightSleepersAsynchronously(benchmark::State& state) {
    for (auto _ : state) {
        auto document = rg::RGDocument::create();
        int pending = 8;
        for (int i = 0; i < 8; ++i)
            document->reportForDataType("RGBenchSleep" + std::to_string(i) + "DataType", nullptr,
                                        [&pending](const std::string&, const std::shared_ptr<void>&) { --pending; });
        rg::queues::runMainQueueUntil([&pending] { return pending == 0; },
                                      rg::queues::Clock::now() + std::chrono::seconds(60));
        if (pending != 0) state.SkipWithError("not every record arrived");
    }
    state.counters["records"] = 8;
}

}  // namespace

BENCHMARK(gatherInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(gatherThroughTheTool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gatherEightSleepersAsynchronously)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int main(int argc, char** argv) {
    // Before anything builds the package table; the report tool inherits it.
    ::setenv("RIGSCAN_REPORTER_PATH", RG_BENCH_REPORTERS_DIR, 1);
    ::unsetenv("RIGSCAN_TOOL");
    ::unsetenv("RIGSCAN_TOOL_TIMEOUT");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The Bluetooth service live on this machine and replayed from the captured
// tree with a controller and a paired-device store, and the Bluetooth and
// modem reporters in-process on this machine as the report tool runs them.
#include <RGSupport/Bluetooth.h>
#include <RGSupport/PathContext.h>
#include <RGSupport/RGDocument.h>

#include <benchmark/benchmark.h>

#include "ReporterBench.h"

#include <cstdlib>

namespace {

void liveSnapshot(benchmark::State& state) {
    const rg::PathContext machine("/");
    std::size_t controllers = 0;
    for (auto _ : state) {
        rg::bluetooth::Snapshot snapshot = rg::bluetooth::snapshot(machine);
        controllers = snapshot.controllers.size();
        benchmark::DoNotOptimize(snapshot);
    }
    state.counters["controllers"] = static_cast<double>(controllers);
}

void replaySnapshot(benchmark::State& state) {
    const rg::PathContext tree(RG_BENCH_BLUETOOTH_TREE);
    std::size_t paired = 0;
    for (auto _ : state) {
        rg::bluetooth::Snapshot snapshot = rg::bluetooth::snapshot(tree);
        paired = snapshot.pairedDevices.size();
        benchmark::DoNotOptimize(snapshot);
    }
    state.counters["paired"] = static_cast<double>(paired);
}

void gatherBluetooth(benchmark::State& state) { rg::bench::gatherDataType(state, "RGBluetoothDataType"); }
void gatherModem(benchmark::State& state) { rg::bench::gatherDataType(state, "RGModemDataType"); }

}  // namespace

BENCHMARK(liveSnapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(replaySnapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(gatherBluetooth)->Unit(benchmark::kMicrosecond);
BENCHMARK(gatherModem)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    rg::bench::useMachineReporters();
    return rg::bench::runBenchmarks(argc, argv);
}

// The network service and the network and wireless reporters on this
// machine: one live snapshot (rtnetlink dumps, the nl80211 probe, the ethtool
// queries), the replay of the committed dump, and both reporters gathered
// in-process as the report tool runs them.
#include <RGSupport/NetworkInfo.h>
#include <RGSupport/PathContext.h>
#include <RGSupport/RGDocument.h>

#include <benchmark/benchmark.h>

#include "ReporterBench.h"

#include <cstdlib>

namespace {

void liveSnapshot(benchmark::State& state) {
    std::size_t links = 0;
    for (auto _ : state) {
        rg::net::Snapshot snapshot = rg::net::makeLiveBackend()->snapshot();
        links = snapshot.links.size();
        benchmark::DoNotOptimize(snapshot);
    }
    state.counters["links"] = static_cast<double>(links);
}

void replayDump(benchmark::State& state) {
    const rg::PathContext tree(RG_BENCH_NETWORK_TREE);
    for (auto _ : state) benchmark::DoNotOptimize(rg::net::makeReplayBackend(tree)->snapshot());
}

void gatherNetwork(benchmark::State& state) { rg::bench::gatherDataType(state, "RGNetworkDataType"); }
void gatherWireless(benchmark::State& state) { rg::bench::gatherDataType(state, "RGZephloDataType"); }

}  // namespace

BENCHMARK(liveSnapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(replayDump)->Unit(benchmark::kMicrosecond);
BENCHMARK(gatherNetwork)->Unit(benchmark::kMicrosecond);
BENCHMARK(gatherWireless)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    rg::bench::useMachineReporters();
    return rg::bench::runBenchmarks(argc, argv);
}

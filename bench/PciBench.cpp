// The PCI and displays reporters gathered in-process (their reporters run
// here, as in the report tool) on this machine, beside the cost of one read
// and index of the pci.ids database. The database is mapped once per
// process, on first use; were it read once per device, a gathering would
// cost at least that read times the "items" counter. The EDID decoder on the
// corpus is measured beside them.
#include <RGSupport/Edid.h>
#include <RGSupport/HardwareIds.h>
#include <RGSupport/RGDocument.h>

#include <benchmark/benchmark.h>

#include "ReporterBench.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

void gatherPci(benchmark::State& state) { rg::bench::gatherDataType(state, "RGPCIDataType"); }
void gatherDisplays(benchmark::State& state) { rg::bench::gatherDataType(state, "RGDisplaysDataType"); }

// One read and index of the database, as the first lookup of a process does.
void readPciDatabaseOnce(benchmark::State& state) {
    const std::string path = rg::HardwareIds::pci().path();
    for (auto _ : state) {
        rg::HardwareIds database(path);
        benchmark::DoNotOptimize(database.vendorName(0x8086));
    }
}

// The same, then the name of a device of the largest vendor block that the
// file lists (range 0), or does not list (range 1: the whole block is read).
void nameDeviceOnce(benchmark::State& state) {
    const std::string path = rg::HardwareIds::pci().path();
    const std::uint16_t device = state.range(0) == 0 ? 0x1237 : 0x0001;
    for (auto _ : state) {
        rg::HardwareIds database(path);
        benchmark::DoNotOptimize(database.deviceName(0x8086, device));
    }
}

std::vector<std::string> corpusEdids() {
    std::vector<std::string> edids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(RG_BENCH_EDID_DIR, ec)) {
        if (entry.path().extension() != ".bin") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        edids.push_back(bytes.str());
    }
    return edids;
}

void decodeCorpusEdids(benchmark::State& state) {
    const std::vector<std::string> edids = corpusEdids();
    if (edids.empty()) state.SkipWithError("no EDID corpus");
    for (auto _ : state)
        for (const std::string& edid : edids) benchmark::DoNotOptimize(rg::parseEdid(edid));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * edids.size()));
}

}  // namespace

BENCHMARK(gatherPci)->Unit(benchmark::kMicrosecond);
BENCHMARK(gatherDisplays)->Unit(benchmark::kMicrosecond);
BENCHMARK(readPciDatabaseOnce)->Unit(benchmark::kMicrosecond);
BENCHMARK(nameDeviceOnce)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(decodeCorpusEdids)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    rg::bench::useMachineReporters();
    return rg::bench::runBenchmarks(argc, argv);
}

// The hardware and memory facts: both reporters gathered in-process on this
// machine (the SMBIOS facts are read once per process, as in the report
// tool, so this is the per-report cost after the first), reading and
// decoding the SMBIOS tables of the largest corpus machine from a replayed
// tree, and parsing its dump file alone.
#include <RGSupport/PathContext.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/Smbios.h>

#include <benchmark/benchmark.h>

#include "ReporterBench.h"

#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The machine with the most structures: 128 memory slots.
const std::string kDump = std::string(RG_CORPORA_DIR) + "/smbios/u-root-smbios/VMWare.bin";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void hardwareAndMemoryInProcess(benchmark::State& state) {
    auto document = rg::RGDocument::create();
    for (auto _ : state) {
        benchmark::DoNotOptimize(document->_reportFromBundlesForDataType("RGHardwareDataType"));
        benchmark::DoNotOptimize(document->_reportFromBundlesForDataType("RGMemoryDataType"));
    }
}

void parseDumpFile(benchmark::State& state) {
    const std::string dump = readAll(kDump);
    if (dump.empty()) state.SkipWithError("the SMBIOS corpus is missing");
    for (auto _ : state) {
        const rg::smbios::Table table = rg::smbios::Table::parseDump(dump);
        benchmark::DoNotOptimize(rg::smbios::factsFromTable(table));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dump.size()));
}

// The kernel's two files under a replaced root, read and decoded.
void readFactsFromATree(benchmark::State& state) {
    const std::string dump = readAll(kDump);
    if (dump.size() < 0x20) {
        state.SkipWithError("the SMBIOS corpus is missing");
        return;
    }
    const fs::path root = fs::temp_directory_path() / ("rg-hardware-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "sys/firmware/dmi/tables");
    const std::size_t entryLength = static_cast<std::uint8_t>(dump[5]);  // a 2.x entry point
    std::ofstream(root / "sys/firmware/dmi/tables/smbios_entry_point", std::ios::binary) << dump.substr(0, entryLength);
    std::ofstream(root / "sys/firmware/dmi/tables/DMI", std::ios::binary) << dump.substr(0x20);
    const rg::PathContext machine(root.string());
    for (auto _ : state) benchmark::DoNotOptimize(rg::smbios::readFacts(machine));
    fs::remove_all(root);
}

}  // namespace

BENCHMARK(hardwareAndMemoryInProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK(parseDumpFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(readFactsFromATree)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    rg::bench::useMachineReporters();
    return rg::bench::runBenchmarks(argc, argv);
}

// The storage records of this machine: the six storage data types gathered
// in-process, and as whole processes beside `lsblk -J -O`, which reads the
// same block devices, partitions, file systems and mounts.
#include <RGSupport/RGDocument.h>

#include <benchmark/benchmark.h>

#include "ReporterBench.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. Passing it on gives the child the environment as
// main() has changed it.
extern char** environ;

namespace {

// Used by the in-process benchmark and as arguments of the tool, so both gather the same records.
// Change the list here and the comparison stays fair.
const std::vector<std::string> kStorageTypes = {"RGSerialATADataType",    "RGParallelATADataType",
                                                "RGParallelSCSIDataType", "RGFibreChannelDataType",
                                                "RGNVMeDataType",         "RGStorageDataType"};

// The document is created inside the timed loop, as a new process would have to. The count starts
// again at zero on each pass, so the counter shows one pass, not a total, and only the top level
// of each "_items" is counted.
void storageInProcess(benchmark::State& state) {
    std::size_t items = 0;
    for (auto _ : state) {
        auto document = rg::RGDocument::create();
        items = 0;
        for (const std::string& type : kStorageTypes) {
            const rg::PlistValue record = document->_reportFromBundlesForDataType(type);
            items += record.get("_items").size();
        }
        benchmark::DoNotOptimize(items);
    }
    state.counters["controllers"] = static_cast<double>(items);
}

// One run of a program, its output thrown away.
void runProgram(benchmark::State& state, const std::vector<std::string>& argv) {
    // The pointers refer to the strings in argv, which outlive the loop. posix_spawnp wants
    // pointers to non-const characters, hence the cast, and a null pointer as the end mark.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Redirects standard output only; the child's error messages still reach the terminal.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t child = 0;
        // A name without a slash, such as lsblk, is looked up in PATH. On failure the loop is left
        // by break rather than return, so the file actions are still destroyed.
        if (posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ) != 0) {
            state.SkipWithError(("cannot run " + argv[0]).c_str());
            break;
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child ended by a signal counts as failed too, so a run that stopped early is not taken
        // for a fast one.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError((argv[0] + " failed").c_str());
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

int main(int argc, char** argv) {
    rg::bench::useMachineReporters();
    // Real time is measured because the process benchmarks do their work in a child, whose CPU
    // time is not this process's own; all three use it so that they can be compared.
    benchmark::RegisterBenchmark("storage/in_process", storageInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
    std::vector<std::string> tool = {RG_RIGSCAN_PATH, "-xml"};
    tool.insert(tool.end(), kStorageTypes.begin(), kStorageTypes.end());
    benchmark::RegisterBenchmark("storage/rigscan_xml_process", runProgram, tool)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("storage/lsblk_json_process", runProgram,
                                 std::vector<std::string>{"lsblk", "-J", "-O", "-b"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return rg::bench::runBenchmarks(argc, argv);
}

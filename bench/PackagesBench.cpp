// The packages reporter in-process over a generated dpkg database of 3,000
// packages (stanzas shaped like a desktop's: the usual fields and a
// multi-line description, a file list each), the status parser alone on the same text, and
// dpkg-query listing the same database as a whole process, in one run.
#include <RGSupport/InstalledPackages.h>

#include <benchmark/benchmark.h>

#include "ReporterBench.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kPackages = 3000;

std::string generatedStatus() {
    std::string status;
    for (int i = 0; i < kPackages; ++i) {
        const std::string name = "package-" + std::to_string(i);
        status += "Package: " + name + "\nStatus: install ok installed\nPriority: optional\nSection: libs\n";
        status += "Installed-Size: " + std::to_string(100 + i * 7 % 50000) + "\n";
        status += "Maintainer: Example Maintainers <maintainers@example.org>\nArchitecture: amd64\n";
        status += "Multi-Arch: same\nSource: " + name + "-source\nVersion: 1:" + std::to_string(i % 17) + ".2." +
                  std::to_string(i % 5) + "-1+b1\n";
        status += "Depends: libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)\n";
        status += "Description: a library of the benchmark, number " + std::to_string(i) + "\n";
        for (int line = 0; line < 6; ++line)
            status += " This line continues the long description as real packages do, with some words.\n";
        status += "Homepage: https://example.org/" + name + "\n\n";
    }
    return status;
}

struct Database {
    fs::path root;
    std::string status;
    Database() : root(fs::temp_directory_path() / ("rg-packages-bench-" + std::to_string(::getpid()))) {
        fs::create_directories(root / "var/lib/dpkg/updates");
        fs::create_directories(root / "var/lib/dpkg/info");
        status = generatedStatus();
        std::ofstream(root / "var/lib/dpkg/status", std::ios::binary) << status;
        // A file list per package, as dpkg leaves them: every install date is looked up and found.
        for (int i = 0; i < kPackages; ++i)
            std::ofstream(root / "var/lib/dpkg/info" / ("package-" + std::to_string(i) + ":amd64.list")) << "/.\n";
    }
    ~Database() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

Database& database() {
    static Database made;
    return made;
}

void packagesInProcess(benchmark::State& state) { rg::bench::gatherDataType(state, "RGPackagesDataType"); }

void parseStatusText(benchmark::State& state) {
    const std::string& status = database().status;
    for (auto _ : state) benchmark::DoNotOptimize(rg::parseDpkgStatus(status));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * status.size()));
}

// The peer: the package manager's own listing of the same database.
void dpkgQueryProcess(benchmark::State& state) {
    const std::string admindir = "--admindir=" + (database().root / "var/lib/dpkg").string();
    std::vector<std::string> arguments = {"dpkg-query", admindir, "-W", "-f", "${Package}\t${Version}\n"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawnp(&pid, "dpkg-query", &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("dpkg-query is missing");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("dpkg-query failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

BENCHMARK(packagesInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(parseStatusText)->Unit(benchmark::kMillisecond);
BENCHMARK(dpkgQueryProcess)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    rg::bench::useMachineReporters();
    // The generated database is the machine's for this run.
    ::setenv("RIGSCAN_SYSROOT", database().root.c_str(), 1);
    return rg::bench::runBenchmarks(argc, argv);
}

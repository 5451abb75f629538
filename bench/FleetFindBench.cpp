// rg-fleet-find-bench: `find` over a store of many reports, with SQLite and
// with PostgreSQL. Each back end is filled once with REPORTS reports (two
// per machine, so that only the latest of each counts) of a few kilobytes
// each, holding varied facts; then each query runs in pairs of rounds, the
// back ends in turns first, both in process (FleetStore::find) and as a
// whole `rigscan-fleet find ... -json` process. The figures are the median,
// lowest and highest of the rounds.
//   rg-fleet-find-bench [--reports N] [--rounds N] [--no-postgres]
#include "FleetStore.h"
#include "PostgresServer.h"

#include <RGSupport/PlistCodec.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Fills throwaway databases with synthetic reports and prints a Markdown table of query times.
// main opens a store per back end, and fill adds the output of report() to it from several
// threads. Each entry of queries() then runs twice per turn: through the open store with its
// parsed conditions, and through a spawned tool given the same location and the query's text. The
// times gather in the Backend, by query and round, until spread condenses them. Filling must
// finish before the first query, and the stores stay open while the child processes read the same
// databases.
extern char** environ;

namespace {

using rg::PlistValue;
using rg::fleet::FactCondition;
using Clock = std::chrono::steady_clock;

// Decimal, not 2^30: the generated sizes and the limits in queries() both use this unit, so they
// must change together.
constexpr std::int64_t kGB = 1000LL * 1000 * 1000;
const char* const kModels[] = {"Laptop 14", "Laptop 16", "Tower 7", "Tower 9", "Server 2", "Server 4", "Mini 1"};
const char* const kSystems[] = {"Debian GNU/Linux 11 (bullseye)", "Debian GNU/Linux 12 (bookworm)",
                                "Debian GNU/Linux 13 (trixie)"};
const std::int64_t kMemory[] = {4, 8, 16, 32, 64};

PlistValue item(std::initializer_list<std::pair<std::string_view, PlistValue>> entries) {
    PlistValue result = PlistValue::dictionary();
    for (const auto& [key, value] : entries) result.set(key, value);
    return result;
}

// Wraps one item as a whole record, with the item as the single element of "_items". The packages
// record in report() needs forty items and is therefore built by hand.
PlistValue record(std::string_view dataType, PlistValue content) {
    PlistValue items = PlistValue::array();
    items.append(std::move(content));
    return item({{"_dataType", PlistValue::string(dataType)}, {"_detailLevel", PlistValue::integer(-1)},
                 {"_items", items}});
}

// Report number n: its facts vary with n; a padding record brings the
// document to some kilobytes, so that the rows are laid out as real ones.
rg::fleet::IncomingReport report(long n, long machines) {
    // Reports n and n + machines belong to the same machine. With 5000 machines, 7 and 5007 both
    // give SN100007 and the same model, but the system goes from bookworm to bullseye and the
    // firmware from 1.7 to 1.3, so a query can match one report of a machine and not the other.
    const long machine = n % machines;
    PlistValue disks = PlistValue::array();
    // Eight sizes from 250 GB to 2000 GB. n % 8 == 7 gives exactly 2000 * kGB, the limit of the
    // ">= 2 TB" query, so that query depends on equality counting as a match.
    disks.append(item({{"size_in_bytes", PlistValue::integer((250 + 250 * (n % 8)) * kGB)}}));
    PlistValue padding = PlistValue::array();
    for (int i = 0; i < 40; ++i)
        padding.append(item({{"_name", PlistValue::string("package-" + std::to_string(i))},
                             {"version", PlistValue::string("1." + std::to_string(n % 97) + "-" + std::to_string(i))}}));
    PlistValue records = PlistValue::array();
    // The model follows the machine while the other facts follow n. Usable memory is 0.3 GB below
    // the nominal size: n % 5 == 1 gives 7,700,000,000 bytes, just under the 8 GB limit. Firmware
    // runs from 1.0 to 1.11, which includes 1.10 and 1.11: they sort before 1.2 as text but after
    // it as versions.
    records.append(record("RGHardwareDataType",
                          item({{"_name", PlistValue::string("hardware_overview")},
                                {"machine_name", PlistValue::string(kModels[machine % 7])},
                                {"usable_memory", PlistValue::integer(kMemory[n % 5] * kGB - 300'000'000)},
                                {"boot_rom_version", PlistValue::string("1." + std::to_string(n % 12))}})));
    records.append(record("RGSoftwareDataType", item({{"os_version", PlistValue::string(kSystems[n % 3])}})));
    records.append(record("RGNVMeDataType", item({{"_name", PlistValue::string("controller")}, {"_items", disks}})));
    PlistValue packages = PlistValue::dictionary();
    packages.set("_dataType", PlistValue::string("RGPackagesDataType"));
    packages.set("_items", padding);
    records.append(packages);
    rg::fleet::IncomingReport incoming;
    incoming.serialNumber = "SN" + std::to_string(100000 + machine);
    // Senders repeat after 250 machines, so the serial number is what tells machines apart.
    incoming.sender = "10.0.0." + std::to_string(machine % 250);
    // The XML text and the value tree are two forms of the same records, so this has to come after
    // the last append.
    incoming.document = rg::writePlistXml(records).bytes;
    incoming.records = records;
    // The time rises by 1000 with each n, so which report of a machine is the later one does not
    // depend on the thread that stores it first.
    incoming.receivedAt = 1'767'225'600'000 + n * 1000;
    return incoming;
}

// Stores reports 0 to reports - 1 from eight threads sharing one store. Returns true if no
// addReport threw a StoreError; the first such error is printed, later ones are just counted.
bool fill(rg::fleet::FleetStore& store, long reports) {
    std::atomic<long> next{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // The atomic increment hands each number to exactly one thread. A thread stops when
            // its number reaches the limit, so next ends a little above reports.
            for (long n; (n = next++) < reports;) {
                try {
                    store.addReport(report(n, reports / 2));
                } catch (const rg::fleet::StoreError& error) {
                    if (failures++ == 0) std::fprintf(stderr, "cannot store: %s\n", error.what());
                }
            }
        });
    for (std::thread& thread : threads) thread.join();
    return failures == 0;
}

// One question in two forms, text for the tool and conditions for FleetStore::find. Nothing checks
// that they agree, so an edit to one needs the same edit to the other.
struct Query {
    const char* text;  // as rigscan-fleet takes it
    std::vector<FactCondition> conditions;
};

std::vector<Query> queries() {
    using F = FactCondition::Fact;
    using O = FactCondition::Op;
    // Text facts fill the third field of a condition and sizes the fourth, already in bytes: "2
    // TB" becomes 2000 * kGB.
    return {
        {"memory < 8 GB", {{F::Memory, O::Less, {}, 8 * kGB}}},
        {"memory < 8 GB and os ~ bookworm",
         {{F::Memory, O::Less, {}, 8 * kGB}, {F::OsVersion, O::Contains, "bookworm", 0}}},
        {"model = 'Tower 7'", {{F::Model, O::Equal, "Tower 7", 0}}},
        {"disk >= 2 TB and firmware < 1.2", {{F::DiskSize, O::GreaterOrEqual, {}, 2000 * kGB},
                                              {F::FirmwareVersion, O::Less, "1.2", 0}}},
    };
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A whole `rigscan-fleet find` process, its output to /dev/null; -1 on failure.
double timeProcess(const std::string& tool, const std::string& location, const char* query) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Just standard output is redirected; the tool's error messages still reach the terminal.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {tool, "--database", location, "find", query, "-json"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must neither change nor go away before the
    // spawn. The closing null pointer marks the end of the list for posix_spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The clock starts before the spawn and stops after the wait, so process start, opening the
    // database and printing the JSON are part of the figure.
    const auto start = Clock::now();
    pid_t pid;
    const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    // Released before rc is looked at, so that a failed spawn frees the actions too.
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait; it is then repeated, so the time covers the child's whole
    // run.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double elapsed = milliseconds(Clock::now() - start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// location serves both ways of asking: FleetStore::open in this process and --database in the
// child.
struct Backend {
    std::string name, location;
    std::unique_ptr<rg::fleet::FleetStore> store;
    std::vector<std::vector<double>> inProcess, whole;  // per query, per round
};

// Takes a copy, so sorting leaves the stored order of rounds alone. The median is the element at
// size / 2: index 5 of 11 rounds, and with an even count the upper of the middle two, such as
// index 2 of 4.
std::string spread(std::vector<double> values) {
    if (values.empty()) return "-";
    std::sort(values.begin(), values.end());
    char text[80];
    std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", values[values.size() / 2], values.front(), values.back());
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    long reports = 10'000;
    int rounds = 11;
    bool postgres = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--reports" && i + 1 < argc) {
            // At least 2, because reports / 2 is the number of machines and report() takes a
            // remainder by it. Text that is not a number reads as 0 and also becomes 2.
            reports = std::max(2L, std::atol(argv[++i]));
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--no-postgres") {
            postgres = false;
        } else {
            std::fprintf(stderr, "usage: rg-fleet-find-bench [--reports N] [--rounds N] [--no-postgres]\n");
            return 2;
        }
    }
    // The tool is looked for in the folder that argv[0] names, beside this program.
    const std::string tool = (std::filesystem::path(argv[0]).parent_path() / "rigscan-fleet").string();
    // A writable array, since mkdtemp puts the final name in place of the X characters.
    char pattern[] = "/tmp/rg-fleet-find-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::string folder = pattern;

    std::vector<Backend> backends;
    backends.push_back({"SQLite", folder + "/fleet.sqlite", nullptr, {}, {}});
    std::unique_ptr<rgtest::PostgresServer> server;
    if (postgres) {
        // Durable, as a site runs it: find reads, but the server's settings are a real one's.
        rgtest::PostgresServer::Options options;
        options.durable = true;
        server = rgtest::PostgresServer::start(options);
        if (server)
            backends.push_back({"PostgreSQL", server->freshDatabase(), nullptr, {}, {}});
        else
            std::printf("PostgreSQL skipped: %s\n", rgtest::PostgresServer::why().c_str());
    }
    const std::vector<Query> all = queries();
    for (Backend& backend : backends) {
        try {
            backend.store = rg::fleet::FleetStore::open(backend.location);
        } catch (const rg::fleet::StoreError& error) {
            std::fprintf(stderr, "%s: %s\n", backend.name.c_str(), error.what());
            return 1;
        }
        // This time includes generating the reports and their XML, not just storing them.
        const auto start = Clock::now();
        if (!fill(*backend.store, reports)) return 1;
        std::printf("%s: %ld reports of %ld machines stored in %.1f s\n", backend.name.c_str(), reports, reports / 2,
                    milliseconds(Clock::now() - start) / 1000);
        backend.inProcess.resize(all.size());
        backend.whole.resize(all.size());
    }
    // Pairs: in each round every back end runs every query, the first one alternating.
    std::vector<std::size_t> matches(all.size(), 0);
    for (int round = 0; round < rounds; ++round)
        for (std::size_t k = 0; k < backends.size(); ++k) {
            // With two back ends, even rounds run 0 then 1 and odd rounds 1 then 0, so neither
            // always gets the caches as the other left them.
            Backend& backend = backends[(k + static_cast<std::size_t>(round)) % backends.size()];
            for (std::size_t q = 0; q < all.size(); ++q) {
                const auto start = Clock::now();
                // The result list is a temporary, so freeing it falls inside the timed span. The
                // count is overwritten each time, and the table shows that of the last find.
                matches[q] = backend.store->find(all[q].conditions).size();
                backend.inProcess[q].push_back(milliseconds(Clock::now() - start));
                const double whole = timeProcess(tool, backend.location, all[q].text);
                if (whole < 0) {
                    std::fprintf(stderr, "%s: rigscan-fleet find '%s' failed\n", backend.name.c_str(), all[q].text);
                    return 1;
                }
                backend.whole[q].push_back(whole);
            }
        }

    std::printf("\n`find` over %ld reports of %ld machines, ms: median (lowest-highest) of %d paired rounds\n\n",
                reports, reports / 2, rounds);
    std::printf("| Query | Machines found |");
    for (const Backend& backend : backends)
        std::printf(" %s in process | %s rigscan-fleet |", backend.name.c_str(), backend.name.c_str());
    std::printf("\n|---|---|");
    for (std::size_t k = 0; k < backends.size(); ++k) std::printf("---|---|");
    std::printf("\n");
    for (std::size_t q = 0; q < all.size(); ++q) {
        std::printf("| `%s` | %zu |", all[q].text, matches[q]);
        for (const Backend& backend : backends)
            std::printf(" %s | %s |", spread(backend.inProcess[q]).c_str(), spread(backend.whole[q]).c_str());
        std::printf("\n");
    }
    // Locals are destroyed in reverse order, which would end the server object before the
    // backends. Releasing the stores here closes them while the server and the SQLite file still
    // exist.
    for (Backend& backend : backends) backend.store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}

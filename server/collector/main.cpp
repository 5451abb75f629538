// rigscan-collector: receives the reports that machines upload (rigscan
// -upload URL) and keeps each one whole in the fleet's database.
#include "collector/Collector.h"

#include <RGSupport/PlistCodec.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

// A printf format with one %s, for the default database; a literal percent sign added here must be
// doubled.
constexpr const char* kUsage =
    "usage: rigscan-collector [--listen ADDR:PORT] [--database LOCATION] [--max-size BYTES]\n"
    "                         [--threads N] [--max-connections N]\n"
    "       rigscan-collector --help | --version\n"
    "  --listen ADDR:PORT       where to listen (default 127.0.0.1:8080; port 0 picks a free one;\n"
    "                           an IPv6 address in brackets: [::1]:8080)\n"
    "  --database LOCATION      an SQLite file or a postgresql:// URI (default: %s)\n"
    "  --max-size BYTES         the largest upload, and the largest document once decompressed\n"
    "                           (default 64M; K, M and G are powers of 1024)\n"
    "  --threads N              the threads that read requests and store reports (default: the\n"
    "                           number of processors, 4 to 32)\n"
    "  --max-connections N      connections served at once (default 1024)\n"
    "Reports are posted to http://ADDR:PORT/upload (or /) as rigscan -upload sends them.\n";

// Status 2 marks a wrong command line; a service that cannot start ends with 1.
int usageError(const std::string& why) {
    std::fprintf(stderr, "rigscan-collector: %s\n", why.c_str());
    std::fprintf(stderr, "Try 'rigscan-collector --help'.\n");
    return 2;
}

// Digits with an optional K, M or G (powers of 1024); nullopt when not that or zero.
std::optional<unsigned long long> byteCount(const std::string& text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::size_t digits = text.find_first_not_of("0123456789");
    // digits is where the suffix begins; at 0 there is no number, as in "K".
    if (digits == 0) return std::nullopt;
    if (digits == std::string::npos) digits = text.size();
    unsigned shift = 0;
    const std::string suffix = text.substr(digits);
    if (suffix == "K" || suffix == "k")
        shift = 10;
    else if (suffix == "M" || suffix == "m")
        shift = 20;
    else if (suffix == "G" || suffix == "g")
        shift = 30;
    else if (!suffix.empty())
        return std::nullopt;
    const unsigned long long value = std::stoull(text.substr(0, digits));
    // The bound keeps value << shift below 2^63, so no bits are lost. With M the shift is 20 and
    // the largest value is 2^43 - 1.
    if (value == 0 || value > (~0ull >> (shift + 1))) return std::nullopt;
    // "64M" becomes 64 << 20 = 67108864.
    return value << shift;
}

// A whole number from 1 to most. Six digits at most means that stoul cannot overflow; leading
// zeros are accepted within that length.
std::optional<unsigned> smallCount(const std::string& text, unsigned most) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long value = std::stoul(text);
    if (value == 0 || value > most) return std::nullopt;
    return static_cast<unsigned>(value);
}

// A connection is a descriptor: let the process have enough of them.
void raiseDescriptorLimit(unsigned connections) {
    rlimit limit{};
    // Best effort: when a call here fails, the service starts with the limit it has.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // 256 descriptors beyond the connections, for everything else the process opens: 1024
    // connections ask for 1280.
    const rlim_t wanted = static_cast<rlim_t>(connections) + 256;
    if (limit.rlim_cur >= wanted) return;
    // Only the soft limit changes, and no further than the hard one, which an ordinary process may
    // not raise.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

// What the start-up line says of the database: a file's path, but never
// a URI, which can carry a password.
std::string databaseDescription(const std::string& location) {
    if (location.find("://") != std::string::npos) return "a PostgreSQL database";
    return location;
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen = "127.0.0.1:8080";
    std::optional<std::string> database;
    rg::collector::CollectorOptions options;
    // hardware_concurrency() returns 0 when the number is unknown; the clamp turns that into 4.
    options.threads = std::clamp(std::thread::hardware_concurrency(), 4u, 32u);
    // Options are handled from left to right: help and version end the run where they stand, and a
    // repeated option overrides the earlier one.
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "-h" || option == "-help" || option == "--help") {
            std::string location;
            // Help has to work even where no default location can be found.
            try {
                location = rg::fleet::FleetStore::defaultLocation();
            } catch (const rg::fleet::StoreError&) {
                location = "none: there is no home folder";
            }
            std::printf(kUsage, location.c_str());
            return 0;
        }
        if (option == "-version" || option == "--version") {
            std::printf("rigscan-collector %s\n", RG_VERSION);
            return 0;
        }
        // Checked before the value is looked for, so that a misspelled last option is called
        // unknown rather than incomplete.
        if (option != "--listen" && option != "--database" && option != "--max-size" && option != "--threads" &&
            option != "--max-connections")
            return usageError("unknown option: " + option);
        if (i + 1 == argc) return usageError(option + " needs a value");
        // The next argument is taken as the value whatever it looks like, even with a leading
        // dash.
        const std::string value = argv[++i];
        if (option == "--listen") {
            listen = value;
        } else if (option == "--database") {
            // An empty value is refused here; an option not given leaves database unset, which
            // selects the default location.
            if (value.empty()) return usageError("--database needs a value");
            database = value;
        } else if (option == "--max-size") {
            std::optional<unsigned long long> bytes = byteCount(value);
            // The limit itself is allowed: "4G" is 4 << 30 = 2^32, while "4097M" is refused.
            if (!bytes || *bytes > (1ull << 32)) return usageError("--max-size takes a size from 1 byte to 4G");
            options.maxBytes = static_cast<std::size_t>(*bytes);
        } else if (option == "--threads") {
            std::optional<unsigned> count = smallCount(value, 256);
            if (!count) return usageError("--threads takes a number from 1 to 256");
            options.threads = *count;
        } else {
            std::optional<unsigned> count = smallCount(value, 65536);
            if (!count) return usageError("--max-connections takes a number from 1 to 65536");
            options.maxConnections = *count;
        }
    }
    std::string error;
    // Parsed after the loop, so the default address takes the same path as a given one and only
    // the last --listen counts.
    if (!rg::collector::parseListenAddress(listen, options, error)) return usageError(error);

    // The document reader's own limit follows the upload's: a binary
    // document cannot expand past it either.
    rg::setInputLimit(options.maxBytes);
    // Done before the collector starts and begins to take connections.
    raiseDescriptorLimit(options.maxConnections);
    // The signals that stop the service are taken by this thread alone:
    // blocked before any other thread starts, so that all inherit the mask.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    // Writing to a peer that has closed its connection then fails with an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);

    // Declared outside the try block because the start-up line below names the location.
    std::string location;
    std::unique_ptr<rg::fleet::FleetStore> store;
    try {
        // Finding the default location can throw StoreError just as opening can, so both are in
        // the block.
        location = database ? *database : rg::fleet::FleetStore::defaultLocation();
        store = rg::fleet::FleetStore::open(location);
    } catch (const rg::fleet::StoreError& failure) {
        std::fprintf(stderr, "rigscan-collector: cannot open the database: %s\n", failure.what());
        return 1;
    }
    // Declared after store, so it is destroyed first and does not outlive the database it refers
    // to.
    rg::collector::Collector collector(*store, options);
    if (!collector.start(error)) {
        std::fprintf(stderr, "rigscan-collector: %s: %s\n", listen.c_str(), error.c_str());
        return 1;
    }
    std::fprintf(stderr, "rigscan-collector: storing reports in %s\n", databaseDescription(location).c_str());
    // The address goes to standard output, apart from the messages on standard error, and is
    // flushed at once: with port 0 a script reading a pipe learns the chosen port here.
    std::printf("listening on %s\n", collector.listeningAddress().c_str());
    std::fflush(stdout);

    int received = 0;
    // sigwait() returns nonzero on error, and then the wait is repeated. A signal that came during
    // start-up is still pending because it was blocked, and is taken here at once.
    while (sigwait(&stopping, &received) != 0) {
    }
    // Stopped while the store is still open.
    collector.stop();
    std::fprintf(stderr, "rigscan-collector: stopped by %s\n", received == SIGINT ? "SIGINT" : "SIGTERM");
    return 0;
}

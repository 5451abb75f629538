// rg-collector-bench: report uploads stored per second by rigscan-collector
// on loopback, with SQLite and with PostgreSQL. This machine's report is
// saved once (rigscan -save); each run starts the built collector on a new,
// empty database and keeps CONCURRENCY uploads in flight, each thread on one
// keep-alive connection, until TOTAL have been answered; the serial numbers
// cycle through 1,000 machines. The two back ends run in pairs, in turns
// first, and the figures are the median, lowest and highest of the rounds.
//   rg-collector-bench [--rounds N] [--total N] [--concurrency N] [--compress] [--no-postgres]
#include "CollectorProcess.h"
#include "PostgresServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Runs two programs found beside its own binary: one writes a report file, the other is started
// afresh for each run and loaded over loopback by client threads. runLoad builds the requests with
// uploadRequest, its threads claim upload numbers from one atomic counter and pass them to
// exchange, and main turns the returned Load into a rate. The collector is stopped before its
// database is dropped or deleted. A refused or failed upload ends the program before the summary
// table, so the table covers only runs in which every upload was stored.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// In the body this text stands behind two more dashes, and the last one has two dashes after it as
// well. It must not occur in the profile, or the receiver would end that part early.
const std::string kBoundary = "------------------------rgcollectorbench7f3a9c";
// Also caps how many requests runLoad holds in memory, since each carries its own copy of the
// profile.
constexpr long kMachines = 1000;

// The body is finished first because Content-Length needs its exact size. The profile may hold
// zero bytes when compressed, so it is joined by length as a std::string and never as a C string.
std::string uploadRequest(int port, const std::string& serial, const std::string& profile) {
    std::string body = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"serial_number\"\r\n\r\n" +
                       serial + "\r\n--" + kBoundary +
                       "\r\nContent-Disposition: form-data; name=\"profile\"; filename=\"profile.rgx\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n";
    body += profile;
    body += "\r\n--" + kBoundary + "--\r\n";
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends one request and reads its answer (the head, then Content-Length
// bytes); the status, or nullopt when the connection failed.
std::optional<int> exchange(int fd, const std::string& request, std::string& buffer) {
    // send may take only part of a large request, so the loop goes on from the first byte not yet
    // taken. MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it
    // SIGPIPE would end the whole benchmark.
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return std::nullopt;
        sent += static_cast<std::size_t>(n);
    }
    buffer.clear();
    char chunk[16384];
    std::size_t headEnd = std::string::npos, want = 0;
    for (;;) {
        // The end of the head is searched for only until it is found; from then on want holds the
        // full length of the answer. With the blank line at offset 80 and a Content-Length of 12,
        // want is 80 + 4 + 12 = 96.
        if (headEnd == std::string::npos && (headEnd = buffer.find("\r\n\r\n")) != std::string::npos) {
            const std::size_t at = buffer.find("Content-Length: ");
            want = headEnd + 4;
            // The header name with its colon and space is 16 characters long, so the digits start
            // there. A match behind headEnd is body text and is not used; without the header the
            // answer ends with its head.
            if (at != std::string::npos && at < headEnd) want += std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
        }
        if (headEnd != std::string::npos && buffer.size() >= want) break;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero means that the peer closed before the answer was complete, which counts as a failed
        // connection just like an error.
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (!buffer.starts_with("HTTP/1.")) return std::nullopt;
    // In "HTTP/1.1 201 Created" the status starts at offset 9, and atoi stops at the space after
    // it.
    return std::atoi(buffer.c_str() + 9);
}

// Every claimed upload ends in exactly one of the three counts, so they add up to the total of the
// run.
struct Load {
    long stored = 0, refused = 0, failed = 0;
    double seconds = 0;
};

// Both total and concurrency must be above zero, as main ensures: with no request built, the
// modulo below would divide by zero.
Load runLoad(int port, const std::string& profile, long total, long concurrency) {
    // The requests are made before the clock starts: only the collector's work is timed.
    std::vector<std::string> requests;
    // With a total of 2000 this builds 1000 requests, and upload 1500 sends request 500 again. A
    // total of 300 builds only 300.
    for (long n = 0; n < std::min(total, kMachines); ++n)
        requests.push_back(uploadRequest(port, "bench-" + std::to_string(n), profile));
    std::atomic<long> next{0}, stored{0}, refused{0}, failed{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (long t = 0; t < concurrency; ++t)
        threads.emplace_back([&] {
            std::string buffer;
            // Lives outside the loop so that the connection is carried from one upload to the
            // next; -1 means there is none.
            int fd = -1;
            // fetch_add hands each number to one thread only. Each thread leaves on its first
            // number at or past total, so next ends above total.
            for (long n; (n = next.fetch_add(1)) < total;) {
                const std::string& request = requests[static_cast<std::size_t>(n) % requests.size()];
                std::optional<int> status;
                // A keep-alive connection that the server has closed is made again, once.
                for (int attempt = 0; attempt < 2 && !status; ++attempt) {
                    if (fd < 0) fd = rgtest::connectLoopback(port, 60);
                    // A connect that fails is not tried again for this upload; the next upload
                    // starts with a new attempt.
                    if (fd < 0) break;
                    status = exchange(fd, request, buffer);
                    if (!status) {
                        ::close(fd);
                        // Makes the second attempt connect anew instead of using the closed
                        // descriptor.
                        fd = -1;
                    }
                }
                if (!status)
                    ++failed;
                else if (*status == 201)
                    ++stored;
                else
                    ++refused;
            }
            if (fd >= 0) ::close(fd);
        });
    // The threads hold references to the requests and counters of this function, so all must have
    // ended before the counters are read and the function returns.
    for (std::thread& thread : threads) thread.join();
    Load load;
    load.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    load.stored = stored;
    load.refused = refused;
    load.failed = failed;
    return load;
}

// Takes the arguments by value because argv needs writable pointers into strings that outlive the
// spawn. posix_spawn does not search PATH, so the first argument must be a path. A child ended by
// a signal counts as failed.
bool runProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void dropDatabase(rgtest::PostgresServer& server, const std::string& uri) {
    const std::string name = uri.substr(uri.find("@/") + 2, uri.find('?') - uri.find("@/") - 2);
    // Connects to another database, since PostgreSQL refuses to drop the one the session is using.
    PGconn* connection = PQconnectdb(server.uri("postgres").c_str());
    if (PQstatus(connection) == CONNECTION_OK) PQclear(PQexec(connection, ("DROP DATABASE " + name).c_str()));
    // libpq wants PQfinish even after a failed connection, to free the object.
    PQfinish(connection);
}

// Sorts its own copy, so the caller's order stays. The values must not be empty. For 10, 40, 20,
// 30 the result is (20 + 30) / 2 = 25.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    long rounds = 5, total = 2000, concurrency = 32;
    bool compressed = false, postgres = true;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--compress") {
            compressed = true;
        } else if (option == "--no-postgres") {
            postgres = false;
        } else if ((option == "--rounds" || option == "--total" || option == "--concurrency") && i + 1 < argc) {
            // atol gives 0 for text that is not a number, so that is turned down together with
            // zero and negative values.
            const long value = std::atol(argv[++i]);
            if (value <= 0) return 2;
            (option == "--rounds" ? rounds : option == "--total" ? total : concurrency) = value;
        } else {
            std::fprintf(stderr,
                         "usage: rg-collector-bench [--rounds N] [--total N] [--concurrency N] [--compress] "
                         "[--no-postgres]\n");
            return 2;
        }
    }
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp writes the chosen name over the six X in place, so the path is copied only after the
    // call.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/rg-collector-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path work = pattern;
    // Removes the work directory on each later return from main. It uses the error_code overload
    // because an exception must not leave a destructor.
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } cleanup{work};

    const std::string saved = (work / "this-machine.rgx").string();
    if (!runProgram({(bin / "rigscan").string(), "-save", saved})) {
        std::fprintf(stderr, "rigscan -save failed\n");
        return 1;
    }
    std::ifstream in(saved, std::ios::binary);
    std::string profile((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t documentBytes = profile.size();
    if (compressed) profile = rgtest::zlibCompressed(profile);

    std::unique_ptr<rgtest::PostgresServer> server;
    if (postgres) {
        rgtest::PostgresServer::Options options;
        options.durable = true;
        server = rgtest::PostgresServer::start(options);
        // Not an error: the rounds go on with SQLite alone.
        if (!server) std::printf("PostgreSQL skipped: %s\n", rgtest::PostgresServer::why().c_str());
    }
    std::printf(
        "this machine's report: %zu bytes of XML, %zu sent per upload%s; %ld uploads per run, %ld in "
        "flight, %u processors\n",
        documentBytes, profile.size(), compressed ? " (zlib)" : "", total, concurrency,
        std::thread::hardware_concurrency());

    const std::string collector = (bin / "rigscan-collector").string();
    std::vector<double> sqlite, postgresql;
    for (long round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            // Even rounds run SQLite first, odd ones PostgreSQL: in round 0, turn 0 compares true
            // with false and picks SQLite. A steady drift of the machine's speed thus does not
            // favour one back end.
            const bool usePostgres = (turn == 0) == (round % 2 == 1);
            if (usePostgres && !server) continue;
            std::string database =
                usePostgres ? server->freshDatabase() : (work / ("round" + std::to_string(round) + ".sqlite")).string();
            if (database.empty()) {
                std::fprintf(stderr, "%s\n", rgtest::PostgresServer::why().c_str());
                return 1;
            }
            Load load;
            {
                // Port 0 lets the kernel pick a free port, which is read back through port().
                rgtest::CollectorProcess process(collector, {"--listen", "127.0.0.1:0", "--database", database},
                                                 "/dev/null");
                if (!process.port()) {
                    std::fprintf(stderr, "the collector did not start on %s\n", database.c_str());
                    return 1;
                }
                load = runLoad(process.port(), profile, total, concurrency);
                process.stop();
            }
            const double rate = static_cast<double>(load.stored) / load.seconds;
            std::printf("round %ld %-10s %8.1f stored/s (%ld stored, %ld refused, %ld failed, %.2f s)\n", round + 1,
                        usePostgres ? "PostgreSQL" : "SQLite", rate, load.stored, load.refused, load.failed,
                        load.seconds);
            std::fflush(stdout);
            (usePostgres ? postgresql : sqlite).push_back(rate);
            if (usePostgres) {
                dropDatabase(*server, database);
            } else {
                // SQLite may leave these files beside the database; removing one that does not
                // exist is no error.
                for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(database + suffix);
            }
            if (load.failed || load.refused) return 1;
        }
    }
    std::printf(
        "\n| Back end | Uploads stored per second (median) | lowest | highest | spread |\n|---|---|---|---|---|\n");
    for (const auto& [name, rates] : {std::pair{"SQLite", sqlite}, std::pair{"PostgreSQL", postgresql}}) {
        // Empty when PostgreSQL was skipped or switched off; median could not take it.
        if (rates.empty()) continue;
        const double mid = median(rates);
        const auto [low, high] = std::minmax_element(rates.begin(), rates.end());
        // The spread is the range relative to the median: 900, 1000 and 1100 give 20%.
        std::printf("| %s | %.0f | %.0f | %.0f | %.0f%% |\n", name, mid, *low, *high, 100 * (*high - *low) / mid);
    }
    return 0;
}

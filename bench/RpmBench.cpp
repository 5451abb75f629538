// rpm's SQLite database read in-process: a generated database of 2,000
// packages whose headers carry a 32 KiB stand-in for their file lists after
// the facts a report shows (as rpm lays a header out), read as the packages
// reporter does (each header's index and the start of its store), beside
// reading every blob whole and parsing it.
#include <RGSupport/InstalledPackages.h>
#include <RGSupport/PathContext.h>

#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Both benchmarks compare the number of packages they read with this count, so a header that fails
// to parse shows up as an error rather than as a faster run.
constexpr int kPackages = 2000;
constexpr std::uint32_t kFileListBytes = 32u << 10;

// Appends value as four bytes, highest first, whatever the machine's byte order: 1008 (0x3F0)
// becomes 00 00 03 F0.
void put(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// Returns the entry count, the store size, 16 bytes per index entry and then the store. With the
// seven entries made here the store starts at byte 8 + 7 * 16 = 120. Entry offsets count from the
// start of the store, so each is taken before its data is appended.
std::string header(int i) {
    std::string store;
    struct Entry {
        std::uint32_t tag, type, offset, count;
    };
    std::vector<Entry> entries;
    const auto string = [&](std::uint32_t tag, const std::string& text) {
        entries.push_back({tag, 6, static_cast<std::uint32_t>(store.size()), 1});
        store += text;
        store += '\0';
    };
    // Pads to a multiple of four before taking the offset. For i = 0 the three strings fill 10 + 6
    // + 7 = 23 bytes, so one zero is added and the first integer lands at 24, the second at 28.
    const auto int32 = [&](std::uint32_t tag, std::uint32_t value) {
        while (store.size() % 4) store += '\0';
        entries.push_back({tag, 4, static_cast<std::uint32_t>(store.size()), 1});
        put(store, value);
    };
    string(1000, "package-" + std::to_string(i));
    string(1001, std::to_string(i % 17) + ".2." + std::to_string(i % 5));
    string(1002, "1.fc40");
    int32(1008, 1700000000u + static_cast<std::uint32_t>(i));
    int32(1009, 100000u + static_cast<std::uint32_t>(i) * 7);
    string(1022, "x86_64");
    // Here the count is the length in bytes, not 1. The block goes last so that every other value
    // lies ahead of it in the store.
    entries.push_back({1030, 7, static_cast<std::uint32_t>(store.size()), kFileListBytes});
    store += std::string(kFileListBytes, 'f');
    std::string blob;
    put(blob, static_cast<std::uint32_t>(entries.size()));
    put(blob, static_cast<std::uint32_t>(store.size()));
    for (const Entry& e : entries) {
        put(blob, e.tag);
        put(blob, e.type);
        put(blob, e.offset);
        put(blob, e.count);
    }
    return blob + store;
}

struct Database {
    fs::path root, file;
    Database() : root(fs::temp_directory_path() / ("rg-rpm-bench-" + std::to_string(::getpid()))) {
        fs::create_directories(root / "var/lib/rpm");
        file = root / "var/lib/rpm/rpmdb.sqlite";
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        // The open transaction spans all the inserts up to COMMIT; otherwise SQLite would commit
        // each row separately.
        sqlite3_exec(db, "CREATE TABLE Packages (hnum INTEGER PRIMARY KEY AUTOINCREMENT, blob BLOB NOT NULL); BEGIN",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO Packages (blob) VALUES (?)", -1, &insert, nullptr);
        for (int i = 0; i < kPackages; ++i) {
            const std::string blob = header(i);
            // SQLITE_TRANSIENT has SQLite copy the bytes, since the binding outlasts blob, which
            // dies at the end of each pass.
            sqlite3_bind_blob(insert, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
            sqlite3_step(insert);
            // A stepped statement must be reset before it can be bound again.
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    ~Database() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// Built on the first call, shared by both benchmarks and removed at normal process exit.
Database& database() {
    static Database made;
    return made;
}

void readAsTheReporterDoes(benchmark::State& state) {
    // Calling database() here keeps generating the file out of the timed loop.
    const rg::PathContext machine(database().root.string());
    for (auto _ : state) {
        const std::vector<rg::InstalledPackage> packages = rg::readRpmDatabase(machine);
        if (packages.size() != kPackages) state.SkipWithError("not every package was read");
        benchmark::DoNotOptimize(packages.data());
    }
}

void readEveryBlobWhole(benchmark::State& state) {
    for (auto _ : state) {
        sqlite3* db = nullptr;
        // The immutable parameter makes SQLite skip locking and change checks; it is honoured only
        // because SQLITE_OPEN_URI is set.
        sqlite3_open_v2(("file:" + database().file.string() + "?immutable=1").c_str(), &db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
        sqlite3_stmt* rows = nullptr;
        sqlite3_prepare_v2(db, "SELECT blob FROM Packages", -1, &rows, nullptr);
        std::size_t read = 0;
        while (sqlite3_step(rows) == SQLITE_ROW) {
            const void* blob = sqlite3_column_blob(rows, 0);
            // The view borrows SQLite's memory, which is valid only until the next step, so the
            // header is parsed within this pass.
            const std::string_view bytes(static_cast<const char*>(blob), static_cast<std::size_t>(sqlite3_column_bytes(rows, 0)));
            read += rg::parseRpmHeader(bytes).has_value();
        }
        sqlite3_finalize(rows);
        sqlite3_close(db);
        if (read != kPackages) state.SkipWithError("not every package was read");
    }
}

}  // namespace

BENCHMARK(readAsTheReporterDoes)->Unit(benchmark::kMillisecond);
BENCHMARK(readEveryBlobWhole)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

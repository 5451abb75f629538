// rpm's package database in its SQLite form: a Packages table of header
// blobs. A header is an index of 16-byte entries (tag, type, offset, count,
// big-endian) and a data store they point into; the facts a report shows
// (name, epoch, version, release, architecture, size, install time) lie
// near the start of the store, ahead of the file lists, so only the index
// and the store up to the last of those facts are read of each blob.
// libsqlite3 is loaded only where such a database is found.
#include <RGSupport/InstalledPackages.h>
#include <RGSupport/Log.h>

#include "../LoadedLibrary.h"
#include "PackageOrder.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>

namespace rg {

namespace {

constexpr std::string_view kDatabases[] = {"/usr/lib/sysimage/rpm", "/var/lib/rpm"};
// rpm's own limits on a header; a database holds some thousand packages.
constexpr std::uint32_t kMaxIndexEntries = 0xffff;
constexpr std::uint32_t kMaxDataBytes = 256u << 20;
constexpr std::size_t kMaxPackages = 200000;
// Past a fact's offset, what is read for a string: a name or version is far shorter.
constexpr std::uint32_t kMaxStringBytes = 4096;
constexpr int kBusyMilliseconds = 2000;

enum Tag : std::uint32_t {
    kName = 1000, kVersion = 1001, kRelease = 1002, kEpoch = 1003, kInstallTime = 1008, kSize = 1009,
    kArch = 1022, kLongSize = 5009,
};
enum Type : std::uint32_t { kInt32 = 4, kInt64 = 5, kString = 6 };

std::uint32_t bigEndian32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return value;
}

struct Entry {
    std::uint32_t tag, type, offset, count;
};

bool isWanted(std::uint32_t tag) {
    return tag == kName || tag == kVersion || tag == kRelease || tag == kEpoch || tag == kInstallTime ||
           tag == kSize || tag == kArch || tag == kLongSize;
}

// The entries of the wanted tags, or nothing when the index does not fit in the header.
std::optional<std::vector<Entry>> wantedEntries(std::string_view header, std::uint32_t& dataLength) {
    if (header.size() < 8) return std::nullopt;
    const std::uint32_t count = bigEndian32(header.substr(0, 4));
    dataLength = bigEndian32(header.substr(4, 4));
    if (count == 0 || count > kMaxIndexEntries || dataLength > kMaxDataBytes || header.size() - 8 < count * 16ull)
        return std::nullopt;
    std::vector<Entry> entries;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string_view raw = header.substr(8 + i * 16ull, 16);
        const Entry entry{bigEndian32(raw.substr(0)), bigEndian32(raw.substr(4)), bigEndian32(raw.substr(8)),
                          bigEndian32(raw.substr(12))};
        if (isWanted(entry.tag) && entry.offset < dataLength) entries.push_back(entry);
    }
    return entries;
}

// How much of the data store the wanted facts need.
std::uint32_t neededData(const std::vector<Entry>& entries, std::uint32_t dataLength) {
    std::uint64_t end = 0;
    for (const Entry& entry : entries)
        end = std::max<std::uint64_t>(end, entry.offset + std::uint64_t{entry.type == kString ? kMaxStringBytes : 8});
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, dataLength));
}

// The functions of libsqlite3 that the reader calls.
struct Sqlite {
    decltype(&::sqlite3_open_v2) open = nullptr;
    decltype(&::sqlite3_close_v2) close = nullptr;
    decltype(&::sqlite3_busy_timeout) busyTimeout = nullptr;
    decltype(&::sqlite3_prepare_v2) prepare = nullptr;
    decltype(&::sqlite3_step) step = nullptr;
    decltype(&::sqlite3_column_int64) columnInt64 = nullptr;
    decltype(&::sqlite3_finalize) finalize = nullptr;
    decltype(&::sqlite3_blob_open) blobOpen = nullptr;
    decltype(&::sqlite3_blob_reopen) blobReopen = nullptr;
    decltype(&::sqlite3_blob_bytes) blobBytes = nullptr;
    decltype(&::sqlite3_blob_read) blobRead = nullptr;
    decltype(&::sqlite3_blob_close) blobClose = nullptr;
    decltype(&::sqlite3_errmsg) errorMessage = nullptr;

    static const Sqlite* load() {
        static const Sqlite* loaded = []() -> const Sqlite* {
            static Sqlite api;
            void* library = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
            const auto bind = [library](auto& function, const char* name) { return bindSymbol(library, function, name); };
            if (bind(api.open, "sqlite3_open_v2") && bind(api.close, "sqlite3_close_v2") &&
                bind(api.busyTimeout, "sqlite3_busy_timeout") && bind(api.prepare, "sqlite3_prepare_v2") &&
                bind(api.step, "sqlite3_step") && bind(api.columnInt64, "sqlite3_column_int64") &&
                bind(api.finalize, "sqlite3_finalize") && bind(api.blobOpen, "sqlite3_blob_open") &&
                bind(api.blobReopen, "sqlite3_blob_reopen") && bind(api.blobBytes, "sqlite3_blob_bytes") &&
                bind(api.blobRead, "sqlite3_blob_read") && bind(api.blobClose, "sqlite3_blob_close") &&
                bind(api.errorMessage, "sqlite3_errmsg"))
                return &api;
            logMessage("libsqlite3.so.0 cannot be loaded: the packages of the rpm database are not listed");
            return nullptr;
        }();
        return loaded;
    }
};

// A file name as a URI path: only the characters that end a path or start an escape are escaped.
std::string uriPath(std::string_view path) {
    std::string uri = "file:";
    for (const char c : path) {
        if (c == '?' || c == '#' || c == '%') {
            static constexpr char kDigits[] = "0123456789ABCDEF";
            uri += '%';
            uri += kDigits[static_cast<unsigned char>(c) >> 4];
            uri += kDigits[c & 0xf];
        } else {
            uri += c;
        }
    }
    return uri;
}

struct Database {
    const Sqlite& api;
    sqlite3* db = nullptr;
    ~Database() {
        if (db) api.close(db);
    }
};

// The header of one row: its index, then the part of its store the facts need.
std::optional<std::string> readHeader(const Sqlite& api, sqlite3_blob* blob) {
    const int size = api.blobBytes(blob);
    if (size < 8) return std::nullopt;
    std::string header(8, '\0');
    if (api.blobRead(blob, header.data(), 8, 0) != SQLITE_OK) return std::nullopt;
    const std::uint64_t indexEnd = 8 + std::uint64_t{bigEndian32(std::string_view(header).substr(0, 4))} * 16;
    if (indexEnd > static_cast<std::uint64_t>(size) || indexEnd > 8 + kMaxIndexEntries * 16ull) return std::nullopt;
    header.resize(indexEnd);
    if (api.blobRead(blob, header.data() + 8, static_cast<int>(indexEnd - 8), 8) != SQLITE_OK) return std::nullopt;
    std::uint32_t dataLength = 0;
    const std::optional<std::vector<Entry>> entries = wantedEntries(header, dataLength);
    if (!entries) return std::nullopt;
    const std::uint64_t end = std::min<std::uint64_t>(indexEnd + neededData(*entries, dataLength), static_cast<std::uint64_t>(size));
    header.resize(end);
    if (end > indexEnd &&
        api.blobRead(blob, header.data() + indexEnd, static_cast<int>(end - indexEnd), static_cast<int>(indexEnd)) != SQLITE_OK)
        return std::nullopt;
    return header;
}

void readSqliteDatabase(const Sqlite& api, const std::string& file, bool immutable, std::vector<InstalledPackage>& packages) {
    Database database{api};
    // Without a write-ahead log there is nothing to miss in immutable mode,
    // and then nothing (no lock, no shared-memory file) is written beside the
    // database. With one, a reader takes part in its locking.
    const std::string uri = uriPath(file) + (immutable ? "?immutable=1" : "?mode=ro");
    if (api.open(uri.c_str(), &database.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        logFormat("The rpm database %@ cannot be opened: %@", {file, database.db ? api.errorMessage(database.db) : "no memory"});
        return;
    }
    api.busyTimeout(database.db, kBusyMilliseconds);
    sqlite3_stmt* rows = nullptr;
    if (api.prepare(database.db, "SELECT hnum FROM Packages", -1, &rows, nullptr) != SQLITE_OK) {
        logFormat("The rpm database %@ cannot be read: %@", {file, api.errorMessage(database.db)});
        return;
    }
    sqlite3_blob* blob = nullptr;
    std::size_t unreadable = 0;
    int status = SQLITE_ROW;
    while (packages.size() < kMaxPackages && (status = api.step(rows)) == SQLITE_ROW) {
        const sqlite3_int64 row = api.columnInt64(rows, 0);
        const int opened = blob ? api.blobReopen(blob, row) : api.blobOpen(database.db, "main", "Packages", "blob", row, 0, &blob);
        std::optional<InstalledPackage> package;
        if (opened == SQLITE_OK)
            if (const std::optional<std::string> header = readHeader(api, blob)) package = parseRpmHeader(*header);
        if (package)
            packages.push_back(std::move(*package));
        else
            ++unreadable;
    }
    if (blob) api.blobClose(blob);
    if (status != SQLITE_ROW && status != SQLITE_DONE)
        logFormat("The rpm database %@ was read in part: %@", {file, api.errorMessage(database.db)});
    else if (packages.size() >= kMaxPackages)
        logMessage("The rpm database holds more packages than the reading limit; only its first packages are listed");
    api.finalize(rows);
    if (unreadable)
        logFormat("%@ headers of the rpm database %@ could not be read", {std::to_string(unreadable), file});
}

}  // namespace

std::optional<InstalledPackage> parseRpmHeader(std::string_view header) {
    std::uint32_t dataLength = 0;
    const std::optional<std::vector<Entry>> entries = wantedEntries(header, dataLength);
    if (!entries) return std::nullopt;
    const std::string_view data = header.substr(8 + bigEndian32(header.substr(0, 4)) * 16ull);
    const std::string_view store = data.substr(0, std::min<std::size_t>(data.size(), dataLength));
    InstalledPackage package;
    package.state = "installed";
    std::optional<std::uint32_t> epoch;
    std::optional<std::uint64_t> size, longSize;
    std::string_view version, release;
    for (const Entry& entry : *entries) {
        if (entry.count == 0) continue;
        if (entry.type == kString) {
            const std::string_view rest = store.substr(std::min<std::size_t>(entry.offset, store.size()));
            const std::size_t nul = rest.find('\0');
            if (nul == std::string_view::npos) continue;  // cut off, or no string
            const std::string_view text = rest.substr(0, nul);
            if (entry.tag == kName) package.name = std::string(text);
            if (entry.tag == kVersion) version = text;
            if (entry.tag == kRelease) release = text;
            if (entry.tag == kArch) package.architecture = std::string(text);
            continue;
        }
        const std::size_t width = entry.type == kInt32 ? 4 : entry.type == kInt64 ? 8 : 0;
        if (width == 0 || entry.offset % width != 0 || store.size() < width || entry.offset > store.size() - width) continue;
        std::uint64_t value = bigEndian32(store.substr(entry.offset, 4));
        if (width == 8) value = (value << 32) | bigEndian32(store.substr(entry.offset + 4, 4));
        if (entry.tag == kEpoch && width == 4) epoch = static_cast<std::uint32_t>(value);
        if (entry.tag == kInstallTime && width == 4) package.installedAt = static_cast<std::int64_t>(value);
        if (entry.tag == kSize && width == 4) size = value;
        if (entry.tag == kLongSize && width == 8 && value < (std::uint64_t{1} << 63)) longSize = value;
    }
    // A header without a name and version is no package; control characters make it no name either.
    if (package.name.empty() || version.empty() ||
        std::any_of(package.name.begin(), package.name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return std::nullopt;
    package.version = (epoch ? std::to_string(*epoch) + ":" : std::string()) + std::string(version);
    if (!release.empty()) package.version += "-" + std::string(release);
    package.sizeBytes = longSize ? longSize : size;
    return package;
}

std::vector<InstalledPackage> readRpmDatabase(const PathContext& machine) {
    std::vector<InstalledPackage> packages;
    for (const std::string_view directory : kDatabases) {
        const std::string base(directory);
        if (!machine.isDirectory(base)) continue;
        if (machine.exists(base + "/rpmdb.sqlite")) {
            const Sqlite* api = Sqlite::load();
            if (!api) break;
            readSqliteDatabase(*api, machine.resolve(base + "/rpmdb.sqlite"), !machine.exists(base + "/rpmdb.sqlite-wal"),
                               packages);
            break;
        }
        for (const char* other : {"/Packages", "/Packages.db"})
            if (machine.exists(base + other)) {
                logFormat("The rpm database %@ is in a form that is not read here (Berkeley DB or ndb); its packages are not listed",
                          {base + other});
                return packages;
            }
    }
    std::sort(packages.begin(), packages.end(), packageOrder);
    return packages;
}

}  // namespace rg

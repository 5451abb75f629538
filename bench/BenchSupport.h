// Small helpers shared by the benchmark programs: whole-file I/O, the clock,
// and the process's peak resident set.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace rg::bench {

inline constexpr double kMiB = 1024.0 * 1024.0;

// The size comes from seeking to the end, so a pipe or other unseekable input fails. An empty file
// succeeds with an empty string. When the file cannot be opened or measured, the caller's string
// keeps its old contents; after a short read it already has the new size.
inline bool readWholeFile(const std::string& path, std::string& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    long size = ok ? std::ftell(f) : -1;
    ok = size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        out.resize(static_cast<std::size_t>(size));
        ok = std::fread(out.data(), 1, out.size(), f) == out.size();
    }
    std::fclose(f);
    return ok;
}

inline bool writeWholeFile(const std::string& path, std::string_view bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The close comes first so that it runs even after a short write. It also flushes buffered
    // bytes, so a full disk may show only here.
    return std::fclose(f) == 0 && ok;
}

inline bool endsWith(std::string_view s, std::string_view suffix) {
    // The length test must come first, or the subtraction would wrap for a short string.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Kilobytes, as getrusage reports them on Linux.
inline long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace rg::bench

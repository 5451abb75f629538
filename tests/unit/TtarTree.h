// Captured trees for reporter tests: a ttar archive (the text format in
// which some sysfs corpora are kept: "Directory:", "Path:" with "Lines:" or
// "SymlinkTo:", "Mode:") unpacked into a folder, links included, and a copy
// of a read-only corpus folder that an unprivileged user can add to.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

namespace rgtest {

// Extracts the entries whose path `keep` accepts (all when empty); returns
// the number of entries written, or -1 when the archive cannot be read.
// Copies folders and regular files (not their modes), so the copy is writable.
inline void copyWritableTree(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    fs::create_directories(to);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(from)) {
        const fs::path target = to / fs::relative(entry.path(), from);
        if (entry.is_directory())
            fs::create_directories(target);
        else if (entry.is_regular_file())
            std::ofstream(target, std::ios::binary) << std::ifstream(entry.path(), std::ios::binary).rdbuf();
    }
}

inline int extractTtar(const std::string& archive, const std::string& destination,
                       const std::function<bool(std::string_view)>& keep = {}) {
    namespace fs = std::filesystem;
    std::ifstream in(archive, std::ios::binary);
    if (!in) return -1;
    auto target = [&destination](const std::string& path) { return fs::path(destination) / path; };
    auto wanted = [&keep](const std::string& path) { return !keep || keep(path); };
    auto decode = [](std::string line) {
        for (std::size_t at; (at = line.find("NULLBYTE")) != std::string::npos;) line.replace(at, 8, 1, '\0');
        return line;
    };
    int written = 0;
    std::string line, path;
    std::error_code ec;
    while (std::getline(in, line)) {
        if (line.rfind("Directory: ", 0) == 0) {
            path = line.substr(11);
            if (wanted(path)) fs::create_directories(target(path), ec);
        } else if (line.rfind("Path: ", 0) == 0) {
            path = line.substr(6);
        } else if (line.rfind("SymlinkTo: ", 0) == 0) {
            if (!wanted(path)) continue;
            fs::create_directories(target(path).parent_path(), ec);
            fs::create_symlink(line.substr(11), target(path), ec);
            if (!ec) ++written;
        } else if (line.rfind("Lines: ", 0) == 0) {
            const long count = std::stol(line.substr(7));
            std::string content;
            for (long i = 0; i < count && std::getline(in, line); ++i) {
                if (i == count - 1 && line.size() >= 3 && line.compare(line.size() - 3, 3, "EOF") == 0)
                    content += decode(line.substr(0, line.size() - 3));
                else
                    content += decode(line) + "\n";
            }
            if (!wanted(path)) continue;
            fs::create_directories(target(path).parent_path(), ec);
            std::ofstream out(target(path), std::ios::binary | std::ios::trunc);
            out << content;
            ++written;
        }
    }
    return written;
}

}  // namespace rgtest

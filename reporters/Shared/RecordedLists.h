// The lists that a captured tree records in place of a service that is no
// file (systemd's units, the print server's queues): one entry a line, its
// fields parted by tabs. Compiled into each package that replays one.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace rg::recorded {

// Each line's fields, at most `fields` of them (the last keeps any further
// tabs) and `maxLines` lines; a line with fewer fields gets empty ones.
inline std::vector<std::vector<std::string>> tabSeparatedLines(std::string_view text, std::size_t fields,
                                                               std::size_t maxLines) {
    std::vector<std::vector<std::string>> lines;
    while (!text.empty() && lines.size() < maxLines) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        std::vector<std::string> parts;
        while (parts.size() + 1 < fields) {
            const std::size_t tab = line.find('\t');
            if (tab == std::string_view::npos) break;
            parts.emplace_back(line.substr(0, tab));
            line.remove_prefix(tab + 1);
        }
        parts.emplace_back(line);
        parts.resize(fields);
        lines.push_back(std::move(parts));
    }
    return lines;
}

}  // namespace rg::recorded

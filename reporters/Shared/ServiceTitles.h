// Titles that name a network interface by its kind and a number ("Ethernet 1",
// "Wi-Fi 2", counted per kind in the kernel's index order) instead of its name,
// which may carry a person's or a company's name or the hardware address; and
// their localised texts, the kind through the package's table and the number
// as it is. Compiled into each package that needs them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace rg::titles {

// The kinds of service that the network reporter tells apart.
inline constexpr std::array<std::string_view, 16> kServiceKinds = {
    "Ethernet", "Wi-Fi", "Loopback", "Bridge", "Bond", "Team", "VLAN", "VPN",
    "Cellular", "Tunnel", "Virtual Ethernet", "Virtual", "PPP", "InfiniBand", "CAN", "Other",
};

inline std::string numbered(std::string_view kind, std::size_t number) {
    return std::string(kind) + " " + std::to_string(number);
}

// The kind of a numbered title ("Wi-Fi" of "Wi-Fi 2") with its number text,
// or nullopt for any other text.
inline std::optional<std::pair<std::string_view, std::string_view>> splitNumbered(std::string_view title) {
    const std::size_t space = title.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view kind = title.substr(0, space), number = title.substr(space + 1);
    if (number.empty() || number.size() > 9 || number.front() == '0' ||
        number.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    for (std::string_view known : kServiceKinds)
        if (kind == known) return std::pair{kind, number};
    return std::nullopt;
}

// The localised text of a numbered title with localize(kind) giving the
// kind's text; nullopt when key is no numbered title.
template <class Localize>
std::optional<std::string> localizedNumbered(std::string_view key, Localize&& localize) {
    const auto parts = splitNumbered(key);
    if (!parts) return std::nullopt;
    return std::string(localize(parts->first)) + " " + std::string(parts->second);
}

}  // namespace rg::titles

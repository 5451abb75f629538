// Loaded kernel modules. A line of /proc/modules reads
// "name size refcount users state address [(taint)]", the users "-" or a
// list that ends with a comma; older kernels leave out the later fields.
#include <RGSupport/KernelModules.h>

#include <charconv>

namespace rg {

namespace {

constexpr std::size_t kMaxModulesText = 4u << 20;

template <class Number>
std::optional<Number> parseNumber(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> result;
    while (!line.empty()) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
        result.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return result;
}

// A module name is what the kernel allows in one: no slash, no dots that lead outside /sys/module.
bool isModuleName(std::string_view name) {
    return !name.empty() && name.size() < 256 && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

}  // namespace

std::vector<KernelModule> parseProcModules(std::string_view text) {
    std::vector<KernelModule> modules;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::vector<std::string_view> fields = words(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        if (fields.empty() || !isModuleName(fields[0])) continue;
        KernelModule module;
        module.name = std::string(fields[0]);
        if (fields.size() > 1) module.sizeBytes = parseNumber<std::uint64_t>(fields[1]);
        if (fields.size() > 2) module.useCount = parseNumber<std::int64_t>(fields[2]);
        if (fields.size() > 3 && fields[3] != "-") {
            std::string_view users = fields[3];
            while (!users.empty()) {
                const std::size_t comma = std::min(users.find(','), users.size());
                if (comma > 0) module.users.emplace_back(users.substr(0, comma));
                users.remove_prefix(std::min(comma + 1, users.size()));
            }
        }
        if (fields.size() > 4) module.state = std::string(fields[4]);
        if (fields.size() > 6 && fields[6].size() > 2 && fields[6].front() == '(' && fields[6].back() == ')')
            module.taint = std::string(fields[6].substr(1, fields[6].size() - 2));
        modules.push_back(std::move(module));
    }
    return modules;
}

std::vector<KernelModule> readKernelModules(const PathContext& machine) {
    const std::optional<std::string> text = machine.readFile("/proc/modules", kMaxModulesText);
    if (!text) return {};
    std::vector<KernelModule> modules = parseProcModules(*text);
    for (KernelModule& module : modules)
        if (std::optional<std::string> version = machine.readAttribute("/sys/module/" + module.name + "/version");
            version && !version->empty())
            module.version = std::move(version);
    return modules;
}

}  // namespace rg

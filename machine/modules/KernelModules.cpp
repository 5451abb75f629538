// Loaded kernel modules. A line of /proc/modules reads
// "name size refcount users state address [(taint)]", the users "-" or a
// list that ends with a comma; older kernels leave out the later fields.
#include <RGSupport/KernelModules.h>
#include <RGSupport/Log.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace rg {

namespace {

constexpr std::size_t kMaxModulesText = 4u << 20;
// A release's modules.dep is about a MiB; the old signature format puts the
// signer in front of the key id (at most 255 bytes) and the signature, which
// a real key keeps to a few KiB.
constexpr std::size_t kMaxModulesDep = 16u << 20;
constexpr std::size_t kMaxSignatureTail = 64u << 10;
// The largest modules (graphics drivers) are some tens of MiB; the limits
// bound what a planted file can make the reporter read and decompress.
constexpr std::size_t kMaxCompressedModule = 64u << 20;
constexpr std::uint64_t kMaxDecompressedModule = 256u << 20;
// Each holds a compressed file and its window at a time.
constexpr std::size_t kMaxSignatureThreads = 4;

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

struct ModuleFile {
    std::string path;  // relative to the release's directory
    std::optional<ModuleCompression> compression;  // nothing for a suffix not known here
};

// The name the kernel gives a module file: its base name without ".ko" and
// compression suffixes, dashes as underscores. Nothing for a path that
// could lead outside the release's directory.
std::optional<std::string> moduleNameOfPath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find("..") != std::string_view::npos) return std::nullopt;
    std::string_view base = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    const std::size_t ko = base.rfind(".ko");
    if (ko == std::string_view::npos || ko == 0) return std::nullopt;
    std::string name(base.substr(0, ko));
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// Module name -> its file, from modules.dep lines "path: deps".
std::unordered_map<std::string, ModuleFile> moduleFiles(std::string_view dep) {
    std::unordered_map<std::string, ModuleFile> files;
    while (!dep.empty()) {
        const std::size_t end = std::min(dep.find('\n'), dep.size());
        const std::string_view line = dep.substr(0, end);
        dep.remove_prefix(std::min(end + 1, dep.size()));
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view path = line.substr(0, colon);
        if (std::optional<std::string> name = moduleNameOfPath(path))
            files.try_emplace(std::move(*name), ModuleFile{std::string(path), moduleCompression(path)});
    }
    return files;
}

// The last bytes of a module's content: of the file, or of what it decompresses to.
std::optional<std::string> moduleEnd(const PathContext& machine, const std::string& path, ModuleCompression compression) {
    if (compression == ModuleCompression::none) return machine.readFileEnd(path, kMaxSignatureTail);
    const std::optional<std::string> file = machine.readFile(path, kMaxCompressedModule + 1);
    if (!file) return std::nullopt;
    std::optional<std::string> end;
    if (file->size() <= kMaxCompressedModule)
        end = decompressedEnd(*file, compression, kMaxSignatureTail, kMaxDecompressedModule);
    if (!end) logFormat("The module file %@ could not be decompressed within %@ MiB; its signature is not read",
                        {path, std::to_string(kMaxDecompressedModule >> 20)});
    return end;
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

std::vector<KernelModule> readKernelModules(const PathContext& machine, bool withSignatures) {
    const std::optional<std::string> text = machine.readFile("/proc/modules", kMaxModulesText);
    if (!text) return {};
    std::vector<KernelModule> modules = parseProcModules(*text);
    for (KernelModule& module : modules)
        if (std::optional<std::string> version = machine.readAttribute("/sys/module/" + module.name + "/version");
            version && !version->empty())
            module.version = std::move(version);
    if (!withSignatures || modules.empty()) return modules;
    const std::optional<std::string> release = machine.readAttribute("/proc/sys/kernel/osrelease");
    if (!release || release->empty() || release->find('/') != std::string::npos || *release == "..") return modules;
    const std::string directory = "/lib/modules/" + *release + "/";
    const std::optional<std::string> dep = machine.readFile(directory + "modules.dep", kMaxModulesDep + 1);
    if (!dep || dep->size() > kMaxModulesDep) return modules;
    const auto files = moduleFiles(*dep);
    std::vector<std::pair<KernelModule*, const ModuleFile*>> work;
    bool anyCompressed = false;
    for (KernelModule& module : modules)
        if (const auto file = files.find(module.name); file != files.end() && file->second.compression) {
            work.emplace_back(&module, &file->second);
            anyCompressed = anyCompressed || *file->second.compression != ModuleCompression::none;
        }
    // Decompressing xz runs at about 100 MB/s, and a desktop loads some tens
    // of MB of modules: compressed files are shared among a few threads.
    std::atomic<std::size_t> next = 0;
    const auto readSignatures = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < work.size();) {
            auto& [module, file] = work[i];
            const std::optional<std::string> end = moduleEnd(machine, directory + file->path, *file->compression);
            if (!end) continue;
            ModuleSignature signature = parseModuleSignature(*end);
            module->isSigned = signature.isSigned;
            module->signer = std::move(signature.signer);
            module->signatureKey = std::move(signature.key);
            module->signatureHash = std::move(signature.hash);
        }
    };
    const std::size_t threads =
        anyCompressed ? std::min<std::size_t>({kMaxSignatureThreads, std::thread::hardware_concurrency(), work.size()}) : 1;
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(readSignatures);
        } catch (const std::system_error&) {
            break;  // no more threads: the rest is read on this one
        }
    }
    readSignatures();
    for (std::thread& helper : helpers) helper.join();
    return modules;
}

}  // namespace rg

// The hardware reporter: one overview item with the machine's model, vendor
// and serial number, its processors (model, speed, packages, cores, threads,
// caches), its memory, its firmware and embedded controller versions, its
// chassis, and whether it runs under a hypervisor or in a container.
//
// Sources: the SMBIOS tables (or /sys/class/dmi/id without them, or the device
// tree on boards without SMBIOS), /proc/cpuinfo, the CPU topology and caches in
// /sys/devices/system/cpu, /proc/meminfo, and a few marker files for
// virtualisation. Every read goes through the path
// context; a missing file leaves its fact out.
#include <RGSupport/PathContext.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/ReportText.h>
#include <RGSupport/Smbios.h>

#include "../Shared/SysfsFacts.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace smbios = rg::smbios;

using rg::sysfs::trim;

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// A firmware string worth showing: present and not one of the fill-ins.
using smbios::meaningful;

// The fields of the first processor block of /proc/cpuinfo, and the flags.
struct CpuInfo {
    std::optional<std::string> modelName;
    std::optional<double> mhz;
    std::set<std::string> flags;
    std::string flagsLine;  // as the kernel lists them
    std::optional<long> implementer, part;  // Arm: no model name, only these codes
    std::optional<std::string> vendorId, microcode, bogomips;
    std::optional<long> family, model, stepping;
};

// Microarchitectures by vendor, family and a range of models, for the
// processors of the last decade or so; others are left unnamed.
struct Microarchitecture {
    std::string_view vendor;
    long family, firstModel, lastModel;
    std::string_view name;
};
constexpr Microarchitecture kMicroarchitectures[] = {
    {"GenuineIntel", 6, 0x2a, 0x2a, "Sandy Bridge"},     {"GenuineIntel", 6, 0x2d, 0x2d, "Sandy Bridge-EP"},
    {"GenuineIntel", 6, 0x3a, 0x3a, "Ivy Bridge"},       {"GenuineIntel", 6, 0x3e, 0x3e, "Ivy Bridge-EP"},
    {"GenuineIntel", 6, 0x3c, 0x3c, "Haswell"},          {"GenuineIntel", 6, 0x45, 0x46, "Haswell"},
    {"GenuineIntel", 6, 0x3f, 0x3f, "Haswell-EP"},       {"GenuineIntel", 6, 0x3d, 0x3d, "Broadwell"},
    {"GenuineIntel", 6, 0x47, 0x47, "Broadwell"},        {"GenuineIntel", 6, 0x4f, 0x4f, "Broadwell-EP"},
    {"GenuineIntel", 6, 0x56, 0x56, "Broadwell-DE"},     {"GenuineIntel", 6, 0x4e, 0x4e, "Skylake"},
    {"GenuineIntel", 6, 0x5e, 0x5e, "Skylake"},          {"GenuineIntel", 6, 0x55, 0x55, "Skylake-SP"},
    {"GenuineIntel", 6, 0x8e, 0x8e, "Kaby Lake"},        {"GenuineIntel", 6, 0x9e, 0x9e, "Coffee Lake"},
    {"GenuineIntel", 6, 0xa5, 0xa6, "Comet Lake"},       {"GenuineIntel", 6, 0x66, 0x66, "Cannon Lake"},
    {"GenuineIntel", 6, 0x7d, 0x7e, "Ice Lake"},         {"GenuineIntel", 6, 0x6a, 0x6c, "Ice Lake-SP"},
    {"GenuineIntel", 6, 0x8c, 0x8d, "Tiger Lake"},       {"GenuineIntel", 6, 0xa7, 0xa7, "Rocket Lake"},
    {"GenuineIntel", 6, 0x97, 0x9a, "Alder Lake"},       {"GenuineIntel", 6, 0xbe, 0xbe, "Alder Lake-N"},
    {"GenuineIntel", 6, 0xb7, 0xb7, "Raptor Lake"},      {"GenuineIntel", 6, 0xba, 0xba, "Raptor Lake"},
    {"GenuineIntel", 6, 0xbf, 0xbf, "Raptor Lake"},      {"GenuineIntel", 6, 0xaa, 0xac, "Meteor Lake"},
    {"GenuineIntel", 6, 0xbd, 0xbd, "Lunar Lake"},       {"GenuineIntel", 6, 0xc5, 0xc6, "Arrow Lake"},
    {"GenuineIntel", 6, 0x8f, 0x8f, "Sapphire Rapids"},  {"GenuineIntel", 6, 0xcf, 0xcf, "Emerald Rapids"},
    {"GenuineIntel", 6, 0xad, 0xad, "Granite Rapids"},   {"GenuineIntel", 6, 0xaf, 0xaf, "Sierra Forest"},
    {"GenuineIntel", 6, 0x5c, 0x5c, "Goldmont"},         {"GenuineIntel", 6, 0x7a, 0x7a, "Goldmont Plus"},
    {"GenuineIntel", 6, 0x86, 0x86, "Tremont"},          {"GenuineIntel", 6, 0x9c, 0x9c, "Tremont"},
    {"AuthenticAMD", 0x15, 0x00, 0x0f, "Bulldozer"},     {"AuthenticAMD", 0x15, 0x10, 0x1f, "Piledriver"},
    {"AuthenticAMD", 0x15, 0x30, 0x3f, "Steamroller"},   {"AuthenticAMD", 0x15, 0x60, 0x7f, "Excavator"},
    {"AuthenticAMD", 0x16, 0x00, 0x0f, "Jaguar"},        {"AuthenticAMD", 0x16, 0x30, 0x3f, "Puma"},
    {"AuthenticAMD", 0x17, 0x00, 0x2f, "Zen"},           {"AuthenticAMD", 0x17, 0x30, 0xff, "Zen 2"},
    {"AuthenticAMD", 0x19, 0x00, 0x0f, "Zen 3"},         {"AuthenticAMD", 0x19, 0x10, 0x1f, "Zen 4"},
    {"AuthenticAMD", 0x19, 0x20, 0x5f, "Zen 3"},         {"AuthenticAMD", 0x19, 0x60, 0xaf, "Zen 4"},
    {"AuthenticAMD", 0x1a, 0x00, 0xff, "Zen 5"},         {"HygonGenuine", 0x18, 0x00, 0xff, "Dhyana"},
};

std::optional<std::string> microarchitecture(const CpuInfo& cpu) {
    if (!cpu.vendorId || !cpu.family || !cpu.model) return std::nullopt;
    for (const Microarchitecture& entry : kMicroarchitectures)
        if (entry.vendor == *cpu.vendorId && entry.family == *cpu.family && *cpu.model >= entry.firstModel &&
            *cpu.model <= entry.lastModel)
            return std::string(entry.name);
    return std::nullopt;
}

// Arm's own cores by part number, named as lscpu names them.
constexpr std::array<std::pair<long, std::string_view>, 26> kArmParts = {{
    {0xc07, "Cortex-A7"},      {0xc09, "Cortex-A9"},    {0xc0f, "Cortex-A15"},   {0xd01, "Cortex-A32"},
    {0xd03, "Cortex-A53"},     {0xd04, "Cortex-A35"},   {0xd05, "Cortex-A55"},   {0xd07, "Cortex-A57"},
    {0xd08, "Cortex-A72"},     {0xd09, "Cortex-A73"},   {0xd0a, "Cortex-A75"},   {0xd0b, "Cortex-A76"},
    {0xd0c, "Neoverse-N1"},    {0xd0d, "Cortex-A77"},   {0xd40, "Neoverse-V1"},  {0xd41, "Cortex-A78"},
    {0xd44, "Cortex-X1"},      {0xd46, "Cortex-A510"},  {0xd47, "Cortex-A710"},  {0xd48, "Cortex-X2"},
    {0xd49, "Neoverse-N2"},    {0xd4f, "Neoverse-V2"},  {0xd80, "Cortex-A520"},  {0xd81, "Cortex-A720"},
    {0xd82, "Cortex-X4"},      {0xd83, "Neoverse-V3AE"},
}};

std::optional<std::string> armCoreName(const CpuInfo& cpu) {
    if (cpu.implementer != 0x41 || !cpu.part) return std::nullopt;
    for (const auto& [part, name] : kArmParts)
        if (part == *cpu.part) return std::string(name);
    return std::nullopt;
}

CpuInfo parseCpuInfo(std::string_view text) {
    CpuInfo info;
    std::istringstream lines{std::string(text)};
    std::string line;
    bool seen = false;
    while (std::getline(lines, line)) {
        if (trim(line).empty()) {
            if (seen) break;  // later blocks repeat the first
            continue;
        }
        seen = true;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trim(std::string_view(line).substr(0, colon));
        const std::string value = trim(std::string_view(line).substr(colon + 1));
        // "model name" on x86; other architectures name the processor otherwise.
        if ((key == "model name" || key == "cpu model" || key == "Processor") && !value.empty() && !info.modelName) {
            info.modelName = value;
        } else if (key == "cpu MHz" && !info.mhz) {
            char* end = nullptr;
            const double mhz = std::strtod(value.c_str(), &end);
            if (end != value.c_str() && std::isfinite(mhz) && mhz > 0 && mhz < 1e6) info.mhz = mhz;
        } else if ((key == "CPU implementer" || key == "CPU part") && !value.empty()) {
            char* end = nullptr;
            const long code = std::strtol(value.c_str(), &end, 0);
            if (end != value.c_str()) (key == "CPU part" ? info.part : info.implementer) = code;
        } else if (key == "vendor_id" && !info.vendorId) {
            info.vendorId = value;
        } else if ((key == "cpu family" || key == "model" || key == "stepping") && !value.empty()) {
            char* end = nullptr;
            const long code = std::strtol(value.c_str(), &end, 10);
            if (end != value.c_str() && *end == '\0' && code >= 0)
                (key == "cpu family" ? info.family : key == "model" ? info.model : info.stepping) = code;
        } else if (key == "microcode" && !value.empty() && !info.microcode) {
            info.microcode = value;
        } else if ((key == "bogomips" || key == "BogoMIPS") && !value.empty() && !info.bogomips) {
            info.bogomips = value;
        } else if ((key == "flags" || key == "Features") && info.flags.empty()) {
            info.flagsLine = value;
            std::istringstream words(value);
            std::string word;
            while (words >> word) info.flags.insert(word);
        }
    }
    return info;
}

// "2.6 GHz", "800 MHz".
std::string speedText(double mhz) {
    char text[32];
    if (mhz >= 1000) {
        std::snprintf(text, sizeof text, "%.2f", mhz / 1000.0);
        std::string ghz = text;
        while (ghz.back() == '0') ghz.pop_back();
        if (ghz.back() == '.') ghz.pop_back();
        return ghz + " GHz";
    }
    std::snprintf(text, sizeof text, "%.0f MHz", mhz);
    return text;
}

std::optional<long long> number(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    const long long value = std::strtoll(text->c_str(), &end, 10);
    if (end == text->c_str()) return std::nullopt;
    return value;
}

// "32 KB" and "1 MB" from sysfs cache sizes ("32K", "1024K"), binary units.
std::optional<std::string> cacheSizeText(const std::optional<std::string>& size) {
    if (!size || size->empty()) return std::nullopt;
    const std::optional<long long> value = number(size);
    if (!value || *value <= 0) return std::nullopt;
    unsigned long long bytes = static_cast<unsigned long long>(*value);
    switch (size->back()) {
    case 'K': bytes <<= 10; break;
    case 'M': bytes <<= 20; break;
    case 'G': bytes <<= 30; break;
    default: break;
    }
    return smbios::memorySizeText(bytes);
}

// Hypervisors named in the firmware's vendor and product strings.
struct VendorHint {
    std::string_view marker;
    std::string_view name;
};
constexpr std::array<VendorHint, 15> kVendorHints = {{
    {"VMware", "VMware"},
    {"VMW", "VMware"},
    {"innotek GmbH", "VirtualBox"},
    {"VirtualBox", "VirtualBox"},
    {"Parallels", "Parallels"},
    {"BHYVE", "bhyve"},
    {"Bochs", "Bochs"},
    {"Xen", "Xen"},
    {"Amazon EC2", "Amazon EC2"},
    {"Google Compute Engine", "Google Compute Engine"},
    {"Hyper-V", "Microsoft Hyper-V"},
    {"OpenStack", "KVM"},
    {"KubeVirt", "KVM"},
    {"KVM", "KVM"},
    {"QEMU", "QEMU"},
}};

// Container engines as /run/systemd/container names them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kContainerNames = {{
    {"docker", "Docker"},
    {"podman", "Podman"},
    {"lxc", "LXC"},
    {"lxc-libvirt", "LXC (libvirt)"},
    {"systemd-nspawn", "systemd-nspawn"},
    {"oci", "OCI"},
    {"wsl", "WSL"},
    {"proot", "proot"},
}};

class HardwareReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        const rg::PathContext& machine = rg::PathContext::system();
        const smbios::Facts& dmi = smbios::systemFacts();
        rg::PlistValue item = rg::PlistValue::dictionary();
        item.set(rg::keys::kName, rg::PlistValue::string("hardware_overview"));
        auto put = [&item](std::string_view key, const std::optional<std::string>& value) {
            if (value && !value->empty()) item.set(key, rg::PlistValue::string(*value));
        };
        // The machine's own texts: stored as written, and shown so ("_isLiteral" in the properties file).
        const auto& putLiteral = put;
        auto putCount = [&item](std::string_view key, std::size_t count) {
            if (count > 0) item.set(key, rg::PlistValue::integer(static_cast<std::int64_t>(count)));
        };

        // The machine.
        const smbios::System system = dmi.system.value_or(smbios::System{});
        const smbios::Board board = dmi.board.value_or(smbios::Board{});
        const std::optional<std::string> vendor = meaningful(system.manufacturer);
        std::optional<std::string> product = meaningful(system.productName);
        const std::optional<std::string> productVersion = meaningful(system.version);
        std::optional<std::string> modelName = product;
        // Some vendors keep the model's name in the version and a type code in the product.
        if (vendor && productVersion && (*vendor == "LENOVO" || *vendor == "Lenovo")) modelName = productVersion;
        if (!modelName) modelName = meaningful(board.productName);
        if (!product) product = meaningful(board.productName);
        // Boards without SMBIOS (most Arm boards) name themselves in the device tree.
        std::optional<std::string> treeSerial;
        if (!modelName && !product) {
            modelName = deviceTreeString(machine, "/proc/device-tree/model");
            product = modelName;
            treeSerial = deviceTreeString(machine, "/proc/device-tree/serial-number");
        }
        putLiteral("machine_name", modelName);
        putLiteral("machine_model", product);
        put("manufacturer", vendor);
        if (productVersion != modelName) putLiteral("machine_version", productVersion);
        put("machine_family", meaningful(system.family));
        putLiteral("machine_sku", meaningful(system.sku));
        std::optional<std::string> serial = meaningful(system.serialNumber);
        if (!serial) serial = meaningful(board.serialNumber);
        if (!serial) serial = meaningful(treeSerial);
        putLiteral("serial_number", serial);
        putLiteral("platform_uuid", system.uuid);
        // Without the tables, the identity files that hold these are root's alone.
        const bool tablesDenied = smbios::tablesDenied(machine);
        if (!serial && (tablesDenied || machine.isDenied("/sys/class/dmi/id/product_serial")))
            noteNeedsRoot(dictionary, "serial number");
        if (!system.uuid && (tablesDenied || machine.isDenied("/sys/class/dmi/id/product_uuid")))
            noteNeedsRoot(dictionary, "hardware UUID");

        // Processors.
        // The first block is all we use; the kernel writes the rest only when asked.
        std::optional<std::string> cpuinfoText = machine.readFile("/proc/cpuinfo", 4096);
        const CpuInfo cpu = cpuinfoText ? parseCpuInfo(*cpuinfoText) : CpuInfo{};
        std::optional<std::string> cpuType = cpu.modelName;
        const smbios::Processor* firmwareCpu = nullptr;
        for (const smbios::Processor& p : dmi.processors)
            if (p.populated) {
                firmwareCpu = &p;
                break;
            }
        if (!cpuType && firmwareCpu) cpuType = meaningful(firmwareCpu->version);
        if (!cpuType) cpuType = armCoreName(cpu);
        put("cpu_type", cpuType);
        put("current_processor_speed", processorSpeed(machine, cpu, firmwareCpu));
        // The processor's own codes as the kernel gives them ("_isLiteral" in the properties file).
        put("cpu_microarchitecture", microarchitecture(cpu));
        putLiteral("cpu_vendor_id", cpu.vendorId);
        if (cpu.family) item.set("cpu_family", rg::PlistValue::integer(*cpu.family));
        if (cpu.model) item.set("cpu_model", rg::PlistValue::integer(*cpu.model));
        if (cpu.stepping) item.set("cpu_stepping", rg::PlistValue::integer(*cpu.stepping));
        putLiteral("cpu_microcode", cpu.microcode);
        putLiteral("cpu_bogomips", cpu.bogomips);
        putLiteral("cpu_flags", cpu.flagsLine);

        const Topology topology = readTopology(machine);
        std::size_t packages = topology.packages;
        if (packages == 0) {
            for (const smbios::Processor& p : dmi.processors) packages += p.populated ? 1 : 0;
        }
        putCount("number_processors", packages);
        putCount("number_cores", topology.cores);
        putCount("number_threads", topology.threads);
        readSpeeds(machine, topology.online, item);
        readCaches(machine, item);

        // Memory: what is installed, as the modules that the firmware lists add up (unknown without the
        // tables), and what the kernel can use of it, a byte count that is shown as the size text.
        if (const std::optional<std::uint64_t> installed = smbios::installedMemoryBytes(dmi))
            put("physical_memory", smbios::memorySizeText(*installed));
        if (std::optional<std::string> meminfo = machine.readFile("/proc/meminfo"))
            if (const std::optional<std::uint64_t> usable = rg::sysfs::memTotalBytes(*meminfo)) {
                item.set("usable_memory", rg::PlistValue::unsignedInteger(*usable));
                // In use as free counts it: all that is not available to a new program.
                if (const std::optional<std::uint64_t> available = rg::sysfs::meminfoBytes(*meminfo, "MemAvailable");
                    available && *available <= *usable) {
                    item.set("memory_available", rg::PlistValue::unsignedInteger(*available));
                    item.set("memory_used", rg::PlistValue::unsignedInteger(*usable - *available));
                }
            }
        readSwaps(machine, item);
        // Processes: the numbered folders of /proc.
        std::size_t processes = 0;
        for (const std::string& name : machine.listDirectory("/proc"))
            processes += !name.empty() && name.find_first_not_of("0123456789") == std::string::npos ? 1 : 0;
        putCount("process_count", processes);

        // Firmware.
        if (dmi.bios) {
            putLiteral("boot_rom_version", meaningful(dmi.bios->version));
            putLiteral("boot_rom_release_date", meaningful(dmi.bios->releaseDate));
            put("firmware_vendor", meaningful(dmi.bios->vendor));
            putLiteral("SMC_version_system", dmi.bios->firmwareRevision);
        }
        put("board_manufacturer", meaningful(board.manufacturer));
        putLiteral("board_name", meaningful(board.productName));
        putLiteral("board_version", meaningful(board.version));
        putLiteral("board_serial_number", meaningful(board.serialNumber));
        if (dmi.chassis && dmi.chassis->typeName && *dmi.chassis->typeName != "Unknown")
            put("chassis_type", dmi.chassis->typeName);

        put("hypervisor", hypervisor(machine, cpu, dmi));
        put("container", container(machine));

        dictionary.get(rg::keys::kItems).append(item);
        return dictionary;
    }

private:
    // A device-tree property: NUL-terminated text.
    static std::optional<std::string> deviceTreeString(const rg::PathContext& machine, std::string_view path) {
        std::optional<std::string> value = machine.readFile(path, 4096);
        if (!value) return std::nullopt;
        value->resize(std::strlen(value->c_str()));
        std::string text = trim(*value);
        if (text.empty()) return std::nullopt;
        return text;
    }

    struct Topology {
        std::size_t packages = 0, cores = 0, threads = 0;
        std::vector<int> online;  // the processors counted
    };

    // Packages, cores and threads of the online processors. Each core's and
    // each package's processor list is read once, from its first processor,
    // so a machine costs one file per core rather than several per thread;
    // a kernel without the lists gives the numbered identifiers instead.
    static Topology readTopology(const rg::PathContext& machine) {
        Topology topology;
        std::vector<int> online = cpuList(machine.readAttribute("/sys/devices/system/cpu/online").value_or(""));
        // Without simultaneous multithreading each processor is a core of its own.
        const bool singleThreaded =
            !online.empty() && machine.readAttribute("/sys/devices/system/cpu/smt/active") == "0";
        if (online.empty()) {
            for (const std::string& name : machine.listDirectory("/sys/devices/system/cpu")) {
                if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
                    name.find_first_not_of("0123456789", 3) != std::string::npos)
                    continue;
                online.push_back(std::atoi(name.c_str() + 3));
            }
        }
        std::set<int> inCore, inPackage;
        std::set<long long> packageIds;
        std::set<std::pair<long long, long long>> coreIds;
        for (int cpu : online) {
            const std::string folder = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
            if (singleThreaded) {
                inCore.insert(cpu);
                ++topology.cores;
            } else if (inCore.count(cpu) == 0) {
                std::vector<int> threads = cpuList(machine.readAttribute(folder + "core_cpus_list").value_or(""));
                if (threads.empty())
                    threads = cpuList(machine.readAttribute(folder + "thread_siblings_list").value_or(""));
                if (!threads.empty()) {
                    inCore.insert(threads.begin(), threads.end());
                    inCore.insert(cpu);
                    ++topology.cores;
                } else {
                    const std::optional<long long> package =
                        number(machine.readAttribute(folder + "physical_package_id"));
                    if (!package) continue;  // no topology: offline, or not a processor
                    const std::optional<long long> core = number(machine.readAttribute(folder + "core_id"));
                    packageIds.insert(*package);
                    coreIds.insert({*package, core.value_or(cpu)});
                    inPackage.insert(cpu);
                    ++topology.threads;
                    continue;
                }
            }
            ++topology.threads;
            if (inPackage.count(cpu) == 0) {
                std::vector<int> siblings = cpuList(machine.readAttribute(folder + "package_cpus_list").value_or(""));
                if (siblings.empty())
                    siblings = cpuList(machine.readAttribute(folder + "core_siblings_list").value_or(""));
                if (siblings.empty()) continue;
                inPackage.insert(siblings.begin(), siblings.end());
                inPackage.insert(cpu);
                ++topology.packages;
            }
        }
        topology.packages += packageIds.size();
        topology.cores += coreIds.size();
        topology.online = std::move(online);
        return topology;
    }

    // "0-3,8,10-11" as the kernel writes processor lists.
    static constexpr std::size_t kMaxCpus = 65536;
    static std::vector<int> cpuList(std::string_view text) {
        std::vector<int> cpus;
        std::istringstream ranges{std::string(text)};
        std::string range;
        while (std::getline(ranges, range, ',')) {
            char* end = nullptr;
            const long first = std::strtol(range.c_str(), &end, 10);
            if (end == range.c_str() || first < 0) continue;
            long last = first;
            if (*end == '-') {
                char* stop = nullptr;
                last = std::strtol(end + 1, &stop, 10);
                if (stop == end + 1 || last < first) continue;
            }
            // A hostile list must not make us count to the moon.
            for (long cpu = first; cpu <= last && cpus.size() < kMaxCpus; ++cpu) cpus.push_back(static_cast<int>(cpu));
            if (cpus.size() >= kMaxCpus) break;
        }
        return cpus;
    }

    // Each processor's current speed (full level) and the range the first one may run in, from
    // cpufreq; a machine without frequency scaling (most virtual ones) has neither.
    static void readSpeeds(const rg::PathContext& machine, const std::vector<int>& online, rg::PlistValue& item) {
        const std::string cpufreq = "/sys/devices/system/cpu/cpu0/cpufreq/";
        const std::optional<long long> low = number(machine.readAttribute(cpufreq + "cpuinfo_min_freq"));
        const std::optional<long long> high = number(machine.readAttribute(cpufreq + "cpuinfo_max_freq"));
        if (low && high && *low > 0 && *high >= *low)
            item.set("cpu_speed_range", rg::PlistValue::string(speedText(static_cast<double>(*low) / 1000.0) + " - " +
                                                               speedText(static_cast<double>(*high) / 1000.0)));
        rg::PlistValue speeds = rg::PlistValue::array();
        for (int cpu : online) {
            const std::optional<long long> khz = number(machine.readAttribute(
                "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/scaling_cur_freq"));
            if (khz && *khz > 0)
                speeds.append(rg::PlistValue::string(std::to_string(cpu) + ": " + speedText(static_cast<double>(*khz) / 1000.0)));
        }
        if (speeds.size() > 0) item.set("cpu_core_speeds", speeds);
    }

    // The swap areas of /proc/swaps ("Filename Type Size Used Priority", sizes in KiB): their
    // names, and their size and use together.
    static void readSwaps(const rg::PathContext& machine, rg::PlistValue& item) {
        const std::optional<std::string> swaps = machine.readFile("/proc/swaps", 1u << 20);
        if (!swaps) return;
        std::istringstream lines(*swaps);
        std::string line;
        std::getline(lines, line);  // the header
        std::uint64_t total = 0, used = 0;
        rg::PlistValue devices = rg::PlistValue::array();
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string name, type;
            std::uint64_t size = 0, inUse = 0;
            if (!(fields >> name >> type >> size >> inUse) || size > (std::uint64_t{1} << 50)) continue;
            // The kernel writes spaces in a file's name as "\040".
            for (std::size_t at; (at = name.find("\\040")) != std::string::npos;) name.replace(at, 4, " ");
            devices.append(rg::PlistValue::string(name));
            total += size * 1024;
            used += std::min(inUse, size) * 1024;
        }
        if (devices.size() == 0) return;
        item.set("swap_devices", devices);
        item.set("swap_total", rg::PlistValue::unsignedInteger(total));
        item.set("swap_used", rg::PlistValue::unsignedInteger(used));
    }

    // The caches of the first processor, one instance each.
    static void readCaches(const rg::PathContext& machine, rg::PlistValue& item) {
        const std::string base = "/sys/devices/system/cpu/cpu0/cache/";
        for (const std::string& index : machine.listDirectory(base)) {
            if (index.rfind("index", 0) != 0) continue;
            const std::string folder = base + index + "/";
            const std::optional<std::string> level = machine.readAttribute(folder + "level");
            const std::optional<std::string> type = machine.readAttribute(folder + "type");
            const std::optional<std::string> size = cacheSizeText(machine.readAttribute(folder + "size"));
            if (!level || !type || !size) continue;
            std::string key;
            if (*level == "1" && *type == "Data")
                key = "l1_data_cache";
            else if (*level == "1" && *type == "Instruction")
                key = "l1_instruction_cache";
            else if (*level == "2" || *level == "3" || *level == "4")
                key = "l" + *level + "_cache";
            else
                continue;
            item.set(key, rg::PlistValue::string(*size));
        }
    }

    // The nominal speed where the kernel knows it, else the speed the
    // processor runs at, else what the firmware says.
    static std::optional<std::string> processorSpeed(const rg::PathContext& machine, const CpuInfo& cpu,
                                                     const smbios::Processor* firmwareCpu) {
        const std::string cpufreq = "/sys/devices/system/cpu/cpu0/cpufreq/";
        if (const std::optional<long long> khz = number(machine.readAttribute(cpufreq + "base_frequency"));
            khz && *khz > 0)
            return speedText(static_cast<double>(*khz) / 1000.0);
        if (cpu.mhz) return speedText(*cpu.mhz);
        if (firmwareCpu && firmwareCpu->currentSpeedMHz) return speedText(*firmwareCpu->currentSpeedMHz);
        if (const std::optional<long long> khz = number(machine.readAttribute(cpufreq + "cpuinfo_max_freq"));
            khz && *khz > 0)
            return speedText(static_cast<double>(*khz) / 1000.0);
        return std::nullopt;
    }

    // The hypervisor: named by the firmware's strings, else by the kernel's
    // paravirtual clock or hypervisor folder; the processor's "hypervisor"
    // flag alone says only that there is one.
    static std::optional<std::string> hypervisor(const rg::PathContext& machine, const CpuInfo& cpu,
                                                 const smbios::Facts& dmi) {
        const std::string clocks =
            machine.readAttribute("/sys/devices/system/clocksource/clocksource0/available_clocksource").value_or("");
        std::vector<std::string> strings;
        if (dmi.system) {
            for (const auto& s : {dmi.system->manufacturer, dmi.system->productName, dmi.system->family})
                if (s) strings.push_back(*s);
        }
        if (dmi.board && dmi.board->manufacturer) strings.push_back(*dmi.board->manufacturer);
        if (dmi.bios && dmi.bios->vendor) strings.push_back(*dmi.bios->vendor);
        // Hyper-V's firmware says "Microsoft Corporation" and "Virtual Machine".
        if (dmi.system && dmi.system->manufacturer && contains(*dmi.system->manufacturer, "Microsoft") &&
            dmi.system->productName && contains(*dmi.system->productName, "Virtual Machine"))
            return std::string("Microsoft Hyper-V");
        for (const VendorHint& hint : kVendorHints) {
            for (const std::string& s : strings) {
                if (!contains(s, hint.marker)) continue;
                // QEMU with the KVM clock is KVM.
                if (hint.name == "QEMU" && contains(clocks, "kvm-clock")) return std::string("KVM");
                return std::string(hint.name);
            }
        }
        if (std::optional<std::string> type = machine.readAttribute("/sys/hypervisor/type"); type && *type == "xen")
            return std::string("Xen");
        if (contains(clocks, "kvm-clock")) return std::string("KVM");
        if (contains(clocks, "hyperv_clocksource")) return std::string("Microsoft Hyper-V");
        if (contains(clocks, "xen")) return std::string("Xen");
        if (std::optional<std::string> compatible = machine.readAttribute("/proc/device-tree/hypervisor/compatible")) {
            if (contains(*compatible, "xen")) return std::string("Xen");
            if (contains(*compatible, "kvm")) return std::string("KVM");
        }
        if (cpu.flags.count("hypervisor") != 0) return std::string("hypervisor_unknown");
        return std::nullopt;
    }

    // A container, only on evidence that a container manager leaves: its
    // name in /run/systemd/container, podman's /run/.containerenv, a
    // container's cgroup for PID 1, or docker's /.dockerenv on an overlay
    // root. A marker file alone is not enough: images copied to a virtual
    // disk keep /.dockerenv, and a live system runs from an overlay root.
    static std::optional<std::string> container(const rg::PathContext& machine) {
        if (std::optional<std::string> name = machine.readAttribute("/run/systemd/container"); name && !name->empty()) {
            for (const auto& [word, display] : kContainerNames)
                if (*name == word) return std::string(display);
            return trim(*name);
        }
        if (machine.exists("/run/.containerenv")) return std::string("Podman");
        if (std::optional<std::string> cgroup = machine.readFile("/proc/1/cgroup", 65536)) {
            std::istringstream lines(*cgroup);
            std::string line;
            while (std::getline(lines, line)) {
                const auto colon = line.rfind(':');
                const std::string path = colon == std::string::npos ? line : line.substr(colon + 1);
                if (contains(path, "/docker")) return std::string("Docker");
                if (contains(path, "/kubepods")) return std::string("Kubernetes");
                if (contains(path, "/lxc")) return std::string("LXC");
                if (contains(path, "/libpod")) return std::string("Podman");
            }
        }
        if (machine.exists("/.dockerenv") && overlayRoot(machine)) return std::string("Docker");
        return std::nullopt;
    }

    static bool overlayRoot(const rg::PathContext& machine) {
        const std::optional<std::string> mountinfo = machine.readFile("/proc/self/mountinfo");
        if (!mountinfo) return false;
        std::istringstream lines(*mountinfo);
        std::string line;
        bool overlay = false;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string id, parent, devices, root, mountPoint, field;
            if (!(fields >> id >> parent >> devices >> root >> mountPoint) || mountPoint != "/") continue;
            while (fields >> field && field != "-") {
            }
            std::string type;
            if (field == "-" && fields >> type) overlay = type == "overlay";  // the last mount on "/" counts
        }
        return overlay;
    }
};

}  // namespace

RG_REPORTER_CLASS(HardwareReporter)

// The Hardware and Memory reporters on small made-up trees (processor
// topology, speeds, virtualisation and container evidence) and on this
// machine, side by side with lscpu, /proc/meminfo and free.
#include "Corpora.h"
#include "ReporterRun.h"
#include "SmbiosDumps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

void writeTree(const std::string& root, const Files& files) {
    for (const auto& [path, content] : files) {
        // The strings are joined before the path is made. The keys start with "/", and joining
        // with the path operator would drop the root and write to the real /proc or /sys location.
        const fs::path file = fs::path(root + path);
        fs::create_directories(file.parent_path());
        rgtest::writeWholeFile(file.string(), content);
    }
}

// Runs the report tool on a temporary tree and returns the first item of its hardware section. The
// folder object lives until the run has ended. The status is checked with EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value.
rg::PlistValue hardwareItem(const Files& files) {
    rgtest::TempDir root;
    writeTree(root.path(), files);
    const rgtest::CapturedRun run =
        rgtest::runReportTool({"-xml", "RGHardwareDataType"}, {{"RIGSCAN_SYSROOT", root.path()}});
    EXPECT_EQ(run.status, 0) << run.err;
    return rgtest::firstReportItem(run.out);
}

// Two packages of two cores with two threads each; a ninth processor is
// offline. The kernel's processor lists, or only the numbered identifiers
// of older kernels (core numbers repeat in each package).
Files twoSocketTree(bool lists) {
    Files files;
    for (int cpu = 0; cpu < 8; ++cpu) {
        const std::string folder = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        // Processors 0-3 are in package 0 and 4-7 in package 1. Processor 5, for example, gets
        // package 1 and core (5 / 2) % 2 = 0, a core number that package 0 uses as well.
        files[folder + "physical_package_id"] = std::to_string(cpu / 4) + "\n";
        files[folder + "core_id"] = std::to_string((cpu / 2) % 2) + "\n";
        if (lists) {
            // Integer division rounds down to the first processor of the group. For processor 5
            // the core starts at 4, giving the list "4-5", and the package starts at 4, giving
            // "4-7".
            const int core = cpu / 2 * 2, package = cpu / 4 * 4;
            files[folder + "core_cpus_list"] = std::to_string(core) + "-" + std::to_string(core + 1) + "\n";
            files[folder + "package_cpus_list"] = std::to_string(package) + "-" + std::to_string(package + 3) + "\n";
        }
    }
    // The ninth processor has a folder but no topology files. In the variant without lists, this
    // file is the only one that says it is offline, so counting folders alone would give nine
    // threads.
    files["/sys/devices/system/cpu/cpu8/online"] = "0\n";
    if (lists) {
        files["/sys/devices/system/cpu/online"] = "0-7\n";
        files["/sys/devices/system/cpu/smt/active"] = "1\n";
    }
    const std::string cache = "/sys/devices/system/cpu/cpu0/cache/";
    // Each row becomes one cache index folder and each pair one file in it. The loop below runs to
    // a fixed 4, so a new row needs that bound changed too.
    const std::pair<const char*, const char*> caches[][3] = {
        {{"level", "1"}, {"type", "Data"}, {"size", "48K"}},
        {{"level", "1"}, {"type", "Instruction"}, {"size", "32K"}},
        {{"level", "2"}, {"type", "Unified"}, {"size", "2048K"}},
        {{"level", "3"}, {"type", "Unified"}, {"size", "36M"}},
    };
    for (int i = 0; i < 4; ++i)
        for (const auto& [name, value] : caches[i]) files[cache + "index" + std::to_string(i) + "/" + name] = value;
    // The second processor has another name and clock on purpose: the expected values are those of
    // the first block, so a reader that lets later blocks overwrite earlier ones is caught.
    files["/proc/cpuinfo"] =
        "processor\t: 0\nmodel name\t: Test CPU @ 2.20GHz\ncpu MHz\t\t: 2245.780\nflags\t\t: fpu hypervisor\n\n"
        "processor\t: 1\nmodel name\t: Other\ncpu MHz\t\t: 800.000\n\n";
    files["/proc/meminfo"] = "MemTotal:       16301228 kB\nMemFree:         1000000 kB\n";
    return files;
}

TEST(HardwareReporter, TopologyCachesSpeedAndMemoryOfATree) {
    // Both forms of the tree must give the same counts. From the identifiers, cores have to be
    // told apart by package and core number together; the core numbers alone are just 0 and 1 and
    // would give 2 instead of 4.
    for (bool lists : {true, false}) {
        SCOPED_TRACE(lists ? "processor lists" : "identifiers");
        const rg::PlistValue item = hardwareItem(twoSocketTree(lists));
        ASSERT_TRUE(item.isDictionary());
        EXPECT_EQ(item.get("number_processors").intValue(), 2);
        EXPECT_EQ(item.get("number_cores").intValue(), 4);
        EXPECT_EQ(item.get("number_threads").intValue(), 8);
    }
    const rg::PlistValue item = hardwareItem(twoSocketTree(true));
    // The texts show the conversions: 2245.780 MHz is rounded to 2.25 GHz, and the kernel's 2048K
    // becomes 2 MB by dividing by 1024.
    const std::pair<const char*, const char*> expected[] = {
        {"cpu_type", "Test CPU @ 2.20GHz"},
        {"current_processor_speed", "2.25 GHz"},
        {"l1_data_cache", "48 KB"},
        {"l1_instruction_cache", "32 KB"},
        {"l2_cache", "2 MB"},
        {"l3_cache", "36 MB"},
        {"physical_memory", ""},  // installed: unknown without the firmware's tables
        {"hypervisor", "hypervisor_unknown"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(item.get(key).stringValue(), value) << key;
    // The kernel's kB are units of 1024 bytes, and the report carries the exact byte count, not a
    // rounded text.
    EXPECT_EQ(item.get("usable_memory").unsignedValue(), 16301228ull * 1024);
    EXPECT_FALSE(item.contains("container"));
}

TEST(HardwareReporter, ArmBoardWithoutSmbiosNamesItselfInTheDeviceTree) {
    using namespace std::string_literals;
    // The s suffix keeps the "\0" at the end of the device tree strings, because such a literal
    // carries its length; a plain literal would be cut there. Device tree text ends in a null byte
    // on a real system, and the values expected below are without it.
    const rg::PlistValue item = hardwareItem({
        {"/proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 108.00\nFeatures\t: fp asimd\nCPU implementer\t: 0x41\n"
                          "CPU architecture: 8\nCPU variant\t: 0x0\nCPU part\t: 0xd08\n\n"
                          "processor\t: 1\nCPU part\t: 0xd03\n\nHardware\t: BCM2835\n"},
        {"/proc/device-tree/model", "Raspberry Pi 4 Model B Rev 1.4\0"s},
        {"/proc/device-tree/serial-number", "10000000abcdef01\0"s},
    });
    ASSERT_TRUE(item.isDictionary());
    // There is no "model name" line here, so the name has to come from the numeric codes. The
    // first block's part 0xd08 decides; the second block has another part, and the Hardware line
    // names the board's chip and not the core.
    EXPECT_EQ(item.get("cpu_type").stringValue(), "Cortex-A72");
    EXPECT_EQ(item.get("machine_name").stringValue(), "Raspberry Pi 4 Model B Rev 1.4");
    EXPECT_EQ(item.get("machine_model").stringValue(), "Raspberry Pi 4 Model B Rev 1.4");
    EXPECT_EQ(item.get("serial_number").stringValue(), "10000000abcdef01");
}

TEST(HardwareReporter, ProcessorSpeedAndMemoryTotalRules) {
    struct Case {
        const char* name;
        Files files;
        const char* speed;
        // Without a value the key must be absent from the report altogether; a total of 0 would
        // not do.
        std::optional<std::uint64_t> usable;  // bytes
    };
    // The cpufreq files count in kHz and /proc/cpuinfo in MHz: 3000000 gives "3 GHz", while 799.9
    // is rounded to "800 MHz". Totals that are zero, not numeric or too large for 64 bits must
    // lead to no figure, and so must a clock of "inf", which some number parsers accept.
    const Case cases[] = {
        // The nominal speed of the frequency driver wins over the current clock.
        {"base frequency",
         {{"/sys/devices/system/cpu/cpu0/cpufreq/base_frequency", "3000000\n"},
          {"/proc/cpuinfo", "cpu MHz\t: 799.9\n"}},
         "3 GHz",
         std::nullopt},
        {"below a gigahertz", {{"/proc/cpuinfo", "cpu MHz\t: 799.9\n"}}, "800 MHz", std::nullopt},
        {"maximum as a last resort",
         {{"/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "1800000\n"}},
         "1.8 GHz",
         std::nullopt},
        // The kernel's figure exactly, never rounded to a size that looks installed.
        {"odd total", {{"/proc/meminfo", "MemTotal: 1520000 kB\n"}}, "", 1520000ull * 1024},
        {"under a gigabyte", {{"/proc/meminfo", "MemTotal: 491520 kB\n"}}, "", 491520ull * 1024},
        {"not the first line", {{"/proc/meminfo", "MemFree: 1 kB\nMemTotal:\t 24678064 kB\n"}}, "", 24678064ull * 1024},
        {"garbage",
         {{"/proc/meminfo", "MemTotal: lots\n"}, {"/proc/cpuinfo", "cpu MHz\t: fast\n"}},
         "",
         std::nullopt},
        {"zero", {{"/proc/meminfo", "MemTotal: 0 kB\n"}}, "", std::nullopt},
        {"past any machine", {{"/proc/meminfo", "MemTotal: 99999999999999999999 kB\n"}}, "", std::nullopt},
        {"not a number", {{"/proc/cpuinfo", "cpu MHz\t: inf\n"}}, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const rg::PlistValue item = hardwareItem(c.files);
        ASSERT_TRUE(item.isDictionary());
        EXPECT_EQ(item.get("current_processor_speed").stringValue(), c.speed);
        // Presence is compared first, so a figure invented from unusable input fails here even
        // though there is no value to compare it with.
        EXPECT_EQ(item.contains("usable_memory"), c.usable.has_value());
        if (c.usable) {
            EXPECT_EQ(item.get("usable_memory").unsignedValue(), *c.usable);
        }
        EXPECT_FALSE(item.contains("physical_memory"));  // no firmware tables: nothing is known installed
    }
}

TEST(HardwareReporter, VirtualisationNeedsEvidence) {
    // The word after the lone "-" in a mountinfo line is the filesystem type. The two lines
    // describe the same mount point "/", once as an overlay and once as ext4 on a disk.
    const std::string overlayRoot = "25 1 0:22 / / rw,relatime - overlay overlay rw,lowerdir=/a,upperdir=/b\n";
    const std::string diskRoot = "32 2 254:0 / / rw,relatime - ext4 /dev/vda rw\n";
    struct Case {
        const char* name;
        Files files;
        const char* hypervisor;
        const char* container;
    };
    // Several rows form pairs that differ in one piece of evidence. QEMU's vendor string gives
    // "QEMU" alone but "KVM" together with the kvm-clock source; /.dockerenv counts with an
    // overlay root but not with a disk root, and the overlay root by itself proves nothing.
    const Case cases[] = {
        {"bare", {}, "", ""},
        {"QEMU firmware with the KVM clock",
         {{"/sys/class/dmi/id/sys_vendor", "QEMU\n"},
          {"/sys/devices/system/clocksource/clocksource0/available_clocksource", "kvm-clock tsc hpet\n"}},
         "KVM",
         ""},
        {"QEMU firmware alone", {{"/sys/class/dmi/id/sys_vendor", "QEMU\n"}}, "QEMU", ""},
        {"VirtualBox", {{"/sys/class/dmi/id/sys_vendor", "innotek GmbH\n"}}, "VirtualBox", ""},
        {"Xen folder", {{"/sys/hypervisor/type", "xen\n"}}, "Xen", ""},
        {"the processor flag alone", {{"/proc/cpuinfo", "flags\t: fpu hypervisor\n"}}, "hypervisor_unknown", ""},
        {"the container manager's word", {{"/run/systemd/container", "systemd-nspawn\n"}}, "", "systemd-nspawn"},
        {"podman's marker", {{"/run/.containerenv", ""}}, "", "Podman"},
        {"a docker cgroup", {{"/proc/1/cgroup", "12:pids:/docker/4f2a\n0::/\n"}}, "", "Docker"},
        {"docker's marker on an overlay root",
         {{"/.dockerenv", ""}, {"/proc/self/mountinfo", overlayRoot}},
         "",
         "Docker"},
        // An image copied to a virtual disk keeps the marker; a live system runs from an overlay.
        {"docker's marker on a disk root", {{"/.dockerenv", ""}, {"/proc/self/mountinfo", diskRoot}}, "", ""},
        {"an overlay root alone",
         {{"/proc/self/mountinfo", overlayRoot}, {"/proc/1/cgroup", "0::/init.scope\n"}},
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const rg::PlistValue item = hardwareItem(c.files);
        ASSERT_TRUE(item.isDictionary());
        // Both fields are checked in each case, so evidence for a container must not also produce
        // a hypervisor, nor the other way round.
        EXPECT_EQ(item.get("hypervisor").stringValue(), c.hypervisor);
        EXPECT_EQ(item.get("container").stringValue(), c.container);
    }
}

// lscpu's parseable list: one line per online processor.
struct LscpuCounts {
    std::size_t sockets = 0, cores = 0, threads = 0;
};
LscpuCounts lscpuCounts() {
    const rgtest::CommandResult run = rgtest::runCommand({"lscpu", "-p=CPU,CORE,SOCKET"});
    std::set<std::string> sockets, cores;
    LscpuCounts counts;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        // lscpu starts this format with header lines marked by "#"; counting them would inflate
        // the threads.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string cpu, core, socket;
        std::getline(fields, cpu, ',');
        std::getline(fields, core, ',');
        std::getline(fields, socket, ',');
        sockets.insert(socket);
        // The socket is part of the key, so equal core numbers in two sockets stay two cores:
        // "0/1" and "1/1". The set merges the threads that share a core.
        cores.insert(socket + "/" + core);
        ++counts.threads;
    }
    counts.sockets = sockets.size();
    counts.cores = cores.size();
    return counts;
}

// A field of lscpu's summary ("Model name", "CPU family"), or "" where it has none.
std::string lscpuField(const std::string& label) {
    const rgtest::CommandResult run = rgtest::runCommand({"lscpu"}, {});
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        // The colon belongs to the match, so asking for "Model" does not stop at the "Model name:"
        // line. A position of 0 ties the label to the start of the line.
        if (line.rfind(label + ":", 0) != 0) continue;
        // The search starts behind the colon, at label.size() + 1, and skips the padding that
        // aligns the values. A field with nothing after the colon gives an empty string, just like
        // a missing one.
        const auto value = line.find_first_not_of(" \t", label.size() + 1);
        return value == std::string::npos ? std::string() : line.substr(value);
    }
    return {};
}

// Turns a shown size back into bytes, with binary units: "24 GB" becomes 24 * 1024^3 =
// 25769803776. An unknown or missing unit leaves the number as it is, and text that does not start
// with a number gives 0.
std::uint64_t sizeBytes(std::string_view text) {
    std::istringstream in{std::string(text)};
    double value = 0;
    std::string unit;
    in >> value >> unit;
    const double scale = unit == "GB"   ? 1024.0 * 1024 * 1024
                         : unit == "MB" ? 1024.0 * 1024
                         : unit == "TB" ? std::pow(1024.0, 4)
                                        : 1;
    return static_cast<std::uint64_t>(value * scale);
}

// Reads word by word: the numbers and "kB" of other lines pass through key as well and match
// nothing. Returns 0 when the file cannot be read or has no such line, which the caller rules out
// before comparing.
std::uint64_t memTotalBytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kb = 0;
    while (meminfo >> key) {
        if (key == "MemTotal:" && meminfo >> kb) return kb * 1024;
    }
    return 0;
}

// One machine, one figure of each kind in every section: the installed
// modules' sum in whole binary units, and the kernel's usable total as the
// size text of a byte count, each under a label that says which it is; the
// micro report's memory is the installed one. Without the firmware's tables
// nothing is known to be installed, and no figure stands in for it.
TEST(HardwareReporter, InstalledAndUsableMemoryAreNamedApartInEverySection) {
    RG_REQUIRE_CORPUS("smbios/u-root-smbios/Lenovo-ThinkPad-T480.bin");
    // A case sets either dump or tree. The code below dereferences tree whenever there is no dump,
    // so a case with neither would read an empty optional.
    struct Case {
        const char* name;
        std::optional<std::string> dump;  // a corpus SMBIOS dump placed under the tree
        std::optional<std::string> tree;  // a captured machine
        const char* installed;            // "" where unknown
    };
    const Case cases[] = {
        {"laptop with two modules", "smbios/u-root-smbios/Lenovo-ThinkPad-T480.bin", std::nullopt, "24 GB"},
        {"captured guest without tables", std::nullopt, "machines/vm-test", ""},
    };
    // This total is 24678064 * 1024 = 25270337536 bytes, which in decimal units is the 25.27 GB
    // expected below. The installed 24 GB is in binary units, which is why the usable figure can
    // look larger than the installed one.
    const std::string meminfo = "MemTotal:       24678064 kB\nMemFree:         1000000 kB\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rgtest::TempDir folder;
        std::string root = folder.path();
        if (c.dump) {
            // Only the firmware dump and the memory file are placed, so both figures in this case
            // come from known input.
            rgtest::placeDump(fs::path(RG_CORPORA_DIR) / *c.dump, root);
            writeTree(root, {{"/proc/meminfo", meminfo}});
        } else {
            root = std::string(RG_SOURCE_DIR) + "/tests/fixtures/" + *c.tree;
            // The first 30 characters cover the whole MemTotal line and two of the next. The
            // captured machine must have the same total, because both cases share the expected
            // usable text.
            ASSERT_EQ(rgtest::readWholeFile(root + "/proc/meminfo").rfind(meminfo.substr(0, 30), 0), 0u);
        }
        const std::string installed = c.installed;
        // The expected usable line stops after the first digits of the byte count, ahead of the
        // separator that groups the digits and depends on the language.
        struct Language {
            rgtest::EnvChanges environment;
            std::string memoryTitle, installedLabel, usableLine;
        };
        const Language languages[] = {
            {{}, "\nMemory:\n", "Installed Memory: ", "Usable Memory: 25.27 GB (25"},
            {{{"LANGUAGE", "de"}, {"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", std::nullopt}},
             "\nSpeicher:\n",
             "Installierter Speicher: ",
             "Nutzbarer Speicher: 25,27 GB (25"},
        };
        for (const Language& language : languages) {
            // A copy, since the root is added to it for this case while the table entry stays as
            // it is.
            rgtest::EnvChanges environment = language.environment;
            environment.emplace_back("RIGSCAN_SYSROOT", root);
            const rgtest::CapturedRun run =
                rgtest::runReportTool({"RGHardwareDataType", "RGMemoryDataType"}, environment);
            ASSERT_EQ(run.status, 0) << run.err;
            // The title's position cuts the output in two, which relies on the hardware section
            // being printed before the memory section. The line breaks around the title keep it
            // from matching inside a label such as "Installed Memory: ".
            const std::size_t memorySection = run.out.find(language.memoryTitle);
            ASSERT_NE(memorySection, std::string::npos) << run.out;
            for (const auto& [from, to, section] : {std::tuple{std::size_t{0}, memorySection, "hardware"},
                                                    std::tuple{memorySection, std::string::npos, "memory"}}) {
                SCOPED_TRACE(section);
                // The second range ends at npos, which is passed on unchanged to mean the rest of
                // the text; subtracting from it would only happen to work.
                const std::string part = run.out.substr(from, to == std::string::npos ? to : to - from);
                EXPECT_NE(part.find(language.usableLine), std::string::npos) << part;
                if (installed.empty()) {
                    // With the installed amount unknown even the label must be missing, so that
                    // neither an empty line nor the usable figure appears in its place.
                    EXPECT_EQ(part.find(language.installedLabel), std::string::npos) << part;
                } else {
                    // The line break after the value pins it completely: "24 GB" followed by
                    // anything else on the line fails.
                    EXPECT_NE(part.find(language.installedLabel + installed + "\n"), std::string::npos) << part;
                }
            }
        }
        const rgtest::CapturedRun micro = rgtest::runReportTool({"-micro", "-xml"}, {{"RIGSCAN_SYSROOT", root}});
        ASSERT_EQ(micro.status, 0) << micro.err;
        const rg::PlistValue entries = rgtest::reportRecords(micro.out);
        ASSERT_TRUE(entries.isArray() && entries.size() > 0) << micro.out;
        const rg::PlistValue model = entries.at(0);
        ASSERT_EQ(model.at(0).stringValue(), "Model");
        // The entry is read by position, so the check of the first element above makes sure this
        // is the right one. Where nothing is known to be installed, the memory text has to be
        // empty.
        EXPECT_EQ(model.at(6).stringValue(), installed);
    }
}

TEST(HardwareReporter, ThisMachineMatchesLscpuAndMeminfo) {
    RG_REQUIRE_PEER("lscpu");
    RG_REQUIRE_PEER("free");
    const rgtest::CapturedRun run =
        rgtest::runReportTool({"-xml", "RGHardwareDataType", "RGMemoryDataType"}, {{"RIGSCAN_SYSROOT", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    const rg::PlistValue records = rgtest::reportRecords(run.out);
    // The sections are picked by their data type and not by their place in the report. If either
    // is missing, its variable stays a default value and the dictionary checks below fail with the
    // output shown.
    rg::PlistValue hardware, memory;
    for (const rg::PlistValue& record : records.elements()) {
        if (record.get("_dataType").stringValue() == "RGHardwareDataType") hardware = record.get("_items").at(0);
        if (record.get("_dataType").stringValue() == "RGMemoryDataType") memory = record.get("_items").at(0);
    }
    ASSERT_TRUE(hardware.isDictionary()) << run.out;
    ASSERT_TRUE(memory.isDictionary()) << run.out;

    const LscpuCounts counts = lscpuCounts();
    EXPECT_EQ(hardware.get("number_processors").intValue(), static_cast<std::int64_t>(counts.sockets));
    EXPECT_EQ(hardware.get("number_cores").intValue(), static_cast<std::int64_t>(counts.cores));
    EXPECT_EQ(hardware.get("number_threads").intValue(), static_cast<std::int64_t>(counts.threads));
    const std::string model = lscpuField("Model name");
    // lscpu does not give a model name on every machine; without one there is nothing to compare
    // with.
    if (!model.empty()) {
        EXPECT_EQ(hardware.get("cpu_type").stringValue(), model);
    }

    // free's total is the kernel's, the usable memory of both sections; the
    // installed modules' sum (root only) is somewhat more.
    const std::uint64_t total = memTotalBytes();
    // Rules out the 0 that stands for an unreadable file, which could otherwise equal a free total
    // that was never parsed.
    ASSERT_GT(total, 0u);
    const rgtest::CommandResult free = rgtest::runCommand({"free", "-b"});
    std::istringstream freeLines(free.out);
    std::string line, label;
    std::uint64_t freeTotal = 0;
    while (std::getline(freeLines, line))
        if (line.rfind("Mem:", 0) == 0) std::istringstream(line) >> label >> freeTotal;
    EXPECT_EQ(freeTotal, total);
    EXPECT_EQ(hardware.get("usable_memory").unsignedValue(), total);
    EXPECT_EQ(memory.get("memory_total_usable").unsignedValue(), total);
    // The installed amount is checked only where the report has it, so a run that cannot read the
    // firmware's tables still tests the usable totals.
    if (hardware.contains("physical_memory")) {
        const std::uint64_t shown = sizeBytes(hardware.get("physical_memory").stringValue());
        // An upper bound follows as well: with 16 GB usable, up to 16 * 1.5 + 1 = 25 GB installed
        // is accepted.
        EXPECT_GE(shown, total) << hardware.get("physical_memory").stringValue();
        // Firmware and graphics may keep a good part of the installed memory.
        EXPECT_LE(static_cast<double>(shown), static_cast<double>(total) * 1.5 + (1024.0 * 1024 * 1024));
        EXPECT_EQ(memory.get("memory_total").stringValue(), hardware.get("physical_memory").stringValue());
    }
}

// The processor's codes, flags and speeds, swap, memory in use and the
// process count of a made-up machine, with the levels they show at.
TEST(HardwareReporter, ProcessorCodesSwapMemoryAndProcessesOfATree) {
    // Starts from the shared tree and replaces some of its files, so the topology stays at eight
    // processors, which the list of core speeds below depends on.
    Files files = twoSocketTree(true);
    // Replaces the earlier text as a whole. Family 6 with model 151 has to give "Alder Lake"; the
    // second block's model 1 would change both the number and the name if it were taken instead.
    files["/proc/cpuinfo"] =
        "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 151\nmodel name\t: Test CPU\n"
        "stepping\t: 2\nmicrocode\t: 0x2c\ncpu MHz\t\t: 3600.000\nflags\t\t: fpu vme sse2 avx2\n"
        "bogomips\t: 7219.20\n\nprocessor\t: 1\nmodel\t\t: 1\n\n";
    // Each processor gets its own clock in kHz, so a mixed-up order shows: processor 7 has 800000
    // + 700000 = 1500000, expected as "7: 1.5 GHz".
    for (int cpu = 0; cpu < 8; ++cpu)
        files["/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/scaling_cur_freq"] =
            std::to_string(800000 + cpu * 100000) + "\n";
    files["/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_min_freq"] = "400000\n";
    files["/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"] = "4700000\n";
    // The kernel writes a space in a file name as the octal escape \040, since blanks separate the
    // columns. The report must turn it back, giving "/var/swap file". Sizes are in units of 1024
    // bytes.
    files["/proc/swaps"] = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                           "/dev/zram0                              partition\t8388604\t\t1024\t\t100\n"
                           "/var/swap\\040file                       file\t\t1048572\t\t0\t\t-2\n";
    files["/proc/meminfo"] = "MemTotal:       16301228 kB\nMemFree:         1000000 kB\nMemAvailable:   12000000 kB\n";
    for (const char* pid : {"1", "2", "314", "27182"}) files[std::string("/proc/") + pid + "/comm"] = "x\n";
    // A folder under /proc whose name is not a number is not a process, even with a comm file in
    // it; the count expected below is therefore 4.
    files["/proc/self-not-a-process/comm"] = "x\n";
    rgtest::TempDir root;
    writeTree(root.path(), files);
    // Each call runs the tool again on the same tree, with only the detail level changed, so
    // differences between the items come from the level alone.
    auto item = [&root](const char* level) {
        const rgtest::CapturedRun run = rgtest::runReportTool({"-xml", "RGHardwareDataType", "-detailLevel", level},
                                                              {{"RIGSCAN_SYSROOT", root.path()}});
        EXPECT_EQ(run.status, 0) << run.err;
        return rgtest::firstReportItem(run.out);
    };
    const rg::PlistValue full = item("full");
    const std::pair<const char*, const char*> texts[] = {
        {"cpu_microarchitecture", "Alder Lake"}, {"cpu_vendor_id", "GenuineIntel"}, {"cpu_microcode", "0x2c"},
        {"cpu_bogomips", "7219.20"}, {"cpu_flags", "fpu vme sse2 avx2"}, {"cpu_speed_range", "400 MHz - 4.7 GHz"},
    };
    for (const auto& [key, value] : texts) EXPECT_EQ(full.get(key).stringValue(), value) << key;
    EXPECT_EQ(full.get("cpu_family").intValue(), 6);
    EXPECT_EQ(full.get("cpu_model").intValue(), 151);
    EXPECT_EQ(full.get("cpu_stepping").intValue(), 2);
    const rg::PlistValue speeds = full.get("cpu_core_speeds");
    ASSERT_EQ(speeds.size(), 8u);
    EXPECT_EQ(speeds.at(0).stringValue(), "0: 800 MHz");
    EXPECT_EQ(speeds.at(7).stringValue(), "7: 1.5 GHz");
    const rg::PlistValue swaps = full.get("swap_devices");
    ASSERT_EQ(swaps.size(), 2u);
    EXPECT_EQ(swaps.at(1).stringValue(), "/var/swap file");
    // The total is the sum over both areas, the partition and the file, converted from kB to
    // bytes.
    EXPECT_EQ(full.get("swap_total").unsignedValue(), (8388604ull + 1048572ull) * 1024);
    EXPECT_EQ(full.get("swap_used").unsignedValue(), 1024ull * 1024);
    EXPECT_EQ(full.get("memory_available").unsignedValue(), 12000000ull * 1024);
    // Used memory is the total less what is available, here 4301228 kB. Subtracting MemFree
    // instead would give 15301228 kB and count reclaimable cache as used.
    EXPECT_EQ(full.get("memory_used").unsignedValue(), (16301228ull - 12000000ull) * 1024);
    EXPECT_EQ(full.get("process_count").intValue(), 4);

    // The long lists at full only; swap file names (a path may name a person) not at mini.
    const rg::PlistValue basic = item("basic"), mini = item("mini");
    for (const char* key : {"cpu_flags", "cpu_core_speeds"}) EXPECT_FALSE(basic.contains(key)) << key;
    EXPECT_TRUE(basic.contains("swap_devices"));
    EXPECT_FALSE(mini.contains("swap_devices"));
    EXPECT_EQ(mini.get("cpu_microarchitecture").stringValue(), "Alder Lake");
}

// This machine's processor codes and flags as lscpu gives them, swap as
// /proc/swaps lists it, and the memory available near free's figure.
TEST(HardwareReporter, ThisMachinesProcessorCodesSwapAndMemoryMatchTheTools) {
    RG_REQUIRE_PEER("lscpu");
    RG_REQUIRE_PEER("free");
    const rgtest::CapturedRun run = rgtest::runReportTool({"-xml", "RGHardwareDataType"}, {{"RIGSCAN_SYSROOT", std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    const rg::PlistValue item = rgtest::firstReportItem(run.out);
    ASSERT_TRUE(item.isDictionary()) << run.out;
    // A key the report lacks becomes an empty string, which is also what lscpuField returns for a
    // field lscpu does not print. A code that is absent on both sides therefore passes, and one
    // that is absent on one side fails.
    auto integerText = [&item](const char* key) { return item.contains(key) ? std::to_string(item.get(key).intValue()) : std::string(); };
    EXPECT_EQ(integerText("cpu_family"), lscpuField("CPU family"));
    EXPECT_EQ(integerText("cpu_model"), lscpuField("Model"));
    EXPECT_EQ(integerText("cpu_stepping"), lscpuField("Stepping"));
    EXPECT_EQ(std::string(item.get("cpu_vendor_id").stringValue()), lscpuField("Vendor ID"));
    EXPECT_EQ(std::string(item.get("cpu_bogomips").stringValue()), lscpuField("BogoMIPS"));
    EXPECT_EQ(std::string(item.get("cpu_flags").stringValue()), lscpuField("Flags"));

    std::ifstream swaps("/proc/swaps");
    std::string line;
    // Drops the heading, so that only swap areas are counted below. On a machine without swap the
    // count stays 0 and the report's list must be empty.
    std::getline(swaps, line);
    std::size_t areas = 0;
    while (std::getline(swaps, line)) areas += line.empty() ? 0 : 1;
    EXPECT_EQ(item.get("swap_devices").size(), areas);

    const rgtest::CommandResult free = rgtest::runCommand({"free", "-b"});
    std::istringstream freeLines(free.out);
    std::uint64_t available = 0;
    while (std::getline(freeLines, line)) {
        if (line.rfind("Mem:", 0) != 0) continue;
        std::istringstream fields(line);
        std::string label;
        // The columns are read by position, and the available figure is the last of the six
        // numbers; the ones before it are read only to get there.
        std::uint64_t total = 0, used = 0, idle = 0, shared = 0, cache = 0;
        fields >> label >> total >> used >> idle >> shared >> cache >> available;
    }
    // A line that was not found or parsed leaves 0 here. The tolerance below is a tenth of this
    // figure, so it needs a real value to mean anything.
    ASSERT_GT(available, 0u) << free.out;
    // Both read the kernel's figure a moment apart.
    EXPECT_NEAR(static_cast<double>(item.get("memory_available").unsignedValue()), static_cast<double>(available),
                static_cast<double>(available) * 0.1);
    // The number of processes changes from moment to moment, so only its being positive is tested
    // here; the made-up tree above checks an exact count.
    EXPECT_GT(item.get("process_count").intValue(), 0);
}

}  // namespace

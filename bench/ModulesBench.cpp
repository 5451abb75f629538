// The kernel modules' signatures read in-process: a generated release of
// 120 loaded modules of 256 KiB each, every one signed (the PKCS#7 signature
// of the test fixture appended) and compressed as a kernel build does
// (xz with a 1 MiB dictionary and CRC32, or zstd), beside the same modules
// uncompressed; the bodies are slices of this program's machine code.
#include <RGSupport/KernelModules.h>
#include <RGSupport/PathContext.h>

#include <benchmark/benchmark.h>

#include <lzma.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kModules = 120;
// The same size, 262144, is written out in the proc/modules lines that Tree makes.
constexpr std::size_t kModuleBytes = 256u << 10;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Machine code: slices of this program, which compress about as a module does.
std::string moduleBody(int index) {
    // Read once and kept, as every module body is cut from it.
    static const std::string self = readAll("/proc/self/exe");
    // The literal is split because "\x7fE" would take the E as a further hex digit.
    std::string body = "\x7f" "ELF";
    // Each module starts 40961 bytes after the previous one, so bodies differ: index 3 starts at
    // 122883 in a large enough program. The remainder keeps a full slice inside the file; a
    // smaller program starts at 0 and the resize below pads with zeros.
    const std::size_t start = self.size() > kModuleBytes ? index * 40961u % (self.size() - kModuleBytes) : 0;
    body += self.substr(start, kModuleBytes - body.size());
    body.resize(kModuleBytes, '\0');
    return body;
}

// Encodes in one call into a buffer of the worst-case size, then trims it. A failed encode gives
// an empty string.
std::string xz(const std::string& in) {
    lzma_options_lzma options;
    // The preset fills in the whole structure, so the dictionary size has to be set after it.
    lzma_lzma_preset(&options, 6);
    options.dict_size = 1u << 20;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string out(lzma_stream_buffer_bound(in.size()), '\0');
    std::size_t written = 0;
    if (lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const std::uint8_t*>(in.data()),
                                  in.size(), reinterpret_cast<std::uint8_t*>(out.data()), &written, out.size()) != LZMA_OK)
        written = 0;
    out.resize(written);
    return out;
}

std::string zstd(const std::string& in) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 19));
    return out;
}

// A replacement root with what the reader is pointed at: the release name, the loaded modules,
// modules.dep and the module files. The destructor deletes it, so it must outlive the reads.
struct Tree {
    fs::path root;
    explicit Tree(const std::string& suffix) {
        // Process number and suffix keep the trees of parallel runs and of the three cases apart.
        root = fs::temp_directory_path() / ("rg-modules-bench-" + std::to_string(::getpid()) + suffix);
        const fs::path release = root / "lib/modules/6.1.0-bench";
        fs::create_directories(release / "kernel");
        fs::create_directories(root / "proc/sys/kernel");
        std::ofstream(root / "proc/sys/kernel/osrelease") << "6.1.0-bench\n";
        const std::string signature = [] {
            const std::string fixture = readAll(fs::path(RG_SOURCE_DIR) /
                                                "tests/fixtures/sysroot/modules/lib/modules/6.1.0-test/kernel/crypto/cryptd.ko");
            // A fixture shorter than 4096 bytes, or one that could not be read, makes substr throw
            // here.
            return fixture.substr(4096);  // the fixture's body is 4 KiB
        }();
        std::ofstream modules(root / "proc/modules"), dep(release / "modules.dep");
        for (int i = 0; i < kModules; ++i) {
            const std::string name = "module" + std::to_string(i);
            // The signature goes on before compression, so a compressed module must be unpacked
            // before its end can be read.
            std::string content = moduleBody(i) + signature;
            const std::string file = "kernel/" + name + ".ko" + suffix;
            if (suffix == ".xz") content = xz(content);
            if (suffix == ".zst") content = zstd(content);
            std::ofstream(release / file, std::ios::binary) << content;
            dep << file << ":\n";
            modules << name << " 262144 0 - Live 0x0000000000000000\n";
        }
    }
    ~Tree() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// Building and deleting the tree stay outside the loop and are not timed.
void readSignatures(benchmark::State& state, const char* suffix) {
    const Tree tree(suffix);
    const rg::PathContext machine(tree.root.string());
    for (auto _ : state) {
        const std::vector<rg::KernelModule> modules = rg::readKernelModules(machine, true);
        // The size is compared first, so back() is not called on an empty list.
        if (modules.size() != kModules || !modules.back().signer) state.SkipWithError("a signature was not read");
        benchmark::DoNotOptimize(modules.data());
    }
}

}  // namespace

// The middle argument is just the label in the results; the suffix is what makes Tree choose the
// compression.
BENCHMARK_CAPTURE(readSignatures, plain, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readSignatures, xz, ".xz")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readSignatures, zstd, ".zst")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

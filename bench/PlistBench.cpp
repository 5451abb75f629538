// Property-list codec benchmarks on generated report documents of 1, 10 and
// 50 MiB (XML form). Throughput is in bytes of input for the parsers and in
// bytes of the XML form for both writers, so the figures compare across forms.
// Each benchmark also runs its operation once more with the heap counted and
// reports the peak extra heap as a multiple of the XML size (heap_x).
#include "BenchSupport.h"
#include "ReportGenerator.h"

#include <RGSupport/PlistCodec.h>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>

// Heap accounting: every allocation of the process, the library's included,
// goes through these while a benchmark counts.
namespace {

std::atomic<bool> gCounting{false};
std::atomic<std::int64_t> gLive{0};
std::atomic<std::int64_t> gPeak{0};
bool trimHeap = std::getenv("RG_BENCH_NO_TRIM") == nullptr;

void noteAllocation(void* p) noexcept {
    if (!p || !gCounting.load(std::memory_order_relaxed)) return;
    auto now = gLive.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
               static_cast<std::int64_t>(malloc_usable_size(p));
    auto peak = gPeak.load(std::memory_order_relaxed);
    while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void noteRelease(void* p) noexcept {
    if (p && gCounting.load(std::memory_order_relaxed))
        gLive.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

void* allocate(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    noteAllocation(p);
    return p;
}

void* allocateAligned(std::size_t n, std::align_val_t align) {
    void* p = nullptr;
    if (posix_memalign(&p, static_cast<std::size_t>(align), n ? n : 1) != 0) throw std::bad_alloc();
    noteAllocation(p);
    return p;
}

void release(void* p) noexcept {
    noteRelease(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

struct Document {
    rg::PlistValue value;
    std::string xml;
    std::string binary;
};

// Built once per size and kept for the whole run.
const Document& document(std::int64_t megabytes) {
    static std::map<std::int64_t, Document> cache;
    auto found = cache.find(megabytes);
    if (found != cache.end()) return found->second;
    Document d;
    d.value = rg::bench::generateReport(static_cast<std::size_t>(megabytes) * (1u << 20));
    rg::PlistWriteResult xml = rg::writePlistXml(d.value);
    rg::PlistWriteResult binary = rg::writePlistBinary(d.value);
    if (!xml.ok || !binary.ok) {
        std::fprintf(stderr, "cannot write the %lld MiB document: %s%s\n", static_cast<long long>(megabytes),
                     xml.error.c_str(), binary.error.c_str());
        std::exit(1);
    }
    d.xml = std::move(xml.bytes);
    d.binary = std::move(binary.bytes);
    return cache.emplace(megabytes, std::move(d)).first->second;
}

// Runs op once with the heap counted: the peak above what was live before.
template <typename Op>
double peakHeap(Op&& op) {
    gLive.store(0);
    gPeak.store(0);
    gCounting.store(true);
    {
        auto result = op();
        benchmark::DoNotOptimize(result);
    }
    gCounting.store(false);
    return static_cast<double>(gPeak.load());
}

template <typename Op>
void run(benchmark::State& state, std::size_t bytesPerOp, Op&& op) {
    const Document& d = document(state.range(0));
    for (auto _ : state) {
        auto result = op();
        if (!result.ok()) {
            state.SkipWithError(result.error.c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
        // Freeing the result is not part of the work measured. Trimming the
        // heap settles what the free left behind (glibc merges freed small
        // blocks at the next large request) and hands memory back, so every
        // iteration starts from a clean heap, as a fresh process does.
        state.PauseTiming();
        result = {};
        if (trimHeap) malloc_trim(0);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesPerOp));
    state.counters["xml_MiB"] = static_cast<double>(d.xml.size()) / rg::bench::kMiB;
    state.counters["heap_x"] = peakHeap(op) / static_cast<double>(d.xml.size());
}

// Both result types answer ok() and error the same way here.
struct WriteOutcome {
    rg::PlistWriteResult result;
    std::string error;
    bool ok() const { return result.ok; }
};

void parseXml(benchmark::State& state) {
    const Document& d = document(state.range(0));
    run(state, d.xml.size(), [&] { return rg::parsePlistXml(d.xml, rg::PlistMutability::Mutable); });
}

void parseBinary(benchmark::State& state) {
    const Document& d = document(state.range(0));
    run(state, d.binary.size(), [&] { return rg::parsePlistBinary(d.binary, rg::PlistMutability::Mutable); });
    state.counters["bin_MiB"] = static_cast<double>(d.binary.size()) / rg::bench::kMiB;
}

void writeXml(benchmark::State& state) {
    const Document& d = document(state.range(0));
    run(state, d.xml.size(), [&] {
        WriteOutcome w{rg::writePlistXml(d.value, rg::XmlInvalidChars::Replace), {}};
        w.error = w.result.error;
        return w;
    });
}

void writeBinary(benchmark::State& state) {
    const Document& d = document(state.range(0));
    run(state, d.xml.size(), [&] {
        WriteOutcome w{rg::writePlistBinary(d.value), {}};
        w.error = w.result.error;
        return w;
    });
    state.counters["bin_MiB"] = static_cast<double>(d.binary.size()) / rg::bench::kMiB;
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(parseXml)->Apply(sizes);
BENCHMARK(parseBinary)->Apply(sizes);
BENCHMARK(writeXml)->Apply(sizes);
BENCHMARK(writeBinary)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();

// Report documents: opening and saving a generated report of about 10 MiB
// (XML form), each beside its bare codec work (read and parse; write the XML
// and the file), so that the document's own cost shows as the difference.
// Throughput is in bytes of the file.
#include "ReportGenerator.h"

#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using rg::PlistValue;

// A folder for the benchmark's files, removed at exit.
const std::string& folder() {
    static const std::string path = [] {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in place, hence a
        // writable string, and returns a pointer into it, which is copied before the string goes.
        // Without a new folder the files land in the current directory.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/rg-docbench-XXXXXX";
        const char* made = ::mkdtemp(pattern.data());
        return std::string(made ? made : ".");
    }();
    return path;
}

// The report as a report document, written once.
const std::string& reportFile() {
    static const std::string path = [] {
        std::string file = folder() + "/report.rgx";
        // The size asked for is 10 << 20, or 10485760 bytes.
        std::string xml = rg::writePlistXml(rg::bench::generateReport(10u << 20), rg::XmlInvalidChars::Replace).bytes;
        if (std::FILE* f = std::fopen(file.c_str(), "wb")) {
            std::fwrite(xml.data(), 1, xml.size(), f);
            std::fclose(f);
        }
        // The folder's static string was finished before this registration, so it is destroyed
        // after the handler has run and can still be used there. This function's own path is
        // finished later and destroyed earlier, so the handler builds the names from the folder
        // instead. The files go first, as rmdir removes only an empty folder.
        std::atexit([] {
            std::remove((folder() + "/report.rgx").c_str());
            std::remove((folder() + "/saved.rgx").c_str());
            std::remove((folder() + "/bare.rgx").c_str());
            ::rmdir(folder().c_str());
        });
        return file;
    }();
    return path;
}

std::int64_t fileSize(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // An unopenable file counts as zero bytes, which makes the reported throughput zero.
    if (!f) return 0;
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fclose(f);
    return size;
}

void bareParse(benchmark::State& state) {
    // Fetched before the loop, so that generating the report on first use is not timed.
    const std::string& path = reportFile();
    for (auto _ : state) {
        rg::PlistParseResult parsed = rg::readPlistFile(path, rg::kPlistFormsDocument, rg::PlistMutability::Mutable);
        if (!parsed.ok()) state.SkipWithError(parsed.error.c_str());
        benchmark::DoNotOptimize(parsed.value);
    }
    // Each iteration handles the whole file once: 20 iterations over 10000000 bytes count as
    // 200000000.
    state.SetBytesProcessed(state.iterations() * fileSize(path));
}

void openDocument(benchmark::State& state) {
    const std::string& path = reportFile();
    // One document serves the whole loop, so creating it is not timed.
    auto document = rg::RGDocument::create();
    for (auto _ : state) {
        std::optional<rg::DocumentError> error;
        if (!document->readFromURL(path, rg::RGDocument::kSystemReportType, error))
            state.SkipWithError("the document did not open");
    }
    state.SetBytesProcessed(state.iterations() * fileSize(path));
}

void bareWrite(benchmark::State& state) {
    // Parsed once ahead of the loop, which leaves only the XML and file work in the measurement.
    PlistValue records = rg::readPlistFile(reportFile(), rg::kPlistFormsDocument).value;
    const std::string path = folder() + "/bare.rgx";
    for (auto _ : state) {
        rg::PlistWriteResult xml = rg::writePlistXml(records, rg::XmlInvalidChars::Replace);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) {
            state.SkipWithError("cannot write");
            break;
        }
        std::fwrite(xml.bytes.data(), 1, xml.bytes.size(), f);
        ::fsync(::fileno(f));
        std::fclose(f);
    }
    // The size is taken after the loop because the loop itself creates the file.
    state.SetBytesProcessed(state.iterations() * fileSize(path));
}

// An opened document has every report cached, so the save writes at once.
void saveDocument(benchmark::State& state) {
    auto document = rg::RGDocument::create();
    std::optional<rg::DocumentError> error;
    if (!document->readFromURL(reportFile(), rg::RGDocument::kSystemReportType, error)) {
        state.SkipWithError("the document did not open");
        return;
    }
    const std::string path = folder() + "/saved.rgx";
    for (auto _ : state) {
        // Starts as true so that a save that has not reported back by the check below counts as
        // failed. The handler writes to this local by reference, and a result without an error
        // clears it.
        bool failed = true;
        document->saveToURL(path, rg::RGDocument::kSystemReportType, rg::SaveOperation::SaveTo,
                            [&](const std::optional<rg::DocumentError>& result) { failed = result.has_value(); });
        if (failed) state.SkipWithError("the save failed");
    }
    state.SetBytesProcessed(state.iterations() * fileSize(path));
}

}  // namespace

// Benchmarks run in the order registered, so each bare codec figure prints just above the document
// figure it is compared with.
BENCHMARK(bareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(openDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(bareWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(saveDocument)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

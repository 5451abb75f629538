// Rendering: a generated report of about 10 MiB (XML form), each record put
// into a document's cache and catalogued, rendered whole as plain text and as
// rich text (labels measured with the default text measurer). Throughput is
// in bytes of the cached records' XML form. No reporter packages are found, so
// nothing is gathered: every rendered data type is cached.
#include "ReportGenerator.h"

#include <RGSupport/AttributedString.h>
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using rg::PlistValue;

struct Fixture {
    std::shared_ptr<rg::RGDocument> document;
    std::vector<std::string> dataTypes;
    std::size_t xmlSize = 0;  // of the records as cached
    std::string error;
};

std::optional<std::string> textOf(const PlistValue& value) {
    if (!value.isString()) return std::nullopt;
    return std::string(value.stringValue());
}

const Fixture& fixture() {
    static const Fixture made = [] {
        Fixture f;
        f.document = rg::RGDocument::create();
        if (!f.document) {
            f.error = "the document could not be made";
            return f;
        }
        const PlistValue report = rg::bench::generateReport(10u << 20);
        for (const PlistValue& record : report.elements()) {
            std::optional<std::string> type = textOf(record.get("_dataType"));
            if (!type) continue;
            std::optional<std::string> parent = textOf(record.get("_parentDataType"));
            const PlistValue level = record.get("_detailLevel");
            std::int32_t detail = 0;
            if (level.isInteger()) detail = static_cast<std::int32_t>(level.integerValue());
            else if (level.isString()) detail = std::atoi(std::string(level.stringValue()).c_str());
            f.document->_addDataType(*type, parent ? std::optional<std::string_view>(*parent) : std::nullopt, detail);
            if (!f.document->_setReport(record, *type)) {
                f.error = "a record was not cached: " + *type;
                return f;
            }
            f.dataTypes.push_back(*type);
        }
        f.xmlSize = rg::writePlistXml(f.document->reportsForDataTypes(f.dataTypes), rg::XmlInvalidChars::Replace)
                        .bytes.size();
        return f;
    }();
    return made;
}

void plainText(benchmark::State& state) {
    const Fixture& f = fixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    std::size_t length = 0;
    for (auto _ : state) {
        std::string text = f.document->stringForDataTypes(f.dataTypes);
        length = text.size();
        benchmark::DoNotOptimize(text);
    }
    if (length == 0) state.SkipWithError("the plain text is empty");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.xmlSize));
    state.counters["xml_MiB"] = static_cast<double>(f.xmlSize) / (1024.0 * 1024.0);
    state.counters["text_MiB"] = static_cast<double>(length) / (1024.0 * 1024.0);
    state.counters["data_types"] = static_cast<double>(f.dataTypes.size());
}

void richText(benchmark::State& state) {
    const Fixture& f = fixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    std::size_t length = 0;
    for (auto _ : state) {
        rg::AttributedString text = f.document->attributedStringForDataTypes(f.dataTypes);
        length = text.utf8().size();
        benchmark::DoNotOptimize(text);
    }
    if (length == 0) state.SkipWithError("the rich text is empty");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.xmlSize));
    state.counters["xml_MiB"] = static_cast<double>(f.xmlSize) / (1024.0 * 1024.0);
    state.counters["text_MiB"] = static_cast<double>(length) / (1024.0 * 1024.0);
}

}  // namespace

// Registered first and run once: the measurer's width cache is still empty,
// so every distinct label is laid out (meaningful in the first repetition only).
BENCHMARK(richText)->Name("richTextFirstRender")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(plainText)->Unit(benchmark::kMillisecond);
BENCHMARK(richText)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // An empty folder of reporter packages: no installed package is found.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/rg-renderbench-XXXXXX";
    const char* folder = ::mkdtemp(pattern.data());
    if (!folder) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    ::setenv("RIGSCAN_REPORTER_PATH", folder, 1);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::rmdir(folder);
    return 0;
}

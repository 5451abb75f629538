// Printing: the PDF of a generated report of about 1 MiB (XML form), opened
// as a report document (nothing is gathered). Each iteration is the print
// command as a client runs it: the rich text made, laid out into pages and
// written as a PDF. The counters show that every paragraph is laid out once.
// Then the PDF of one value of 40,000 and of 160,000 characters.
#include "BenchSupport.h"
#include "ReportGenerator.h"

#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

std::string folder;  // a temporary folder: the report document and the PDFs

// Keeps the print command's outcome.
class BenchDocument : public rg::RGDocument {
public:
    static std::shared_ptr<BenchDocument> make() { return std::shared_ptr<BenchDocument>(new BenchDocument); }
    void runModalPrintOperation(const std::shared_ptr<rg::PrintOperation>& operation, PrintCompletion,
                                void*) override {
        result = operation->runOperation();
        paragraphs = 0;
        const std::u16string& text =
            static_cast<rg::TextView&>(*operation->view()).textStorage().string().utf16();
        paragraphs = static_cast<int>(std::count(text.begin(), text.end(), u'\n'));
        if (!text.empty() && text.back() != u'\n') ++paragraphs;
    }
    rg::PrintResult result;
    int paragraphs = 0;
};

// Opens the report document and runs the print command to a PDF once per
// iteration; null (and the benchmark skipped) when either fails.
std::shared_ptr<BenchDocument> printEachIteration(benchmark::State& state, const std::string& rgx,
                                                  const std::string& pdf) {
    std::shared_ptr<BenchDocument> document = BenchDocument::make();
    std::optional<rg::DocumentError> error;
    if (!document->readFromURL(rgx, rg::RGDocument::kSystemReportType, error)) {
        state.SkipWithError("cannot open the report document");
        return nullptr;
    }
    document->printInfo()->destination = rg::PrintSettings::Destination::PdfFile;
    document->printInfo()->pdfPath = pdf;
    for (auto _ : state) {
        document->printShowingPrintPanel(false);
        if (!document->result.ok) {
            state.SkipWithError(document->result.error.c_str());
            return nullptr;
        }
    }
    return document;
}

void pdfOfReport(benchmark::State& state) {
    const std::string rgx = folder + "/report.rgx";
    const rg::PlistValue report = rg::bench::generateReport(std::size_t(state.range(0)) << 20);
    const std::string xml = rg::writePlistXml(report, rg::XmlInvalidChars::Replace).bytes;
    if (!rg::bench::writeWholeFile(rgx, xml)) {
        state.SkipWithError("cannot write the report document");
        return;
    }
    const std::string pdf = folder + "/report.pdf";
    std::shared_ptr<BenchDocument> document = printEachIteration(state, rgx, pdf);
    if (!document) return;
    struct stat st {};
    ::stat(pdf.c_str(), &st);
    state.counters["xml_MiB"] = static_cast<double>(xml.size()) / rg::bench::kMiB;
    state.counters["pdf_MiB"] = static_cast<double>(st.st_size) / rg::bench::kMiB;
    state.counters["pages"] = document->result.pages;
    state.counters["paragraphs"] = document->paragraphs;
    state.counters["laid_out"] = document->result.paragraphsLaidOut;
    state.counters["laid_out_once"] = document->result.paragraphsLaidOut == document->paragraphs ? 1 : 0;
    ::unlink(pdf.c_str());
    ::unlink(rgx.c_str());
}

// One item whose one value is a run of state.range(0) characters without a
// place to break: the layout's cost per character stays flat as it grows.
void pdfOfOneLongValue(benchmark::State& state) {
    const std::string rgx = folder + "/long.rgx";
    rg::PlistValue item = rg::PlistValue::dictionary();
    item.set("_name", rg::PlistValue::string("os_overview"));
    item.set("local_host_name", rg::PlistValue::string("host"));
    item.set("value", rg::PlistValue::string(std::string(static_cast<std::size_t>(state.range(0)), 'x')));
    rg::PlistValue items = rg::PlistValue::array();
    items.append(item);
    rg::PlistValue record = rg::PlistValue::dictionary();
    record.set("_dataType", rg::PlistValue::string("RGSoftwareDataType"));
    record.set("_items", items);
    rg::PlistValue records = rg::PlistValue::array();
    records.append(record);
    if (!rg::bench::writeWholeFile(rgx, rg::writePlistXml(records).bytes)) {
        state.SkipWithError("cannot write the report document");
        return;
    }
    const std::string pdf = folder + "/long.pdf";
    std::shared_ptr<BenchDocument> document = printEachIteration(state, rgx, pdf);
    if (!document) return;
    state.SetItemsProcessed(state.iterations() * state.range(0));  // characters of the value
    state.counters["pages"] = document->result.pages;
    ::unlink(pdf.c_str());
    ::unlink(rgx.c_str());
}

}  // namespace

BENCHMARK(pdfOfReport)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(pdfOfOneLongValue)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    // An empty folder of reporter packages: no installed package is found.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/rg-printbench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    folder = pattern;
    ::setenv("RIGSCAN_REPORTER_PATH", folder.c_str(), 1);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::rmdir(folder.c_str());
    return 0;
}

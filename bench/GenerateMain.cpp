// rg-bench-gen: writes a generated report document to a file, for the
// comparisons with other property-list tools.
//   rg-bench-gen SIZE_MB OUT.xml|OUT.bplist [SEED]
#include "BenchSupport.h"
#include "ReportGenerator.h"

#include <RGSupport/PlistCodec.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Arguments are checked first, then the report is generated, encoded whole in memory and only then
// written, so a failed encoding never touches the output file. Exit status 2 means bad arguments,
// 1 a failed encoding or write.
int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: rg-bench-gen SIZE_MB OUT.xml|OUT.bplist [SEED]\n");
        return 2;
    }
    char* end = nullptr;
    double megabytes = std::strtod(argv[1], &end);
    // Written as a negated range so that NaN, which strtod accepts, is refused too; empty text
    // parses as 0 and fails the lower bound.
    if (*end != '\0' || !(megabytes > 0 && megabytes <= 4096)) {
        std::fprintf(stderr, "rg-bench-gen: bad size: %s\n", argv[1]);
        return 2;
    }
    std::uint64_t seed = 1;
    if (argc == 4) {
        seed = std::strtoull(argv[3], &end, 10);
        if (*end != '\0') {
            std::fprintf(stderr, "rg-bench-gen: bad seed: %s\n", argv[3]);
            return 2;
        }
    }
    std::string out = argv[2];
    // Multiplied before the cast, so fractions count: 0.5 asks for half of kMiB.
    rg::PlistValue report = rg::bench::generateReport(static_cast<std::size_t>(megabytes * rg::bench::kMiB), seed);
    // Any name without the .bplist ending gets XML.
    rg::PlistWriteResult written = rg::bench::endsWith(out, ".bplist") ? rg::writePlistBinary(report)
                                                                        : rg::writePlistXml(report);
    if (!written.ok) {
        std::fprintf(stderr, "rg-bench-gen: %s\n", written.error.c_str());
        return 1;
    }
    if (!rg::bench::writeWholeFile(out, written.bytes)) {
        std::fprintf(stderr, "rg-bench-gen: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}

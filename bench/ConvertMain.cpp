// rg-bench-convert: one whole-process conversion through the library, the
// way a tool would do it (read the file, parse, write the other form), with
// the time of each step and the peak resident set.
//   rg-bench-convert IN OUT.bplist|OUT.xml
// Prints one line: in_bytes out_bytes read_s parse_s write_s total_s peak_rss_kib
#include "BenchSupport.h"

#include <RGSupport/PlistCodec.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    auto start = std::chrono::steady_clock::now();
    if (argc != 3) {
        std::fprintf(stderr, "usage: rg-bench-convert IN OUT.bplist|OUT.xml\n");
        return 2;
    }
    std::string in = argv[1], out = argv[2];
    std::string bytes;
    if (!rg::bench::readWholeFile(in, bytes)) {
        std::fprintf(stderr, "rg-bench-convert: cannot read %s\n", in.c_str());
        return 1;
    }
    double read = rg::bench::secondsSince(start);

    rg::PlistParseResult parsed = rg::parsePlist(bytes, rg::kPlistFormsDocument, rg::PlistMutability::Immutable);
    if (!parsed.ok()) {
        std::fprintf(stderr, "rg-bench-convert: %s: %s\n", in.c_str(), parsed.error.c_str());
        return 1;
    }
    double parse = rg::bench::secondsSince(start) - read;
    // The value holds its own copies: the input is not needed while writing.
    std::size_t inBytes = bytes.size();
    std::string().swap(bytes);

    rg::PlistWriteResult written = rg::bench::endsWith(out, ".xml")
                                       ? rg::writePlistXml(parsed.value, rg::XmlInvalidChars::Replace)
                                       : rg::writePlistBinary(parsed.value);
    if (!written.ok || !rg::bench::writeWholeFile(out, written.bytes)) {
        std::fprintf(stderr, "rg-bench-convert: cannot write %s: %s\n", out.c_str(), written.error.c_str());
        return 1;
    }
    double write = rg::bench::secondsSince(start) - read - parse;
    std::printf("%zu %zu %.4f %.4f %.4f %.4f %ld\n", inBytes, written.bytes.size(), read, parse, write,
                rg::bench::secondsSince(start), rg::bench::peakRssKiB());
    return 0;
}

// What the library hands the print module (rgsupport-print.so): the text of
// one job, the page geometry and the destination. The module lays the text
// out, draws the pages and sends them on; it has one entry point,
// rg_print_run_job, that fills a PageJobResult.
#pragma once

#include <RGSupport/AttributedString.h>

#include <string>

namespace rg::detail {

struct PageJob {
    const AttributedString* text = nullptr;
    double viewWidth = 800;  // points: the text is laid out at this width
    bool fitToWidth = true;  // scaled to the printable width, else drawn at its size (and clipped)
    bool verticallyCentered = false;  // each page's lines centred between the top and bottom margins
    double paperWidth = 595.276, paperHeight = 841.89, margin = 36;
    std::string paperName;
    bool toPrinter = false;
    int pdfFd = -1;           // the PDF's file when not to a printer
    const char* printer = nullptr;  // by name; the default printer when null
    std::string title;
};

struct PageJobResult {
    bool ok = false;
    std::string error;
    int pages = 0;
    int paragraphsLaidOut = 0;
};

using RunPageJob = void (*)(const PageJob* job, PageJobResult* result);
inline constexpr const char* kPrintModule = "rgsupport/rgsupport-print.so";
inline constexpr const char* kPrintEntryPoint = "rg_print_run_job";

}  // namespace rg::detail

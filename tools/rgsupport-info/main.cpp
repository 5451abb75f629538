// rgsupport-info: what the library sees on this machine — its own package
// and the reporter packages it found. A quick check of an installation.
#include <RGSupport/PluginBundle.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s\n", argv[0]);
        return 2;
    }
    auto library = rg::PluginBundle::libraryBundle();
    std::printf("RGSupport %s\n", library ? library->version().value_or("?").c_str() : "?");
    std::printf("library package: %s\n", library ? library->path().c_str() : "(missing)");
    const auto& bundles = rg::RGReporter::reporterBundles();
    std::printf("reporter packages: %zu\n", bundles.size());
    for (const auto& [identifier, bundle] : bundles) {
        std::string dataType(bundle->manifestValue(rg::keys::kManifestDataType).stringValue());
        std::printf("  %-40s %-28s %s\n", identifier.c_str(), dataType.empty() ? "-" : dataType.c_str(),
                    bundle->path().c_str());
    }
    return library ? 0 : 1;
}

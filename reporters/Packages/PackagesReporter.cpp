// The packages reporter: one item per package in dpkg's database that is on
// the machine, and per package of rpm's database where there is one, by
// name: version, architecture, installed size (a byte count), the install
// date where rpm or dpkg's file list tells it and, when it is not fully
// installed, its state. A long list that
// says much about a machine, so the data type is listed at full only.
#include <RGSupport/InstalledPackages.h>
#include <RGSupport/Log.h>
#include <RGSupport/PathContext.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>

#include <string>

namespace {

class PackagesReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        const rg::InstalledPackages installed = rg::readInstalledPackages(rg::PathContext::system());
        if (installed.truncated)
            rg::logMessage("The package database is larger than the reading limit; only its first packages are listed");
        rg::PlistValue items = dictionary.get(rg::keys::kItems);
        for (const rg::InstalledPackage& package : installed.packages) {
            rg::PlistValue item = rg::PlistValue::dictionary();
            item.set(rg::keys::kName, rg::PlistValue::string(package.name));
            // Versions and architectures as the package manager writes them ("_isLiteral" in the properties file).
            if (!package.version.empty()) item.set("package_version", rg::PlistValue::string(package.version));
            if (!package.architecture.empty())
                item.set("package_architecture", rg::PlistValue::string(package.architecture));
            if (package.sizeBytes) item.set("package_size", rg::PlistValue::unsignedInteger(*package.sizeBytes));
            if (package.installedAt)  // a date, seconds since 2001
                item.set("package_install_date", rg::PlistValue::date(static_cast<double>(*package.installedAt) - 978307200.0));
            if (package.state != "installed") item.set("package_state", rg::PlistValue::string(package.state));
            items.append(item);
        }
        return dictionary;
    }
};

}  // namespace

RG_REPORTER_CLASS(PackagesReporter)

// The kernel modules reporter: one item per loaded module, by name: size (a
// byte count), use count, the modules that use it, version, whether its
// file (plain or compressed) is signed, by whom, with which key and hash,
// taint flags, and its
// state while it is loading or unloading. Listed at full only, which is
// also why reading the module files' ends costs nothing below full.
#include <RGSupport/KernelModules.h>
#include <RGSupport/PathContext.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>

#include <algorithm>
#include <string>

namespace {

class KernelModulesReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        std::vector<rg::KernelModule> modules = rg::readKernelModules(rg::PathContext::system(), true);
        std::sort(modules.begin(), modules.end(),
                  [](const rg::KernelModule& a, const rg::KernelModule& b) { return a.name < b.name; });
        rg::PlistValue items = dictionary.get(rg::keys::kItems);
        for (const rg::KernelModule& module : modules) {
            rg::PlistValue item = rg::PlistValue::dictionary();
            item.set(rg::keys::kName, rg::PlistValue::string(module.name));
            if (module.sizeBytes) item.set("module_size", rg::PlistValue::unsignedInteger(*module.sizeBytes));
            if (module.useCount) item.set("module_use_count", rg::PlistValue::integer(*module.useCount));
            if (!module.users.empty()) {
                rg::PlistValue users = rg::PlistValue::array();
                for (const std::string& user : module.users) users.append(rg::PlistValue::string(user));
                item.set("module_used_by", users);
            }
            // Versions and the kernel's taint letters as written ("_isLiteral" in the properties file).
            if (module.version) item.set("module_version", rg::PlistValue::string(*module.version));
            if (module.isSigned) item.set("module_signed", rg::PlistValue::string(*module.isSigned ? "yes" : "no"));
            if (module.signer) item.set("module_signer", rg::PlistValue::string(*module.signer));
            if (module.signatureKey) item.set("module_signature_key", rg::PlistValue::string(*module.signatureKey));
            if (module.signatureHash) item.set("module_signature_hash", rg::PlistValue::string(*module.signatureHash));
            if (!module.taint.empty()) item.set("module_taint", rg::PlistValue::string(module.taint));
            if (!module.state.empty() && module.state != "Live")
                item.set("module_state", rg::PlistValue::string(module.state));
            items.append(item);
        }
        return dictionary;
    }
};

}  // namespace

RG_REPORTER_CLASS(KernelModulesReporter)

// The reporter base class: one shared instance per reporter class, the
// package that holds a reporter's code, the standard metadata of a report
// record and the property definitions read from properties files.
#include <RGSupport/Log.h>
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/TrustedPath.h>

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <typeinfo>
#include <unordered_map>

namespace rg {

// RGReporter itself is a class of the library's own package.
RG_REPORTER_CLASS(RGReporter)

namespace {

// Seconds from 1970-01-01 to 2001-01-01, the epoch of property-list dates.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

// The class that sharedReporter is constructing on this thread, so that
// the instance knows its class (and so its package) from its constructor on.
thread_local const ClassInfo* tConstructing = nullptr;

struct SharedReporters {
    // Recursive: a reporter's constructor may ask for another shared reporter.
    std::recursive_mutex mutex;
    std::unordered_map<const ClassInfo*, RGReporter*> instances;  // never destroyed
};

SharedReporters& sharedReporters() {
    static SharedReporters* instance = new SharedReporters();
    return *instance;
}

const ClassInfo* baseClass() {
    static const ClassInfo* info = ClassRegistry::classNamed("RGReporter");
    return info;
}

double currentDate() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count() - kSecondsFrom1970To2001;
}

std::string classDescription(const ClassInfo& info) {
    if (!info.bundle) return "Class " + info.name;
    return "Class " + info.name + " in " + info.bundle->path();
}

[[noreturn]] void throwManifestError(const PluginBundle& bundle, std::string_view what) {
    throw RGException("RGInvalidArgumentException", bundle.path() + ": manifest.plist " + std::string(what));
}

// A copy of a definition with one setting turned on.
PlistValue withSetting(const PlistValue& definition, std::string_view setting) {
    PlistValue copy = definition.isDictionary() ? definition.deepCopy() : PlistValue::dictionary();
    copy.set(setting, PlistValue::boolean(true));
    return copy;
}

// Adds the definitions of a package's RGProperties.plist to result.
void addDefinitions(PlistValue& result, const std::shared_ptr<PluginBundle>& bundle) {
    PlistValue definitions;
    if (bundle) {
        if (std::optional<std::string> file = bundle->pathForResource(keys::kPropertiesResource, "plist"))
            definitions = readPlistDictionary(*file);
    }
    if (!definitions.isDictionary()) {
        std::optional<std::string> folder;
        if (bundle) folder = bundle->resourcePath();
        logFormat("Error reading or parsing RGProperties.plist from: %@",
                  {folder ? std::optional<std::string_view>(*folder) : std::nullopt});
        return;
    }
    for (const PlistDictEntry& entry : definitions.entries()) result.set(entry.key, entry.value);
}

}  // namespace

RGException::RGException(std::string name, std::string reason)
    : name_(std::move(name)), reason_(std::move(reason)),
      description_(reason_.empty() ? name_ : name_ + ": " + reason_) {}

RGReporter::RGReporter() : class_(tConstructing) { tConstructing = nullptr; }

RGReporter::~RGReporter() = default;

RGReporter* RGReporter::sharedReporter(const ClassInfo* reporterClass) {
    if (!reporterClass) return nullptr;
    SharedReporters& shared = sharedReporters();
    std::lock_guard<std::recursive_mutex> lock(shared.mutex);
    if (auto it = shared.instances.find(reporterClass); it != shared.instances.end()) return it->second;
    if (reporterClass->kind != ClassKind::Reporter || !reporterClass->create) {
        logMessage(classDescription(*reporterClass) + " is not a reporter class");
        return nullptr;
    }
    Object* object;
    tConstructing = reporterClass;
    try {
        object = reporterClass->create();
    } catch (...) {
        tConstructing = nullptr;
        throw;
    }
    tConstructing = nullptr;
    auto* reporter = dynamic_cast<RGReporter*>(object);
    if (!reporter) {
        logMessage(classDescription(*reporterClass) + " does not derive from RGReporter");
        delete object;
        return nullptr;
    }
    reporter->class_ = reporterClass;
    shared.instances.emplace(reporterClass, reporter);
    return reporter;
}

RGReporter* RGReporter::sharedReporter() { return sharedReporter(baseClass()); }

std::string RGReporter::className() const {
    if (class_) return class_->name;
    const char* mangled = typeid(*this).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    if (name.compare(0, 4, "rg::") == 0) name.erase(0, 4);
    return name;
}

std::shared_ptr<PluginBundle> RGReporter::bundle() {
    std::call_once(bundleOnce_, [this] {
        bundle_ = class_ ? PluginBundle::bundleForClass(class_) : PluginBundle::libraryBundle();
    });
    return bundle_;
}

std::string RGReporter::localizedStringForKey(std::string_view key) {
    std::shared_ptr<PluginBundle> package = bundle();
    if (!package) return std::string(key);
    return package->localizedString(key);
}

PlistValue RGReporter::updateDictionary(PlistValue dictionary) {
    if (!dictionary.isDictionary() || !dictionary.isMutable())
        throw RGException("RGInvalidArgumentException", "updateDictionary needs a mutable dictionary");
    std::shared_ptr<PluginBundle> package = bundle();
    if (!package) throw RGException("RGInternalInconsistencyException", className() + " has no package");

    // 1. The data type.
    PlistValue dataType = package->manifestValue(keys::kManifestDataType);
    if (dataType.isNull()) throwManifestError(*package, "has no RGDataType");
    if (!dataType.isString()) throwManifestError(*package, "has an RGDataType that is not a string");
    dictionary.set(keys::kDataType, dataType);

    // 2, 3. Parent and detail level, copied unchanged when the manifest has them.
    if (PlistValue parent = package->manifestValue(keys::kManifestParentDataType)) dictionary.set(keys::kParentDataType, parent);
    if (PlistValue level = package->manifestValue(keys::kManifestDetailLevel)) dictionary.set(keys::kDetailLevel, level);

    // 4. One version entry per package that filled the record; a package
    // that tells no version gets an empty one, and still reports.
    std::optional<std::string> identifier = package->bundleIdentifier();
    if (!identifier) throwManifestError(*package, "has no Identifier");
    PlistValue current = dictionary.get(keys::kVersionInfo);
    PlistValue versions = current.isDictionary() ? current.deepCopy() : PlistValue::dictionary();
    versions.set(*identifier, PlistValue::string(package->version().value_or("")));
    dictionary.set(keys::kVersionInfo, versions);

    // 5. Items, left alone when present.
    if (!dictionary.contains(keys::kItems)) dictionary.set(keys::kItems, PlistValue::array());

    // 6. Definitions, added to those already there.
    PlistValue definitions = propertiesDictionary();
    PlistValue existing = dictionary.get(keys::kProperties);
    if (existing.isDictionary()) {
        if (!existing.isMutable()) {
            existing = existing.deepCopy();
            dictionary.set(keys::kProperties, existing);
        }
        for (const PlistDictEntry& entry : definitions.entries()) existing.set(entry.key, entry.value);
    } else {
        dictionary.set(keys::kProperties, definitions);
    }

    // 7. When.
    dictionary.set(keys::kTimeStamp, PlistValue::date(currentDate()));
    return dictionary;
}

void RGReporter::noteNeedsRoot(PlistValue& dictionary, std::string_view fact) {
    if (!dictionary.isDictionary() || fact.empty() || isPrivilegedProcess()) return;
    PlistValue facts = dictionary.get(keys::kNeedsRoot);
    if (!facts.isArray() || !facts.isMutable()) {
        facts = facts.isArray() ? facts.deepCopy() : PlistValue::array();
        dictionary.set(keys::kNeedsRoot, facts);
    }
    for (const PlistValue& listed : facts.elements())
        if (listed.isString() && listed.stringValue() == fact) return;
    facts.append(PlistValue::string(fact));
}

PlistValue RGReporter::propertiesDictionary() { return propertiesDictionaryOfBundle(bundle()); }

PlistValue RGReporter::propertiesDictionaryOfBundle(const std::shared_ptr<PluginBundle>& package) {
    PlistValue result = PlistValue::dictionary();
    // The library's definitions, whatever the receiver's class; then the
    // reporter's, each replacing the library's definition of its identifier whole.
    addDefinitions(result, PluginBundle::bundleForClass(baseClass()));
    addDefinitions(result, package);

    PlistValue size = result.get(keys::kSize);
    PlistValue freeSpace = result.get(keys::kFreeSpace);
    if (size && freeSpace) {
        // Items carry both the preformatted text and the byte count; only
        // the byte counts are shown.
        result.set(keys::kSize, withSetting(size, keys::kDeprecated));
        result.set(keys::kFreeSpace, withSetting(freeSpace, keys::kDeprecated));
        result.set(keys::kSizeInBytes, withSetting(size, keys::kIsByteSize));
        result.set(keys::kFreeSpaceInBytes, withSetting(freeSpace, keys::kIsByteSize));
    }
    return result;
}

}  // namespace rg

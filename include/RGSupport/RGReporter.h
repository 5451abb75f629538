// RGReporter: the base class of every reporter. A reporter package's
// principal class derives from it, overrides updateDictionary() to fill the
// report record of its data type, and registers itself with
// RG_REPORTER_CLASS(ClassName) in one of its source files.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/Object.h>
#include <RGSupport/PlistValue.h>
#include <RGSupport/PluginBundle.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace rg {

// What a reporter throws when it fails; the in-process gatherer records it.
// Its description is "<name>: <reason>" (the name alone when the reason is
// empty).
class RG_EXPORT RGException : public std::exception {
public:
    RGException(std::string name, std::string reason);
    const std::string& name() const noexcept { return name_; }
    const std::string& reason() const noexcept { return reason_; }
    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& description() const noexcept { return description_; }

private:
    std::string name_;
    std::string reason_;
    std::string description_;
};

class RG_EXPORT RGReporter : public Object {
public:
    RGReporter();
    ~RGReporter() override;

    // The one instance of a reporter class, constructed on first use. Each
    // registered class (by package and name) has its own. Null (and a log
    // line) when the class was not registered as a reporter or its instance
    // is not an RGReporter. An exception from the constructor passes through.
    static RGReporter* sharedReporter(const ClassInfo* reporterClass);
    // The shared instance of RGReporter itself.
    static RGReporter* sharedReporter();

    // The class this instance was made as (null when made directly, outside
    // sharedReporter). Known from the constructor on.
    const ClassInfo* reporterClass() const noexcept { return class_; }
    std::string className() const;

    // Overridable, in this order.
    virtual std::string localizedStringForKey(std::string_view key);
    virtual PlistValue updateDictionary(PlistValue dictionary);
    virtual PlistValue propertiesDictionary();
    virtual std::shared_ptr<PluginBundle> bundle();

    // Notes in dictionary, the record being filled, that fact (an English
    // name such as "memory modules", which the string tables translate) was
    // left out because its source is readable by root only. Nothing for a
    // privileged process, which was not refused for want of privilege; each
    // fact is listed once. Call it where the root-only source was skipped:
    //     if (machine.isDenied(kTablePath)) noteNeedsRoot(dictionary, "memory modules");
    static void noteNeedsRoot(PlistValue& dictionary, std::string_view fact);

    // What RGReporter's own propertiesDictionary() gives for a reporter of
    // package, read from the files alone: no code is loaded.
    static PlistValue propertiesDictionaryOfBundle(const std::shared_ptr<PluginBundle>& package);

    // Discovery: the package table (bundle identifier -> package), built once.
    static const std::map<std::string, std::shared_ptr<PluginBundle>>& reporterBundles();
    // The packages that declare dataType, or null when none does.
    static const std::vector<std::shared_ptr<PluginBundle>>* reporterBundlesForDataType(std::string_view dataType);
    // For a run that names the data types it gathers, told before anything
    // is discovered: every package's folder is still checked and its
    // manifest read, but the checks of a package's code (and, as root, of
    // its manifest and code files) wait until its data type, or a package
    // of the same identifier, is asked for, or the whole table. What is
    // found is what the whole table holds. False once discovery has begun.
    static bool setDiscoveryFocus(std::vector<std::string> dataTypes);
    // True while a focus is set and the whole table is not built yet.
    static bool isDiscoveryFocused();
    // Discovers what this process will use: the focused data types' packages
    // with a focus, else the whole table.
    static void discoverReporterBundles();
    static bool isRunningFromInstaller();
    // The folders that discovery searches, in order, for the current
    // environment (RIGSCAN_REPORTER_PATH, else system, site, user).
    static std::vector<std::string> reporterSearchFolders();

private:
    const ClassInfo* class_ = nullptr;
    std::once_flag bundleOnce_;
    std::shared_ptr<PluginBundle> bundle_;
};

}  // namespace rg

// Registers a reporter class; use once per package, in any source file.
#define RG_REPORTER_CLASS(Class)                                                                      \
    static_assert(std::is_base_of_v<::rg::RGReporter, Class>, #Class " must derive from rg::RGReporter"); \
    namespace {                                                                                       \
    [[maybe_unused]] const bool RG_DETAIL_CONCAT(rg_reporter_registered_, __COUNTER__) =              \
        ::rg::ClassRegistry::registerClass(                                                           \
            #Class, []() -> ::rg::Object* { return new Class(); }, ::rg::ClassKind::Reporter);        \
    }

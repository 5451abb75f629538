// The root object class and the registry of classes by name. Plug-in code
// registers its classes when it is loaded (RG_CLASS, or RG_REPORTER_CLASS
// for reporters); the registry records which package holds each class.
#pragma once

#include <RGSupport/Export.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rg {

class PluginBundle;

class RG_EXPORT Object {
public:
    virtual ~Object();
};

using ObjectFactory = Object* (*)();

// What a registration macro declares about a class.
enum class ClassKind {
    Plain,     // any Object
    Reporter,  // derives from RGReporter (checked at compile time)
};

struct ClassInfo {
    std::string name;
    ObjectFactory create = nullptr;
    ClassKind kind = ClassKind::Plain;
    // The package whose code registered the class; null for classes of the
    // library itself and of the program (see PluginBundle::bundleForClass).
    PluginBundle* bundle = nullptr;
    bool inLibrary = false;  // the code lives in librgsupport itself
};

class RG_EXPORT ClassRegistry {
public:
    // Called by the registration macros while code is loaded. Returns true
    // so that it can initialise a static. The package being loaded (if any)
    // is recorded as the class's package.
    static bool registerClass(const char* name, ObjectFactory factory, ClassKind kind) noexcept;

    // The class of that name registered outside any plug-in (by the library
    // or the program), else the first one registered by a plug-in.
    static const ClassInfo* classNamed(std::string_view name);
    // The class of that name registered by the code of one package.
    static const ClassInfo* classNamed(std::string_view name, const PluginBundle* bundle);
    // Every class registered by one package, in registration order.
    static std::vector<const ClassInfo*> classesOfBundle(const PluginBundle* bundle);
};

}  // namespace rg

#define RG_DETAIL_CONCAT2(a, b) a##b
#define RG_DETAIL_CONCAT(a, b) RG_DETAIL_CONCAT2(a, b)

// Registers a class derived from rg::Object under its name.
#define RG_CLASS(Class)                                                                              \
    namespace {                                                                                      \
    [[maybe_unused]] const bool RG_DETAIL_CONCAT(rg_class_registered_, __COUNTER__) =                \
        ::rg::ClassRegistry::registerClass(                                                          \
            #Class, []() -> ::rg::Object* { return new Class(); }, ::rg::ClassKind::Plain);          \
    }

// The machine behind a report: its name, model, serial number and model
// icon, read from the hardware and software reports, and the document's
// window controller.
#include <RGSupport/IconService.h>
#include <RGSupport/Log.h>
#include <RGSupport/Object.h>
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/ReportKeys.h>

#include <mutex>

namespace rg {

namespace {

constexpr std::string_view kHardwareDataType = "RGHardwareDataType";
constexpr std::string_view kSoftwareDataType = "RGSoftwareDataType";
constexpr std::string_view kWindowControllerClass = "RGWindowController";

std::optional<std::string> stringProperty(const PlistValue& item, std::string_view key) {
    const PlistValue value = item.get(key);
    if (!value.isString()) return std::nullopt;
    return std::string(value.stringValue());
}

// The device-type table of the library's package, read once per process.
std::shared_ptr<IconService> sharedIconService(const std::shared_ptr<PluginBundle>& framework) {
    static std::once_flag once;
    static std::shared_ptr<IconService> service;
    std::call_once(once, [&framework] {
        PlistValue table;
        if (framework) {
            if (std::optional<std::string> path = framework->pathForResource("DeviceTypes", "plist")) {
                PlistParseResult parsed = readPlistFile(*path, kPlistFormXml);
                if (parsed.ok() && parsed.value.isDictionary())
                    table = parsed.value;
                else
                    logFormat("Cannot read the device-type table %@: %@", {*path, parsed.error});
            }
        }
        service = std::make_shared<IconService>(table, IconService::defaultIconFolders());
    });
    return service;
}

}  // namespace

PlistValue RGDocument::_lastItemOfDataType(std::string_view dataType) {
    const PlistValue report = reportForDataType(dataType);
    const PlistValue items = report.get(keys::kItems);
    if (!items.isArray() || items.empty()) return {};
    const PlistValue last = items.last();
    return last.isDictionary() ? last : PlistValue();
}

std::string RGDocument::computerName() {
    return stringProperty(_lastItemOfDataType(kSoftwareDataType), "local_host_name").value_or(std::string());
}

std::optional<std::string> RGDocument::serialNumber() {
    return stringProperty(_lastItemOfDataType(kHardwareDataType), "serial_number");
}

std::string RGDocument::modelName() {
    const std::optional<std::string> machineName =
        stringProperty(_lastItemOfDataType(kHardwareDataType), "machine_name");
    if (!machineName) return localizedStringForKey(std::nullopt, kHardwareDataType);
    return localizedStringForKey(*machineName, kHardwareDataType);
}

void RGDocument::setIconService(std::shared_ptr<IconService> service) { _iconService = std::move(service); }

std::shared_ptr<Image> RGDocument::modelIcon() {
    if (_modelIcon) return _modelIcon;
    const std::shared_ptr<IconService> service = _iconService ? _iconService : sharedIconService(_frameworkBundle);
    if (!service) return nullptr;
    const PlistValue item = _lastItemOfDataType(kHardwareDataType);
    // The model's name first; a name that says nothing of the machine's kind
    // ("X570D4U") gives the fallback type, and then the hypervisor and the
    // chassis type, where the report has them, are asked in turn.
    std::optional<std::string> type = service->typeIdentifierForModelCode(stringProperty(item, "machine_name"));
    for (std::string_view hint : {"hypervisor", "chassis_type"}) {
        if (type && *type != service->fallbackTypeIdentifier()) break;
        const std::optional<std::string> code = stringProperty(item, hint);
        if (!code) continue;
        const std::optional<std::string> hinted = service->typeIdentifierForModelCode(*code);
        if (hinted && *hinted != service->fallbackTypeIdentifier()) type = hinted;
    }
    if (!type) return nullptr;
    std::shared_ptr<Image> icon = service->iconForTypeIdentifier(*type);
    if (!icon) return nullptr;  // asked again on the next call
    _modelIcon = std::move(icon);
    return _modelIcon;
}

void RGDocument::makeWindowControllers() {
    // The window may show its title as it is made.
    setDisplayName(modelName());
    const ClassInfo* info = ClassRegistry::classNamed(kWindowControllerClass);
    if (!info || !info->create) return;  // a client without windows
    std::unique_ptr<Object> object(info->create());
    auto* controller = dynamic_cast<WindowController*>(object.get());
    if (!controller) {
        logFormat("The class %@ is not a window controller", {kWindowControllerClass});
        return;
    }
    object.release();
    addWindowController(std::shared_ptr<WindowController>(controller));
}

}  // namespace rg

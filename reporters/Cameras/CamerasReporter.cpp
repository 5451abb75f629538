// The cameras reporter: one item per video capture device (a camera, a
// capture or tuner card): its name, driver, bus, vendor and product ids,
// its device nodes and, on the live machine, the formats it captures in.
#include <RGSupport/PathContext.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/VideoDevices.h>

#include <string>

namespace {

rg::PlistValue stringArray(const std::vector<std::string>& texts) {
    rg::PlistValue array = rg::PlistValue::array();
    for (const std::string& text : texts) array.append(rg::PlistValue::string(text));
    return array;
}

class CamerasReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        rg::PlistValue items = dictionary.get(rg::keys::kItems);
        for (const rg::VideoDevice& device : rg::listVideoDevices(rg::PathContext::system())) {
            rg::PlistValue item = rg::PlistValue::dictionary();
            item.set(rg::keys::kName, rg::PlistValue::string(device.name));
            // Driver names, ids and node names as the kernel writes them ("_isLiteral").
            if (device.driver) item.set("camera_driver", rg::PlistValue::string(*device.driver));
            if (device.bus) item.set("camera_bus", rg::PlistValue::string(*device.bus));
            if (device.deviceId) item.set("camera_device_id", rg::PlistValue::string(*device.deviceId));
            item.set("camera_nodes", stringArray(device.nodes));
            if (!device.formats.empty()) item.set("camera_formats", stringArray(device.formats));
            items.append(item);
        }
        return dictionary;
    }
};

}  // namespace

RG_REPORTER_CLASS(CamerasReporter)

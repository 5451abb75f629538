#include <RGSupport/RGDevice.h>
#include <RGSupport/RGStorageReporter.h>
#include <RGSupport/ReportKeys.h>

namespace rg {

PlistValue RGStorageReporter::updateDictionary(PlistValue dictionary) {
    RGReporter::updateDictionary(dictionary);
    PlistValue items = dictionary.get(keys::kItems);
    const PlistValue controllers = RGDevice::storageItems(bus_);
    for (const PlistValue& controller : controllers.elements()) items.append(controller);
    // A disk's node is root's (and the disk group's): without it, no SMART status and no labels.
    const devices::VolumeInfoService::Refused refused = devices::VolumeInfoService::refused();
    if (refused.smartStatus) noteNeedsRoot(dictionary, "SMART status");
    if (refused.volumeLabels) noteNeedsRoot(dictionary, "volume labels");
    return dictionary;
}

}  // namespace rg

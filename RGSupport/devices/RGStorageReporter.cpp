/*
 * Appends the storage controllers of one bus to a report's items, after the base reporter has been
 * given the same dictionary.
 */
#include <RGSupport/RGDevice.h>
#include <RGSupport/RGStorageReporter.h>
#include <RGSupport/ReportKeys.h>

namespace rg {

PlistValue RGStorageReporter::updateDictionary(PlistValue dictionary) {
    RGReporter::updateDictionary(dictionary);
    PlistValue items = dictionary.get(keys::kItems);
    const PlistValue controllers = RGDevice::storageItems(bus_);
    for (const PlistValue& controller : controllers.elements()) items.append(controller);
    return dictionary;
}

}  // namespace rg

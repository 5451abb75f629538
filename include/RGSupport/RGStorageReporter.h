// The base of the storage reporters: one data type per kind of storage bus,
// its controllers as items and their disks (RGDevice items with volumes)
// below them. A package's principal class only names its bus:
//
//   class NVMeReporter : public rg::RGStorageReporter {
//   public:
//       NVMeReporter() : RGStorageReporter(rg::devices::StorageBus::NVMe) {}
//   };
//   RG_REPORTER_CLASS(NVMeReporter)
#pragma once

#include <RGSupport/DeviceServices.h>
#include <RGSupport/Export.h>
#include <RGSupport/RGReporter.h>

namespace rg {

class RG_EXPORT RGStorageReporter : public RGReporter {
public:
    explicit RGStorageReporter(devices::StorageBus bus) : bus_(bus) {}
    PlistValue updateDictionary(PlistValue dictionary) override;
    devices::StorageBus bus() const { return bus_; }

private:
    devices::StorageBus bus_;
};

}  // namespace rg

// The NVMe reporter: NVMe namespaces, under their controllers, each disk with its volumes.
#include <RGSupport/RGStorageReporter.h>

namespace {

class NVMeReporter : public rg::RGStorageReporter {
public:
    NVMeReporter() : RGStorageReporter(rg::devices::StorageBus::NVMe) {}
};

}  // namespace

RG_REPORTER_CLASS(NVMeReporter)

// The Fibre Channel reporter: Fibre Channel disks, under their host adapters, each disk with its volumes.
#include <RGSupport/RGStorageReporter.h>

namespace {

class FibreChannelReporter : public rg::RGStorageReporter {
public:
    FibreChannelReporter() : RGStorageReporter(rg::devices::StorageBus::FibreChannel) {}
};

}  // namespace

RG_REPORTER_CLASS(FibreChannelReporter)

// The Parallel ATA reporter: parallel ATA disks and drives, under their controllers, each disk with its volumes.
#include <RGSupport/RGStorageReporter.h>

namespace {

class ParallelATAReporter : public rg::RGStorageReporter {
public:
    ParallelATAReporter() : RGStorageReporter(rg::devices::StorageBus::ParallelATA) {}
};

}  // namespace

RG_REPORTER_CLASS(ParallelATAReporter)

// The SCSI reporter: SCSI and SAS disks and drives, under their host adapters, each disk with its volumes.
#include <RGSupport/RGStorageReporter.h>

namespace {

class ParallelSCSIReporter : public rg::RGStorageReporter {
public:
    ParallelSCSIReporter() : RGStorageReporter(rg::devices::StorageBus::SCSI) {}
};

}  // namespace

RG_REPORTER_CLASS(ParallelSCSIReporter)

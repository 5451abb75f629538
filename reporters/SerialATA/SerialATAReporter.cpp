// The SATA reporter: Serial ATA disks and drives, under their controllers, each disk with its volumes.
#include <RGSupport/RGStorageReporter.h>

namespace {

class SerialATAReporter : public rg::RGStorageReporter {
public:
    SerialATAReporter() : RGStorageReporter(rg::devices::StorageBus::SerialATA) {}
};

}  // namespace

RG_REPORTER_CLASS(SerialATAReporter)

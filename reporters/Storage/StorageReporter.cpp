// The Storage reporter: every other block device (virtio, memory cards, USB mass storage, loop devices in use, device-mapper and software RAID volumes), in groups, each disk with its volumes.
#include <RGSupport/RGStorageReporter.h>

namespace {

class StorageReporter : public rg::RGStorageReporter {
public:
    StorageReporter() : RGStorageReporter(rg::devices::StorageBus::Other) {}
};

}  // namespace

RG_REPORTER_CLASS(StorageReporter)

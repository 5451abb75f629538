// The video capture devices of /sys/class/video4linux (cameras, capture and
// tuner cards), grouped by the hardware they belong to, read through a path
// context; on the live machine also the formats their capture nodes offer.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PathContext.h>

#include <optional>
#include <string>
#include <vector>

namespace rg {

struct VideoDevice {
    std::string name;                    // the first node's name
    std::vector<std::string> nodes;      // "video0", "video1"
    std::optional<std::string> driver;   // "uvcvideo"
    std::optional<std::string> bus;      // "USB", "PCI", "Platform"
    std::optional<std::string> deviceId; // vendor and product ids: "1234:5678"
    std::vector<std::string> formats;    // "YUYV 4:2:2", "Motion-JPEG": only on the live machine
};

RG_EXPORT std::vector<VideoDevice> listVideoDevices(const PathContext& machine);

}  // namespace rg

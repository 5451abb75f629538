// The sound cards of the kernel's sound system (/proc/asound): each card's
// driver, names and codecs, a USB card's ids, and its PCM devices with
// their playback and capture streams, read through a path context.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PathContext.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rg {

struct SoundDevice {
    unsigned number = 0;       // the "0" of hw:1,0
    std::string name;          // "Analog", "HDMI 0"
    unsigned playback = 0, capture = 0;  // streams each way
};

struct SoundCodec {
    std::string name;                    // the codec's name as the driver reads it
    std::optional<std::string> vendorId; // "0x10ec0892"
};

struct SoundCard {
    unsigned number = 0;
    std::string id;        // "PCH": the card's short name
    std::string driver;    // "HDA-Intel"
    std::string name;      // the card's name
    std::string longName;  // with its address and interrupt
    std::vector<SoundCodec> codecs;
    std::optional<std::string> usbId;  // "1234:5678" for a USB card
    std::vector<SoundDevice> devices;
};

// The cards of a /proc/asound/cards text; devices and codecs are not in it.
RG_EXPORT std::vector<SoundCard> parseSoundCards(std::string_view cards);

RG_EXPORT std::vector<SoundCard> readSoundCards(const PathContext& machine);

}  // namespace rg

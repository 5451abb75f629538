// The audio reporter: one item per sound card (its driver, short name,
// codecs and, for a USB card, its ids) holding one item per PCM device with
// its ALSA name and its output (playback) and input (capture) streams.
#include <RGSupport/PathContext.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/SoundCards.h>

#include <string>

namespace {

class AudioReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        rg::PlistValue items = dictionary.get(rg::keys::kItems);
        for (const rg::SoundCard& card : rg::readSoundCards(rg::PathContext::system())) {
            rg::PlistValue item = rg::PlistValue::dictionary();
            item.set(rg::keys::kName, rg::PlistValue::string(!card.name.empty() ? card.name : card.id));
            // Names and ids as the driver gives them ("_isLiteral" in the properties file).
            if (!card.driver.empty()) item.set("audio_driver", rg::PlistValue::string(card.driver));
            if (!card.id.empty()) item.set("audio_card_id", rg::PlistValue::string(card.id));
            if (!card.codecs.empty()) {
                rg::PlistValue codecs = rg::PlistValue::array();
                for (const rg::SoundCodec& codec : card.codecs)
                    codecs.append(rg::PlistValue::string(codec.vendorId ? codec.name + " (" + *codec.vendorId + ")" : codec.name));
                item.set("audio_codecs", codecs);
            }
            if (card.usbId && !card.usbId->empty()) item.set("audio_usb_id", rg::PlistValue::string(*card.usbId));
            rg::PlistValue devices = rg::PlistValue::array();
            for (const rg::SoundDevice& device : card.devices) {
                rg::PlistValue entry = rg::PlistValue::dictionary();
                entry.set(rg::keys::kName, rg::PlistValue::string(device.name.empty() ? "PCM " + std::to_string(device.number) : device.name));
                entry.set("audio_alsa_device", rg::PlistValue::string("hw:" + std::to_string(card.number) + "," +
                                                                       std::to_string(device.number)));
                if (device.playback > 0) entry.set("audio_outputs", rg::PlistValue::integer(device.playback));
                if (device.capture > 0) entry.set("audio_inputs", rg::PlistValue::integer(device.capture));
                devices.append(entry);
            }
            if (devices.size() > 0) item.set(rg::keys::kItems, devices);
            items.append(item);
        }
        return dictionary;
    }
};

}  // namespace

RG_REPORTER_CLASS(AudioReporter)

// Sound cards from /proc/asound: "cards" names them (" 0 [PCH   ]: driver -
// name" and an indented long name), "pcm" lists every PCM device of every
// card ("00-03: name : name : playback 1 : capture 1"), and each card's
// folder holds its codecs ("codec#0", whose head names the chip) and, for
// USB, "usbid".
#include <RGSupport/SoundCards.h>

#include <charconv>
#include <cstdlib>

namespace rg {

namespace {

// Caps each of the two card lists at 1 MiB when they are read.
constexpr std::size_t kMaxListBytes = 1u << 20;
constexpr std::size_t kCodecHeadBytes = 4096;  // the chip's name and ids are at the top of a long file

// The result is a view into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Parsing stops at the first character that is not a digit, so "03" gives 3 and " 0 " gives 0.
// Text that does not start with a digit, and any value above 255, gives nothing.
std::optional<unsigned> leadingNumber(std::string_view text) {
    text = trimmed(text);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() || value > 255) return std::nullopt;
    return value;
}

// The lines are views into text, without their newlines. Blank lines stay as empty entries, but a
// final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        result.push_back(text.substr(0, end));
        // On a last line without a newline, end + 1 would pass the end of the text, which
        // remove_prefix does not allow.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return result;
}

// "00-03: HDMI 0 : HDMI 0 : playback 1" as card, device and facts.
void addPcmDevices(std::string_view pcm, std::vector<SoundCard>& cards) {
    for (std::string_view line : lines(pcm)) {
        const std::size_t dash = line.find('-'), colon = line.find(':');
        // Both numbers stand before the first colon, so a line whose first dash comes later,
        // inside a name, is not taken for a device.
        if (dash == std::string_view::npos || colon == std::string_view::npos || dash > colon) continue;
        const std::optional<unsigned> card = leadingNumber(line.substr(0, dash));
        // In "00-03:" the dash is at 2 and the colon at 5, so the two characters from 3 on give
        // device 3.
        const std::optional<unsigned> device = leadingNumber(line.substr(dash + 1, colon - dash - 1));
        if (!card || !device) continue;
        SoundDevice entry;
        entry.number = *device;
        std::string_view rest = line.substr(colon + 1);
        bool first = true;
        while (!rest.empty()) {
            // A separator is a colon with a space on each side, so a name with a bare colon in it
            // stays whole.
            const std::size_t next = std::min(rest.find(" : "), rest.size());
            const std::string_view field = trimmed(rest.substr(0, next));
            rest.remove_prefix(std::min(next + 3, rest.size()));
            if (first) {
                entry.name = std::string(field);
                first = false;
            } else if (field.starts_with("playback ")) {
                // An unreadable count becomes 0, and the device is still listed.
                entry.playback = leadingNumber(field.substr(9)).value_or(0);
            } else if (field.starts_with("capture ")) {
                entry.capture = leadingNumber(field.substr(8)).value_or(0);
            }
        }
        // The card must already be in the list: a device of an unlisted card is dropped.
        for (SoundCard& sound : cards)
            if (sound.number == *card) sound.devices.push_back(std::move(entry));
    }
}

// Takes the part of a codec file that was read. A label that is absent leaves its field empty, and
// if one occurs twice the later line wins.
SoundCodec codecOf(std::string_view head) {
    SoundCodec codec;
    for (std::string_view line : lines(head)) {
        if (line.starts_with("Codec:")) codec.name = std::string(trimmed(line.substr(6)));
        if (line.starts_with("Vendor Id:")) codec.vendorId = std::string(trimmed(line.substr(10)));
    }
    return codec;
}

}  // namespace

std::vector<SoundCard> parseSoundCards(std::string_view text) {
    std::vector<SoundCard> cards;
    for (std::string_view line : lines(text)) {
        // A line with "[" before "]:" starts a card; other lines can only complete the card before
        // them.
        const std::size_t open = line.find('['), close = line.find("]:");
        if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
            const std::optional<unsigned> number = leadingNumber(line.substr(0, open));
            if (!number) continue;
            SoundCard card;
            card.number = *number;
            card.id = std::string(trimmed(line.substr(open + 1, close - open - 1)));
            const std::string_view rest = line.substr(close + 2);
            // The spaces around the dash matter: in "HDA-Intel - HDA Intel PCH" the driver is
            // "HDA-Intel", not "HDA". Without a separator the whole rest becomes the driver and
            // the name stays empty.
            const std::size_t dash = rest.find(" - ");
            card.driver = std::string(trimmed(rest.substr(0, dash)));
            if (dash != std::string_view::npos) card.name = std::string(trimmed(rest.substr(dash + 3)));
            cards.push_back(std::move(card));
        } else if (!cards.empty() && cards.back().longName.empty() && !trimmed(line).empty()) {
            // The first text line after a card's header is its long name. Text before the first
            // card, such as a notice that there are none, is ignored.
            cards.back().longName = std::string(trimmed(line));
        }
    }
    return cards;
}

// The card list decides which cards exist; the PCM list and the card folders only add to them, so
// failing to read those leaves fewer facts, not fewer cards.
std::vector<SoundCard> readSoundCards(const PathContext& machine) {
    const std::optional<std::string> text = machine.readFile("/proc/asound/cards", kMaxListBytes);
    if (!text) return {};
    std::vector<SoundCard> cards = parseSoundCards(*text);
    if (cards.empty()) return cards;
    if (const std::optional<std::string> pcm = machine.readFile("/proc/asound/pcm", kMaxListBytes)) addPcmDevices(*pcm, cards);
    for (SoundCard& card : cards) {
        const std::string folder = "/proc/asound/card" + std::to_string(card.number) + "/";
        for (const std::string& name : machine.listDirectory(folder)) {
            if (name.starts_with("codec#")) {
                if (const std::optional<std::string> head = machine.readFile(folder + name, kCodecHeadBytes)) {
                    SoundCodec codec = codecOf(*head);
                    // A codec file without a "Codec:" name adds nothing to the card.
                    if (!codec.name.empty()) card.codecs.push_back(std::move(codec));
                }
            } else if (name == "usbid") {
                card.usbId = machine.readAttribute(folder + name);
            }
        }
    }
    return cards;
}

}  // namespace rg

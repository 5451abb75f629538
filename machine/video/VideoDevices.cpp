// Video devices from sysfs. A camera often has several nodes (the picture
// and its metadata); they share the device folder their "device" link
// points to, and are listed together. The formats come from the node
// itself (VIDIOC_ENUM_FMT) and only where the root is this machine's.
#include "devices/DevicePaths.h"

#include <RGSupport/VideoDevices.h>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>

namespace rg {

namespace {

using devices::detail::baseName;
using devices::detail::hexIdText;
using devices::detail::isPciAddress;

namespace fs = std::filesystem;

// Lists the machine's video capture devices, one record for each hardware folder however many
// nodes it has. The class entries are sorted first, then each entry's links are followed as text
// to the folder, whose path is the grouping key. The first node to reach a folder creates the
// record and settles its name, driver, bus and ids; later nodes add only their own name and
// formats not yet listed.
constexpr std::string_view kClass = "/sys/class/video4linux/";
constexpr int kMaxFormats = 64;

// Reads the first run of digits, so "video10" gives 10 and sorts after "video2". Without digits,
// or when the number overflows, the result stays 0.
unsigned nodeNumber(std::string_view name) {
    unsigned number = 0;
    const std::size_t digits = name.find_first_of("0123456789");
    if (digits != std::string_view::npos) std::from_chars(name.data() + digits, name.data() + name.size(), number);
    return number;
}

// The bus and ids of the hardware: a USB interface's device above it, a PCI function, a platform device.
void describe(const PathContext& machine, const fs::path& device, VideoDevice& video) {
    const std::string name = device.filename().string();
    // A USB interface is named like "1-4:1.0". PCI addresses such as "0000:00:02.0" also hold a
    // colon and start with a digit, hence their exclusion.
    if (name.find(':') != std::string::npos && !isPciAddress(name) && std::isdigit(static_cast<unsigned char>(name.front()))) {
        const std::string usb = device.parent_path().string();
        const std::optional<std::string> vendor = machine.readAttribute(usb + "/idVendor");
        const std::optional<std::string> product = machine.readAttribute(usb + "/idProduct");
        video.bus = "USB";
        // The bus is set even when an id cannot be read; the id pair is set only when both halves
        // are there.
        if (vendor && product) video.deviceId = *vendor + ":" + *product;
    } else if (isPciAddress(name)) {
        const std::optional<std::string> vendor = machine.readAttribute(device.string() + "/vendor");
        const std::optional<std::string> product = machine.readAttribute(device.string() + "/device");
        video.bus = "PCI";
        if (vendor && product) video.deviceId = hexIdText(*vendor) + ":" + hexIdText(*product);
    } else if (device.parent_path().filename() == "platform") {
        video.bus = "Platform";
    }
}

// The capture formats of a live node; none when it cannot be opened (a user outside the video group).
std::vector<std::string> liveFormats(const std::string& node) {
    std::vector<std::string> formats;
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return formats;
    struct stat st {};
    v4l2_capability capability{};
    // The file type is checked on the open descriptor before any ioctl is sent to it. Whichever
    // check fails, the list stays empty and the descriptor is still closed below.
    if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && ::ioctl(fd, VIDIOC_QUERYCAP, &capability) == 0) {
        // capabilities covers the whole physical device, device_caps just this node. A camera's
        // metadata node can show capture in the first but not in the second, and then lists no
        // formats.
        const std::uint32_t caps =
            (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
        if (caps & V4L2_CAP_VIDEO_CAPTURE) {
            // The driver ends the list by refusing an index; the limit ends it for one that does
            // not.
            for (int index = 0; index < kMaxFormats; ++index) {
                v4l2_fmtdesc format{};
                format.index = static_cast<std::uint32_t>(index);
                format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                if (::ioctl(fd, VIDIOC_ENUM_FMT, &format) != 0) break;
                const char* text = reinterpret_cast<const char*>(format.description);
                // The description is a fixed array, so strnlen keeps the read inside it even
                // without a terminator.
                formats.emplace_back(text, strnlen(text, sizeof format.description));
            }
        }
    }
    ::close(fd);
    return formats;
}

}  // namespace

std::vector<VideoDevice> listVideoDevices(const PathContext& machine) {
    std::vector<std::string> names = machine.listDirectory(kClass);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.substr(0, a.find_first_of("0123456789")) != b.substr(0, b.find_first_of("0123456789"))
                   ? a < b
                   : nodeNumber(a) < nodeNumber(b);
    });
    std::vector<VideoDevice> devices;
    std::map<std::string, std::size_t> byFolder;  // device folder -> index in devices
    for (const std::string& name : names) {
        if (!name.starts_with("video")) continue;  // radio, vbi and sub-devices are no capture devices
        const std::string entry = std::string(kClass) + name;
        const std::optional<std::string> target = machine.readLink(entry);
        // The class entry is a link relative to the class directory:
        // "../../devices/x/video4linux/video0" becomes "/sys/devices/x/video4linux/video0".
        const fs::path real = target ? (fs::path(kClass) / *target).lexically_normal() : fs::path(entry);
        const std::optional<std::string> link = machine.readLink(entry + "/device");
        // The "device" link is relative to the node's real folder, not to the class entry. Without
        // it, going two levels up drops "video4linux/video0".
        const fs::path folder = link ? (real / *link).lexically_normal() : real.parent_path().parent_path();
        // The stored index is the place the new record is about to take, so a fresh folder must be
        // followed by exactly one push_back. An index also stays valid when the vector grows, as a
        // pointer would not.
        const auto [at, fresh] = byFolder.emplace(folder.string(), devices.size());
        if (fresh) {
            VideoDevice device;
            device.name = machine.readAttribute(entry + "/name").value_or(name);
            if (const std::optional<std::string> driver = machine.readLink(folder.string() + "/driver"))
                device.driver = std::string(baseName(*driver));
            describe(machine, folder, device);
            devices.push_back(std::move(device));
        }
        VideoDevice& device = devices[at->second];
        device.nodes.push_back(name);
        if (machine.isHostRoot()) {
            std::vector<std::string> formats = liveFormats(machine.resolve("/dev/" + name));
            // Formats are compared by their description text and keep the order in which they were
            // first seen.
            for (std::string& format : formats)
                if (std::find(device.formats.begin(), device.formats.end(), format) == device.formats.end())
                    device.formats.push_back(std::move(format));
        }
    }
    return devices;
}

}  // namespace rg

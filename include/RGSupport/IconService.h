// The icon service: a computer model's code ("ThinkPad T480s", "PowerEdge
// R630", "VMware Virtual Platform") to a device-type identifier through a
// table of case-insensitive patterns, and a device type to an icon file of
// the freedesktop icon theme installed on the machine.
//
// Device types are named as the freedesktop icon names of machines:
// "computer-laptop", "computer-desktop", "computer-server", "computer-vm",
// and "computer" when no pattern matches.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/Object.h>
#include <RGSupport/PlistValue.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rg {

// An icon as a client shows it: the file, its bytes and what they are.
class RG_EXPORT Image : public Object {
public:
    enum class Format { Png, Svg, Xpm };

    Image(std::string path, std::string iconName, std::string typeIdentifier, Format format, int width, int height,
          bool scalable, std::string data);

    const std::string& path() const noexcept { return path_; }
    const std::string& iconName() const noexcept { return iconName_; }              // "computer"
    const std::string& typeIdentifier() const noexcept { return typeIdentifier_; }  // "computer-laptop"
    Format format() const noexcept { return format_; }
    std::string_view mediaType() const noexcept;  // "image/png", "image/svg+xml", "image/x-xpixmap"
    // In pixels: a PNG's own size; for other formats, the nominal size of
    // the theme folder that holds the file (a scalable file draws at any size).
    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }
    bool isScalable() const noexcept { return scalable_; }
    const std::string& data() const noexcept { return data_; }  // the file's bytes, read once

private:
    std::string path_, iconName_, typeIdentifier_;
    Format format_;
    int width_, height_;
    bool scalable_;
    std::string data_;
};

class RG_EXPORT IconService {
public:
    // The icon size asked for when none is given: a model icon is shown large.
    static constexpr int kDefaultIconSize = 128;

    // table: the device-type table (a dictionary, see DeviceTypes.plist in
    // the library's resources). iconFolders: the folders that hold icon
    // themes, searched in order; theme: the theme tried first (its parents
    // and "hicolor" follow).
    IconService(const PlistValue& table, std::vector<std::string> iconFolders, std::string theme = "Adwaita");
    virtual ~IconService();

    // The device type of a model code: the type of the first pattern found
    // in the code (ignoring case), else the fallback type. Null for an
    // absent or empty code.
    virtual std::optional<std::string> typeIdentifierForModelCode(std::optional<std::string_view> code) const;

    // The best icon file of the type's icon names, in the order the table
    // gives them, at the size asked for; null when no theme file exists.
    virtual std::shared_ptr<Image> iconForTypeIdentifier(std::string_view typeIdentifier,
                                                         int size = kDefaultIconSize) const;

    const std::string& fallbackTypeIdentifier() const noexcept { return fallback_; }
    // The icon names tried for a type: the table's, else the type itself.
    std::vector<std::string> iconNamesForTypeIdentifier(std::string_view typeIdentifier) const;

    // The freedesktop base folders of icon themes: ~/.icons,
    // $XDG_DATA_HOME/icons, each of $XDG_DATA_DIRS/icons, /usr/share/pixmaps.
    static std::vector<std::string> defaultIconFolders();

private:
    struct Rule {
        std::string foldedPattern;
        std::string typeIdentifier;
    };
    std::vector<Rule> rules_;
    std::string fallback_;
    PlistValue iconNames_;  // type -> array of icon names
    std::vector<std::string> folders_;
    std::string theme_;
};

}  // namespace rg

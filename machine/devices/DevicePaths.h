// Helpers of the device services: machine paths, sysfs attributes, the
// udev database.
#pragma once

#include <RGSupport/PathContext.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rg::devices::detail {

// The machine path that a (possibly linked) machine path leads to, links
// inside the root followed; the path as given when it cannot be resolved.
std::string canonicalMachinePath(const PathContext& context, std::string_view machinePath);

// True when the machine path is a folder and not a symbolic link.
bool isRealFolder(const PathContext& context, std::string_view machinePath);

// The last component of a path.
std::string_view baseName(std::string_view path);

// Trims spaces, tabs and line ends.
std::string trimmed(std::string_view text);

// dddd:bb:dd.f, the name of a PCI function's folder.
bool isPciAddress(std::string_view name);

// A sysfs identifier ("0x8086", "8086") as four lower-case hexadecimal digits without "0x".
std::string hexIdText(std::string_view text);

// A sysfs attribute (PathContext::readAttribute), read once until
// forgetReadAttributes(): the services ask several times for a few
// attributes of each device while one report is gathered.
std::optional<std::string> readCached(const PathContext& context, const std::string& machinePath);
void forgetReadAttributes();

// An unsigned number read from a sysfs attribute.
std::optional<std::uint64_t> numberAttribute(const PathContext& context, const std::string& machinePath);

// The udev database entry ("E:" properties) of a block device number
// ("8:0"); empty when there is none.
std::map<std::string, std::string> udevProperties(const PathContext& context, std::string_view devNumbers);

// A udev "_ENC" value with its \xNN escapes decoded.
std::string udevDecoded(std::string_view encoded);

}  // namespace rg::devices::detail

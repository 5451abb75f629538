// Checks, without loading it, that a file is an ELF shared object that this
// process could load: same class, byte order and machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rg::bundle_detail {

// Null when path holds a loadable shared object; otherwise one line that
// says why not, beginning with displayName ("lib/Foo.so: not an ELF file").
std::optional<std::string> checkSharedObject(const std::string& path, std::string_view displayName);
// The same for a file already open (read with pread: its offset is left alone).
std::optional<std::string> checkSharedObject(int fd, std::string_view displayName);

}  // namespace rg::bundle_detail

// ELF preflight of a package's code: reads the file header only.
#include "ElfCheck.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rg::bundle_detail {
namespace {

// Only its address matters: dladdr maps it to the loaded object that contains this code.
[[gnu::noinline]] void anchor() {}

// A machine of 0 means that this process's own could not be read; checkSharedObject then skips the
// architecture comparison.
struct Identity {
    unsigned char elfClass = 0;
    unsigned char byteOrder = 0;
    unsigned machine = 0;
};

// This process's ELF identity: the header of the object that holds this
// code, as mapped in memory (a shared object's base is its ELF header).
const Identity& selfIdentity() {
    // Worked out on the first call and kept, since the mapped header does not change;
    // initialisation of a local static is thread-safe.
    static const Identity identity = [] {
        Identity id;
        // Class and byte order are fixed when this code is compiled, so they hold even if dladdr
        // fails; only the machine depends on the mapped header.
        id.elfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
        id.byteOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&anchor), &info) != 0 && info.dli_fbase) {
            const auto* header = static_cast<const ElfW(Ehdr)*>(info.dli_fbase);
            if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0) id.machine = header->e_machine;
        }
        return id;
    }();
    return identity;
}

std::string because(std::string_view displayName, std::string_view why) {
    std::string text(displayName);
    text += ": ";
    text += why;
    return text;
}

// Joins two bytes in the given order, with no alignment needed: 3 then 0 gives 3 in little-endian
// and 768 in big-endian.
unsigned readHalf(const unsigned char* bytes, unsigned char byteOrder) {
    return byteOrder == ELFDATA2LSB ? (bytes[0] | (bytes[1] << 8)) : ((bytes[0] << 8) | bytes[1]);
}

const char* className(unsigned char elfClass) {
    switch (elfClass) {
    case ELFCLASS32:
        return "32-bit";
    case ELFCLASS64:
        return "64-bit";
    default:
        return "unknown class";
    }
}

}  // namespace

std::optional<std::string> checkSharedObject(const std::string& path, std::string_view displayName) {
    // O_NONBLOCK keeps the open from waiting for a writer if path names a FIFO, which the
    // regular-file test then refuses.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::string(displayName) + " is missing";
        return because(displayName, std::strerror(errno));
    }
    // This overload owns the descriptor and closes it; the one called leaves it open for its
    // caller.
    std::optional<std::string> why = checkSharedObject(fd, displayName);
    ::close(fd);
    return why;
}

std::optional<std::string> checkSharedObject(int fd, std::string_view displayName) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return because(displayName, "not a regular file");
    // The fields up to e_machine sit at the same offsets in both classes.
    unsigned char header[EI_NIDENT + 4];
    std::size_t got = 0;
    while (got < sizeof header) {
        // pread: the descriptor may be shared, and its offset is not ours to move.
        ssize_t n = ::pread(fd, header + got, sizeof header - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return because(displayName, std::strerror(errno));
        // End of file: got stays short, and the tests below tell the two cases apart.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // With a 20-byte header wanted, a 3-byte file is "not an ELF file", while a 10-byte one that
    // starts with the magic is "truncated".
    if (got < SELFMAG || std::memcmp(header, ELFMAG, SELFMAG) != 0) return because(displayName, "not an ELF file");
    if (got < sizeof header) return because(displayName, "truncated ELF header");

    const Identity& self = selfIdentity();
    unsigned char fileClass = header[EI_CLASS];
    if (fileClass != self.elfClass)
        return because(displayName, std::string("wrong ELF class (") + className(fileClass) + ", expected " +
                                        className(self.elfClass) + ")");
    // Must come before the readHalf calls, which decode the file's fields in this process's byte
    // order.
    if (header[EI_DATA] != self.byteOrder) return because(displayName, "wrong byte order");
    unsigned type = readHalf(header + EI_NIDENT, self.byteOrder);
    unsigned machine = readHalf(header + EI_NIDENT + 2, self.byteOrder);
    if (self.machine != 0 && machine != self.machine)
        return because(displayName, "wrong architecture (ELF machine " + std::to_string(machine) + ", expected " +
                                        std::to_string(self.machine) + ")");
    // Tested last, so a file for another machine is reported as such whatever its type.
    if (type != ET_DYN) return because(displayName, "not a shared object (ELF type " + std::to_string(type) + ")");
    return std::nullopt;
}

}  // namespace rg::bundle_detail

// For the tests of the input limit: a limit set for one scope, and binary
// property lists that share one leaf through levels of arrays (a file of a
// few kilobytes that stands for fanout^levels copies of the leaf).
#pragma once

#include <RGSupport/PlistCodec.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rgtest {

// Sets the process's limit and returns to the default (scopes do not nest).
class ScopedInputLimit {
public:
    explicit ScopedInputLimit(std::size_t bytes) { rg::setInputLimit(bytes); }
    ~ScopedInputLimit() { rg::setInputLimit(0); }
    ScopedInputLimit(const ScopedInputLimit&) = delete;
    ScopedInputLimit& operator=(const ScopedInputLimit&) = delete;
};

// A marker with its count (at most 65535): in the low nibble, or 0xF and
// an integer object.
inline std::string countedMarker(unsigned type, std::size_t count) {
    std::string out(1, static_cast<char>((type << 4) | (count < 15 ? count : 0xF)));
    if (count < 15) return out;
    if (count < 256) return out + '\x10' + static_cast<char>(count);
    return out + '\x11' + static_cast<char>(count >> 8) + static_cast<char>(count & 0xFF);
}

// Objects 0 .. levels-1 are arrays, each referring fanout times to the next;
// leaf(levels) gives the leaf's objects, numbered from levels (refSize 1).
template <typename Leaf>
std::string sharedReferencePlist(int fanout, int levels, Leaf leaf) {
    std::vector<std::string> objects;
    for (int i = 0; i < levels; ++i)
        objects.push_back(countedMarker(0xA, fanout) + std::string(fanout, static_cast<char>(i + 1)));
    for (std::string& object : leaf(levels)) objects.push_back(std::move(object));
    std::string out = "bplist00";
    std::vector<std::uint32_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        out += object;
    }
    const std::uint64_t table = out.size();
    for (std::uint32_t offset : offsets)
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((offset >> shift) & 0xFF);
    auto bigEndian8 = [&](std::uint64_t v) {
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
    };
    out += std::string(6, '\0');
    out += static_cast<char>(4);  // offset size
    out += static_cast<char>(1);  // reference size
    bigEndian8(objects.size());
    bigEndian8(0);
    bigEndian8(table);
    return out;
}

// One string of length bytes (ASCII), shared by every leaf position.
inline std::string sharedStringPlist(std::size_t length, int fanout, int levels) {
    return sharedReferencePlist(fanout, levels, [&](int) {
        return std::vector<std::string>{countedMarker(0x5, length) + std::string(length, 's')};
    });
}

// One dictionary of one key of keyLength bytes (and a true value), shared.
inline std::string sharedKeyPlist(std::size_t keyLength, int fanout, int levels) {
    return sharedReferencePlist(fanout, levels, [&](int first) {
        return std::vector<std::string>{
            countedMarker(0xD, 1) + static_cast<char>(first + 1) + static_cast<char>(first + 2),
            countedMarker(0x5, keyLength) + std::string(keyLength, 'k'), std::string(1, '\x09')};
    });
}

}  // namespace rgtest

// A canonical dump of a property-list value with type tags (exact bits for
// reals, UTF-8 as hex), made alike by python3's plistlib and by us, so that
// the interop tests compare what a peer read without any other codec of ours.
#pragma once

#include <RGSupport/PlistValue.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace rgtest {

// Python source that defines dump(v, out); dates are counted in DATE_STEP
// units, which the script that includes it sets (a datetime.timedelta).
inline constexpr const char* kPythonPeerDump = R"PY(
import datetime, plistlib, struct, sys
EPOCH = datetime.datetime(2001, 1, 1)
def dump(v, out):
    if isinstance(v, bool): out.append('b%d' % v)
    elif isinstance(v, plistlib.UID): out.append('u%d' % v.data)
    elif isinstance(v, int): out.append('i%d' % v)
    elif isinstance(v, float): out.append('r' + struct.pack('>d', v).hex())
    elif isinstance(v, str): out.append('s' + v.encode('utf-8').hex())
    elif isinstance(v, bytes): out.append('x' + v.hex())
    elif isinstance(v, datetime.datetime): out.append('t%d' % ((v - EPOCH) // DATE_STEP))
    elif isinstance(v, list):
        out.append('a%d' % len(v))
        for e in v: dump(e, out)
    elif isinstance(v, dict):
        out.append('d%d' % len(v))
        for k in sorted(v, key=lambda k: k.encode('utf-8')):
            out.append('k' + k.encode('utf-8').hex())
            dump(v[k], out)
    else: raise TypeError(type(v))
)PY";

// The unit in which dates are counted. It has to agree with the DATE_STEP that the script sets, or
// equal dates give different numbers.
enum class DateStep { Seconds, Microseconds };

// Lower-case digits, to match Python's hex(). The loop variable is unsigned because a negative
// char would give a negative index: C3 must give 12 and 3, hence "c3".
inline std::string hexOf(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Appends one token per line, parents before children. The count after a or d says how many
// elements or pairs follow, so no closing token is needed: a dictionary with the key "a" holding
// an array of the integer 1 gives d1, k61, a1, i1.
inline void peerDump(const rg::PlistValue& v, DateStep step, std::string& out) {
    switch (v.type()) {
    case rg::PlistType::Boolean:
        out += v.boolValue() ? "b1\n" : "b0\n";
        break;
    case rg::PlistType::Integer:
        // Values above the signed range, such as 18446744073709551615, need the unsigned getter to
        // print as the number Python prints.
        out += "i" + (v.isUnsignedInteger() ? std::to_string(v.unsignedValue()) : std::to_string(v.integerValue())) +
               "\n";
        break;
    case rg::PlistType::Real: {
        double d = v.realValue();
        std::uint64_t bits;
        // Copies the bits instead of printing the number, so that even -0.0 and 0.0 differ in the
        // dump.
        std::memcpy(&bits, &d, sizeof bits);
        std::string bigEndian;
        // Shifting from the top byte down gives the big-endian order of Python's '>d' on any host:
        // 1.0 becomes r3ff0000000000000.
        for (int i = 7; i >= 0; --i) bigEndian += static_cast<char>(bits >> (8 * i));
        out += "r" + hexOf(bigEndian) + "\n";
        break;
    }
    case rg::PlistType::String:
        out += "s" + hexOf(v.stringValue()) + "\n";
        break;
    case rg::PlistType::Data:
        out += "x" + hexOf(v.dataValue()) + "\n";
        break;
    case rg::PlistType::Date:
        // Python's // rounds down, so seconds use floor: -0.5 must give -1, where a plain cast
        // would give 0. Microseconds are rounded to the nearest, because the product with 1e6 may
        // fall just beside the whole number.
        out += "t" +
               std::to_string(step == DateStep::Seconds ? static_cast<long long>(std::floor(v.dateValue()))
                                                        : std::llround(v.dateValue() * 1e6)) +
               "\n";
        break;
    case rg::PlistType::Array:
        out += "a" + std::to_string(v.size()) + "\n";
        for (const rg::PlistValue& e : v.elements()) peerDump(e, step, out);
        break;
    case rg::PlistType::Dictionary:
        out += "d" + std::to_string(v.size()) + "\n";
        // Both sides must visit keys in the same order; the script sorts by the UTF-8 bytes of
        // each key.
        for (std::string_view key : v.sortedKeys()) {
            out += "k" + hexOf(key) + "\n";
            // The key comes from this same dictionary, so find() has an entry to return.
            peerDump(*v.find(key), step, out);
        }
        break;
    case rg::PlistType::Null:
        // Has no counterpart in the script, where None raises a TypeError, so a null cannot match
        // a peer's dump.
        out += "null\n";
        break;
    }
}

// Starts from an empty string; the overload above appends, which lets the recursion share one
// buffer.
inline std::string peerDump(const rg::PlistValue& v, DateStep step) {
    std::string out;
    peerDump(v, step, out);
    return out;
}

}  // namespace rgtest

// PlistValue: one property-list value (null, dictionary, array, string,
// integer, real, boolean, date or data). Scalars are held by value;
// strings, data and containers are shared, reference-counted objects, so
// copying a handle shares the object and identity can be compared.
#pragma once

#include <RGSupport/Export.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rg {

enum class PlistType : std::uint8_t {
    Null,
    Dictionary,
    Array,
    String,
    Integer,
    Real,
    Boolean,
    Date,
    Data,
};

// Parsers refuse deeper nesting; every recursive walker is safe at this depth.
inline constexpr int kPlistMaxDepth = 512;

namespace detail {
struct PlistObject;
struct PlistAccess;
}

struct PlistDictEntry;

class RG_EXPORT PlistValue {
public:
    PlistValue() noexcept : type_(PlistType::Null), unsigned_(false), i_(0) {}
    PlistValue(const PlistValue& other) noexcept;
    PlistValue(PlistValue&& other) noexcept;
    PlistValue& operator=(const PlistValue& other) noexcept;
    PlistValue& operator=(PlistValue&& other) noexcept;
    ~PlistValue();

    // Factories. Containers are new, empty and mutable.
    static PlistValue string(std::string_view utf8);
    static PlistValue integer(std::int64_t value) noexcept;
    static PlistValue unsignedInteger(std::uint64_t value) noexcept;
    static PlistValue real(double value) noexcept;
    static PlistValue boolean(bool value) noexcept;
    static PlistValue date(double secondsSince2001) noexcept;  // seconds since 2001-01-01T00:00:00Z
    static PlistValue data(std::string_view bytes);
    static PlistValue dictionary();
    static PlistValue array();

    PlistType type() const noexcept { return type_; }
    bool isNull() const noexcept { return type_ == PlistType::Null; }
    bool isDictionary() const noexcept { return type_ == PlistType::Dictionary; }
    bool isArray() const noexcept { return type_ == PlistType::Array; }
    bool isString() const noexcept { return type_ == PlistType::String; }
    bool isInteger() const noexcept { return type_ == PlistType::Integer; }
    bool isReal() const noexcept { return type_ == PlistType::Real; }
    bool isNumber() const noexcept { return isInteger() || isReal(); }
    bool isBoolean() const noexcept { return type_ == PlistType::Boolean; }
    bool isDate() const noexcept { return type_ == PlistType::Date; }
    bool isData() const noexcept { return type_ == PlistType::Data; }
    bool isContainer() const noexcept { return isDictionary() || isArray(); }
    explicit operator bool() const noexcept { return !isNull(); }

    // Raw accessors; the wrong kind gives an empty or zero result.
    std::string_view stringValue() const noexcept;
    std::int64_t integerValue() const noexcept;    // bit pattern of an unsigned value above INT64_MAX
    std::uint64_t unsignedValue() const noexcept;  // the same bits, read as unsigned
    bool isUnsignedInteger() const noexcept { return type_ == PlistType::Integer && unsigned_; }
    double realValue() const noexcept;  // a real, or an integer as a double
    bool boolValue() const noexcept;
    double dateValue() const noexcept;
    std::string_view dataValue() const noexcept;

    // Conversions used by the report format.
    // Truth: a true boolean, a non-zero number, or a string whose first
    // significant character is Y, y, T, t or a digit 1-9 ("YES", "true", "1").
    bool truthValue() const noexcept;
    // Integer: a number (reals truncate), or a string that begins with an
    // optional sign and digits; anything else, or absent, gives 0. Saturates.
    std::int64_t intValue() const noexcept;
    std::int32_t int32Value() const noexcept;  // intValue saturated to 32 bits
    // Plain text: a string itself, an integer's digits (exact for every
    // 64-bit value), a boolean "1"/"0", a real in shortest form, data as hex
    // in angle brackets, a date in ISO 8601 UTC.
    std::string description() const;

    // Containers. Changing an immutable container throws std::logic_error.
    bool isMutable() const noexcept;
    std::size_t size() const noexcept;  // entries or elements; 0 for scalars
    bool empty() const noexcept { return size() == 0; }

    // Dictionary. Lookups on anything else find nothing.
    PlistValue get(std::string_view key) const;
    const PlistValue* find(std::string_view key) const noexcept;
    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
    void set(std::string_view key, PlistValue value);  // a null value removes the key
    bool remove(std::string_view key);
    std::span<const PlistDictEntry> entries() const noexcept;  // unordered
    std::vector<std::string_view> sortedKeys() const;           // byte order

    // Array. Out-of-range reads give null.
    PlistValue at(std::size_t index) const;
    PlistValue last() const;
    std::span<const PlistValue> elements() const noexcept;
    void append(PlistValue value);  // a null value throws std::invalid_argument
    void insert(std::size_t index, PlistValue value);
    void replaceAt(std::size_t index, PlistValue value);
    void removeAt(std::size_t index);
    void reserve(std::size_t count);

    // A copy with new mutable containers all the way down (strings and data shared).
    PlistValue deepCopy() const;
    // Marks this container and every container inside it immutable.
    void freeze() noexcept;

    bool sameObject(const PlistValue& other) const noexcept;  // identity of shared objects
    // Deep equality; integers and reals are different kinds; NaN equals NaN.
    friend RG_EXPORT bool operator==(const PlistValue& a, const PlistValue& b) noexcept;

    // For the codecs and containers: the shared object behind the handle.
    detail::PlistObject* object() const noexcept { return hasObject() ? obj_ : nullptr; }

private:
    friend struct detail::PlistAccess;

    bool hasObject() const noexcept {
        return type_ == PlistType::Dictionary || type_ == PlistType::Array ||
               type_ == PlistType::String || type_ == PlistType::Data;
    }
    void retain() const noexcept;
    void release() noexcept;

    PlistType type_;
    bool unsigned_;
    union {
        std::int64_t i_;
        double d_;
        bool b_;
        detail::PlistObject* obj_;
    };
};

struct PlistDictEntry {
    std::string key;
    PlistValue value;
};

// What a value is, for a message: "a dictionary", "a string", ... ("nothing" for null).
RG_EXPORT const char* plistKindName(const PlistValue& value) noexcept;

}  // namespace rg

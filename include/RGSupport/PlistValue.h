// PlistValue: one property-list value (null, dictionary, array, string,
// integer, real, boolean, date or data). Scalars are held by value;
// strings, data and containers are shared, reference-counted objects, so
// copying a handle shares the object and identity can be compared.
#pragma once

#include <RGSupport/Export.h>

#include <atomic>
#include <compare>
#include <concepts>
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

struct PlistAccess;

// The header of every shared object behind a handle.
struct PlistObject {
    std::atomic<std::uint32_t> refs{1};
    bool isMutable = true;
    bool inArena = false;  // its memory is part of a parsed document's block
};

// String, data and key bytes, allocated in one block with the header and
// followed by a NUL (not part of the content).
struct PlistBytes : PlistObject {
    std::size_t length = 0;
    char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
    const char* bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    std::string_view view() const noexcept { return {bytes(), length}; }

    static PlistBytes* make(std::string_view content);
    static PlistBytes* makeUninitialized(std::size_t length);  // caller fills bytes()
    static void destroy(PlistBytes* object) noexcept;
};

}  // namespace detail

// A dictionary key: read-only UTF-8 text that reads as a std::string_view
// and converts to std::string. Copies share the text, and so do the
// dictionaries of a parsed document that use the same key.
class RG_EXPORT PlistKey {
public:
    PlistKey() noexcept = default;
    PlistKey(std::string_view text);
    PlistKey(const std::string& text) : PlistKey(std::string_view(text)) {}
    PlistKey(const char* text) : PlistKey(std::string_view(text)) {}
    PlistKey(const PlistKey& other) noexcept : bytes_(other.bytes_) {
        if (bytes_) bytes_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    PlistKey(PlistKey&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = nullptr; }
    PlistKey& operator=(const PlistKey& other) noexcept {
        PlistKey(other).swap(*this);
        return *this;
    }
    PlistKey& operator=(PlistKey&& other) noexcept {
        PlistKey(std::move(other)).swap(*this);
        return *this;
    }
    ~PlistKey() {
        if (bytes_) release();
    }
    void swap(PlistKey& other) noexcept {
        detail::PlistBytes* held = bytes_;
        bytes_ = other.bytes_;
        other.bytes_ = held;
    }

    std::string_view view() const noexcept { return bytes_ ? bytes_->view() : std::string_view(); }
    operator std::string_view() const noexcept { return view(); }
    operator std::string() const { return std::string(view()); }
    const char* data() const noexcept { return bytes_ ? bytes_->bytes() : ""; }
    const char* c_str() const noexcept { return data(); }
    std::size_t size() const noexcept { return bytes_ ? bytes_->length : 0; }
    std::size_t length() const noexcept { return size(); }
    bool empty() const noexcept { return size() == 0; }
    char operator[](std::size_t i) const noexcept { return data()[i]; }
    bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
    bool starts_with(char c) const noexcept { return view().starts_with(c); }
    bool ends_with(std::string_view suffix) const noexcept { return view().ends_with(suffix); }

    // One shared text: equal for certain (unequal ones may still hold the same text).
    bool sameText(const PlistKey& other) const noexcept { return bytes_ == other.bytes_; }

    // Key with key (exactly, so that a text compares through string_view alone).
    template <std::same_as<PlistKey> Key>
    friend bool operator==(const PlistKey& a, const Key& b) noexcept {
        return a.bytes_ == b.bytes_ || a.view() == b.view();
    }
    template <std::same_as<PlistKey> Key>
    friend std::strong_ordering operator<=>(const PlistKey& a, const Key& b) noexcept {
        return a.view() <=> b.view();
    }
    friend bool operator==(const PlistKey& a, std::string_view b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const PlistKey& a, std::string_view b) noexcept {
        return a.view() <=> b;
    }
    friend std::string operator+(std::string text, const PlistKey& key) { return text.append(key.view()); }
    friend std::string operator+(const PlistKey& key, std::string_view text) {
        return std::string(key.view()).append(text);
    }
    template <typename Stream>
    friend auto operator<<(Stream& out, const PlistKey& key) -> decltype(out << std::string_view()) {
        return out << key.view();
    }

private:
    friend struct detail::PlistAccess;
    void release() noexcept;

    detail::PlistBytes* bytes_ = nullptr;
};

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
    // The same with a key that the dictionary then shares instead of copying its text.
    template <std::same_as<PlistKey> Key>
    void set(const Key& key, PlistValue value) {
        setSharedKey(key, std::move(value));
    }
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
    // A new mutable container with the same entries or elements (shared, not
    // copied) and room for extra more; anything else is returned as it is.
    PlistValue shallowCopy(std::size_t extra = 0) const;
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
    void setSharedKey(const PlistKey& key, PlistValue value);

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
    PlistKey key;
    PlistValue value;
};

// What a value is, for a message: "a dictionary", "a string", ... ("nothing" for null).
RG_EXPORT const char* plistKindName(const PlistValue& value) noexcept;

}  // namespace rg

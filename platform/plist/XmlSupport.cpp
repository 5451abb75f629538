// ISO 8601 dates, key paths and the output buffer shared by the XML and JSON codecs.
#include "XmlSupport.h"

#include "Arena.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>

namespace rg::detail {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // The year is counted from March, so that a leap day comes last; January and February belong
    // to the year before. 2001-01-01 becomes year 2000, era 5, day 306 of that year, and the
    // result is 5 * 146097 + 306 - 719468 = 11323.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

// The inverse of daysFromCivil, through the same March-based year: 11323 gives era 5, doe 306 and
// mp 10, which is 2001-01-01 again.
constexpr Civil civilFromDays(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters on day 146096, the end
    // of an era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr std::int64_t kDays2001 = daysFromCivil(2001, 1, 1);
constexpr std::int64_t kFirstSecond = (daysFromCivil(1, 1, 1) - kDays2001) * 86400;
constexpr std::int64_t kLastSecond = (daysFromCivil(9999, 12, 31) - kDays2001) * 86400 + 86399;

constexpr bool isLeap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) noexcept {
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

bool isXmlSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void put2(char* out, unsigned v) noexcept {
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
}

// Reads exactly n digits at s[i].
bool digits(std::string_view s, std::size_t& i, std::size_t n, unsigned& value) noexcept {
    // i must not be past the end, or the subtraction would wrap. It moves on only when all n
    // digits are there.
    if (s.size() - i < n) return false;
    value = 0;
    for (std::size_t k = 0; k < n; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    i += n;
    return true;
}

}  // namespace

// Writes out[0] to out[19] without a terminator, and nothing at all when it returns false.
bool formatIsoDate(double secondsSince2001, char out[kIsoDateLength]) noexcept {
    if (!std::isfinite(secondsSince2001)) return false;
    // Rounds down, so -0.5 becomes -1, which is 2000-12-31T23:59:59Z. The range test must come
    // before the cast, which is undefined for a double too large for int64_t.
    double whole = std::floor(secondsSince2001);
    if (whole < static_cast<double>(kFirstSecond) || whole > static_cast<double>(kLastSecond)) return false;
    auto seconds = static_cast<std::int64_t>(whole);
    // Division rounded down: -1 gives day -1 and inDay 86399, where plain division would give day
    // 0 and a negative remainder.
    std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    auto inDay = static_cast<unsigned>(seconds - days * 86400);
    Civil c = civilFromDays(days + kDays2001);
    auto year = static_cast<unsigned>(c.year);
    put2(out, year / 100);
    put2(out + 2, year % 100);
    out[4] = '-';
    put2(out + 5, c.month);
    out[7] = '-';
    put2(out + 8, c.day);
    out[10] = 'T';
    put2(out + 11, inDay / 3600);
    out[13] = ':';
    put2(out + 14, inDay / 60 % 60);
    out[16] = ':';
    put2(out + 17, inDay % 60);
    out[19] = 'Z';
    return true;
}

// Each part after the year is optional but needs the one before it. Missing parts keep their first
// value, so "2001-02Z" is midnight on 1 February. The closing Z is required, which refuses offsets
// such as "+01:00". The result is set only on success.
bool parseIsoDate(std::string_view s, double& secondsSince2001) noexcept {
    std::size_t i = 0;
    while (i < s.size() && isXmlSpace(s[i])) ++i;
    std::size_t last = s.size();
    while (last > i && isXmlSpace(s[last - 1])) --last;
    s = s.substr(0, last);

    unsigned year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    double fraction = 0.0;
    if (!digits(s, i, 4, year) || year < 1) return false;
    if (i < s.size() && s[i] == '-') {
        ++i;
        if (!digits(s, i, 2, month) || month < 1 || month > 12) return false;
        if (i < s.size() && s[i] == '-') {
            ++i;
            if (!digits(s, i, 2, day) || day < 1 || day > daysInMonth(year, month)) return false;
            if (i < s.size() && s[i] == 'T') {
                ++i;
                if (!digits(s, i, 2, hour) || hour > 23) return false;
                if (i < s.size() && s[i] == ':') {
                    ++i;
                    if (!digits(s, i, 2, minute) || minute > 59) return false;
                    if (i < s.size() && s[i] == ':') {
                        ++i;
                        if (!digits(s, i, 2, second) || second > 59) return false;
                        if (i < s.size() && s[i] == '.') {
                            std::size_t start = i++;
                            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
                            if (i == start + 1) return false;
                            std::from_chars(s.data() + start, s.data() + i, fraction);
                        }
                    }
                }
            }
        }
    }
    if (i + 1 != s.size() || s[i] != 'Z') return false;
    std::int64_t days = daysFromCivil(year, month, day) - kDays2001;
    secondsSince2001 = static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second) + fraction;
    return true;
}

// Writes the first count steps. A step without a key is an array index, so key "a" followed by
// index 2 gives "/a/2".
std::string formatPlistPath(const std::vector<PlistPathStep>& path, std::size_t count) {
    if (count == 0) return "/";
    std::string out;
    for (std::size_t n = 0; n < count && n < path.size(); ++n) {
        out += '/';
        const PlistPathStep& step = path[n];
        if (!step.key) {
            out += std::to_string(step.index);
            continue;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(step.key->data());
        const auto* end = p + step.key->size();
        while (p < end) {
            char32_t cp;
            int len = utf8Sequence(p, end, cp);
            // A negative len is minus the number of malformed bytes to skip; together they give
            // one '?', as does a control character.
            if (len < 0 || cp < 0x20 || cp == 0x7F || cp == 0xFFFE || cp == 0xFFFF) {
                out += '?';
                p += len < 0 ? -len : len;
            } else {
                out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
                p += len;
            }
        }
    }
    return out;
}

// Without a sink the bytes simply stay in the buffer. With one, a failure is remembered: later
// contents are dropped without calling the sink again, but p_ still goes back, so writers can
// carry on and learn of the failure at the end.
bool OutBuffer::flush() {
    if (sink_ && p_ != data_) {
        const std::size_t used = static_cast<std::size_t>(p_ - data_);
        if (!sinkFailed_ && !(*sink_)(std::string_view(data_, used))) sinkFailed_ = true;
        p_ = data_;
    }
    return !sinkFailed_;
}

void OutBuffer::expect(std::size_t n) {
    if (n <= static_cast<std::size_t>(end_ - data_)) return;
    if (p_ != data_ || sink_ || !expected_.empty()) {
        grow(n - static_cast<std::size_t>(p_ - data_));
        return;
    }
    // Filled once (a string's room cannot be written otherwise) and then
    // handed over as it is.
    std::free(data_);
    // The advice comes between reserve and resize because resize writes every byte and so touches
    // the pages; after that it would be too late for them.
    expected_.reserve(n);
    adviseHugePages(expected_.data(), expected_.capacity());
    expected_.resize(n);
    data_ = p_ = expected_.data();
    end_ = data_ + n;
}

void OutBuffer::grow(std::size_t n) {
    if (sink_ && data_) {
        flush();
        if (static_cast<std::size_t>(end_ - p_) >= n) return;
    }
    const std::size_t used = static_cast<std::size_t>(p_ - data_);
    // Doubling keeps repeated growth cheap, and used + n covers a single large request: with 90 of
    // 100 bytes used and n = 200, the new size is 290.
    const std::size_t capacity = std::max(static_cast<std::size_t>(end_ - data_) * 2, used + n);
    char* grown;
    // A non-empty expected_ owns the memory behind data_, which realloc must not touch. The bytes
    // are copied out before the string is released.
    if (expected_.empty()) {
        grown = static_cast<char*>(std::realloc(data_, capacity));
    } else {
        // The estimate fell short: on in raw memory.
        grown = static_cast<char*>(std::malloc(capacity));
        if (grown) {
            std::memcpy(grown, data_, used);
            std::string().swap(expected_);
        }
    }
    if (!grown) throw std::bad_alloc();
    adviseHugePages(grown + used, capacity - used);
    data_ = grown;
    p_ = data_ + used;
    end_ = data_ + capacity;
}

void OutBuffer::complete(PlistWriteResult& result) {
    if (!sink_) {
        result.bytes = finish();
        result.ok = true;
    } else if (flush()) {
        result.ok = true;
    } else {
        result.error = "the output could not be written";
    }
}

// A raw buffer is copied and kept for reuse. The string from expect() is handed over without a
// copy, and the pointers are cleared because they would otherwise point into the caller's string.
std::string OutBuffer::finish() {
    const std::size_t used = static_cast<std::size_t>(p_ - data_);
    std::string bytes;
    if (expected_.empty()) {
        bytes.assign(data_, used);
        p_ = data_;
        return bytes;
    }
    expected_.resize(used);
    // Give back a large unused tail rather than hold it for the caller.
    if (expected_.capacity() > used + used / 4 + 4096) expected_.shrink_to_fit();
    bytes.swap(expected_);
    data_ = p_ = end_ = nullptr;
    return bytes;
}

// The view points into a static string, so it stays valid; a count beyond kPlistMaxDepth + 2 is
// cut to that length.
std::string_view xmlTabs(std::size_t count) noexcept {
    static const std::string tabs(static_cast<std::size_t>(kPlistMaxDepth) + 2, '\t');
    return std::string_view(tabs).substr(0, std::min(count, tabs.size()));
}

}  // namespace rg::detail

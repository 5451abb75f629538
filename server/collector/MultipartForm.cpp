#include "collector/MultipartForm.h"

#include <algorithm>
#include <utility>

namespace rg::collector {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

void skipSpace(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && isSpace(text[pos])) ++pos;
}

// An RFC 9110 token character.
bool isTokenChar(char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view readToken(std::string_view text, std::size_t& pos) {
    const std::size_t start = pos;
    while (pos < text.size() && isTokenChar(text[pos])) ++pos;
    return text.substr(start, pos - start);
}

// A token or a quoted string (with backslash escapes); nullopt when malformed.
std::optional<std::string> readValue(std::string_view text, std::size_t& pos) {
    if (pos < text.size() && text[pos] == '"') {
        std::string value;
        for (++pos; pos < text.size(); ++pos) {
            char c = text[pos];
            if (c == '"') {
                ++pos;
                return value;
            }
            if (c == '\\') {
                if (++pos == text.size()) return std::nullopt;
                c = text[pos];
            }
            if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7F) return std::nullopt;
            value.push_back(c);
        }
        return std::nullopt;
    }
    std::string_view token = readToken(text, pos);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

using Parameters = std::vector<std::pair<std::string, std::string>>;

// "; name=value" pairs up to the end; names lowered. nullopt when malformed
// or when a name is given twice.
std::optional<Parameters> readParameters(std::string_view text, std::size_t pos) {
    Parameters parameters;
    for (;;) {
        skipSpace(text, pos);
        if (pos == text.size()) return parameters;
        if (text[pos] != ';') return std::nullopt;
        ++pos;
        skipSpace(text, pos);
        if (pos == text.size()) return parameters;  // a trailing ";" is harmless
        std::string name = lowered(readToken(text, pos));
        if (name.empty()) return std::nullopt;
        skipSpace(text, pos);
        if (pos == text.size() || text[pos] != '=') return std::nullopt;
        ++pos;
        skipSpace(text, pos);
        std::optional<std::string> value = readValue(text, pos);
        if (!value) return std::nullopt;
        for (const auto& [known, ignored] : parameters)
            if (known == name) return std::nullopt;
        parameters.emplace_back(std::move(name), std::move(*value));
    }
}

const std::string* parameter(const Parameters& parameters, std::string_view name) {
    for (const auto& [key, value] : parameters)
        if (key == name) return &value;
    return nullptr;
}

// RFC 2046: 1 to 70 of these, the last not a space.
bool isValidBoundary(std::string_view boundary) {
    if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ') return false;
    return std::all_of(boundary.begin(), boundary.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
    });
}

// One part's header block (without its final blank line) into part.
std::string readPartHeaders(std::string_view block, FormPart& part) {
    bool haveDisposition = false, haveType = false;
    while (!block.empty()) {
        std::size_t end = block.find(kLineEnd);
        std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
        const std::size_t colon = line.find(':');
        std::size_t pos = 0;
        std::string_view name = readToken(line, pos);
        if (name.empty() || pos != colon) return "a part's header line is not \"Name: value\"";
        ++pos;
        skipSpace(line, pos);
        if (equalsIgnoringCase(name, "Content-Disposition")) {
            if (haveDisposition) return "a part has two Content-Disposition headers";
            haveDisposition = true;
            std::string_view disposition = readToken(line, pos);
            if (!equalsIgnoringCase(disposition, "form-data")) return "a part's disposition is not form-data";
            std::optional<Parameters> parameters = readParameters(line, pos);
            if (!parameters) return "a part's Content-Disposition header is malformed";
            const std::string* fieldName = parameter(*parameters, "name");
            if (!fieldName || fieldName->empty()) return "a part has no name";
            part.name = *fieldName;
            if (const std::string* filename = parameter(*parameters, "filename")) part.filename = *filename;
        } else if (equalsIgnoringCase(name, "Content-Type")) {
            if (haveType) return "a part has two Content-Type headers";
            haveType = true;
            std::string_view value = line.substr(pos);
            while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
            part.contentType = std::string(value);
        } else if (equalsIgnoringCase(name, "Content-Transfer-Encoding")) {
            std::string_view value = line.substr(pos);
            while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
            if (!equalsIgnoringCase(value, "binary") && !equalsIgnoringCase(value, "8bit") &&
                !equalsIgnoringCase(value, "7bit"))
                return "a part has a transfer encoding other than binary";
        }
        // Other headers say nothing that changes the content.
    }
    if (!haveDisposition) return "a part has no Content-Disposition header";
    return {};
}

}  // namespace

FormContentType readFormContentType(std::string_view headerValue) {
    FormContentType result;
    std::size_t pos = 0;
    skipSpace(headerValue, pos);
    std::string_view type = readToken(headerValue, pos);
    if (pos == headerValue.size() || headerValue[pos] != '/') return result;
    ++pos;
    std::string_view subtype = readToken(headerValue, pos);
    if (!equalsIgnoringCase(type, "multipart") || !equalsIgnoringCase(subtype, "form-data")) return result;
    result.isForm = true;
    std::optional<Parameters> parameters = readParameters(headerValue, pos);
    if (!parameters) {
        result.error = "the content type's parameters are malformed";
        return result;
    }
    const std::string* boundary = parameter(*parameters, "boundary");
    if (!boundary) {
        result.error = "the content type names no boundary";
    } else if (!isValidBoundary(*boundary)) {
        result.error = "the content type's boundary is not 1 to 70 allowed characters";
    } else {
        result.boundary = *boundary;
    }
    return result;
}

FormParseResult parseMultipartForm(std::string_view body, std::string_view boundary) {
    FormParseResult result;
    auto fail = [&result](std::string why) {
        result.parts.clear();
        result.error = std::move(why);
        return std::move(result);
    };
    const std::string delimiter = "--" + std::string(boundary);
    const std::string nextDelimiter = std::string(kLineEnd) + delimiter;
    if (!body.starts_with(delimiter)) return fail("the form does not begin with its boundary");
    std::size_t pos = delimiter.size();
    for (;;) {
        std::string_view rest = body.substr(pos);
        if (rest.starts_with("--")) {
            rest.remove_prefix(2);
            if (!rest.empty() && rest != kLineEnd) return fail("the form holds data after its closing boundary");
            return result;
        }
        while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);  // transport padding
        if (!rest.starts_with(kLineEnd)) {
            return fail(rest.empty() ? "the form ends before its closing boundary"
                                     : "a boundary line holds more than the boundary");
        }
        rest.remove_prefix(2);
        if (result.parts.size() == kMaxFormParts)
            return fail("the form has more than " + std::to_string(kMaxFormParts) + " parts");

        // The headers end at the first blank line; a part without headers
        // has one at once, and is refused for want of a name.
        std::size_t headerEnd =
            rest.starts_with(kLineEnd) ? 0 : rest.substr(0, kMaxPartHeaderBytes + 4).find("\r\n\r\n");
        if (headerEnd == std::string_view::npos || headerEnd > kMaxPartHeaderBytes) {
            if (rest.size() <= kMaxPartHeaderBytes) return fail("the form ends inside a part's headers");
            return fail("a part's headers are longer than " + std::to_string(kMaxPartHeaderBytes) + " bytes");
        }
        FormPart part;
        if (std::string why = readPartHeaders(rest.substr(0, headerEnd), part); !why.empty()) return fail(why);
        rest.remove_prefix(headerEnd == 0 ? 2 : headerEnd + 4);

        const std::size_t contentEnd = rest.find(nextDelimiter);
        if (contentEnd == std::string_view::npos) return fail("the form ends before its closing boundary");
        part.content = rest.substr(0, contentEnd);
        result.parts.push_back(std::move(part));
        pos = static_cast<std::size_t>(rest.data() - body.data()) + contentEnd + nextDelimiter.size();
    }
}

}  // namespace rg::collector

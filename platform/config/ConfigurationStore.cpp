// The configuration store on Linux: the proxy state from the environment.
#include <RGSupport/ConfigurationStore.h>
#include <RGSupport/Log.h>

#include <cstdlib>

namespace rg {
namespace {

// Turns the text of http_proxy and no_proxy into a dictionary of proxy settings. copyValue reads
// the environment afresh on each call and passes the strings to proxyStateFromEnvironment, which
// does the parsing and reads no variables itself. The dictionary starts as disabled and gains keys
// as parts of the text are understood, so an early return hands back what has been gathered so
// far. Parts that cannot be used are logged and left out.
constexpr std::int64_t kDefaultProxyPort = 1080;  // curl's, for a proxy named without a port

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Returns -1 for anything but a hexadecimal digit, which percentDecoded uses to spot a broken
// escape.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%41" becomes 4 * 16 + 1 = 65, the letter A. A percent sign without two hexadecimal digits after
// it is kept as it is, so "100%" comes through unchanged.
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        int high = -1, low = -1;
        if (text[i] == '%' && i + 2 < text.size() && (high = hexDigit(text[i + 1])) >= 0 &&
            (low = hexDigit(text[i + 2])) >= 0) {
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The limit of five digits keeps the sum small, and the range test then refuses values such as 0
// and 70000. Signs and spaces are refused too.
std::optional<std::int64_t> portNumber(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::int64_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

// secure_getenv returns null in a setuid program, so the variables then count as unset. The view
// points into the environment itself and holds only until that variable is changed.
std::optional<std::string_view> environment(const char* name) {
    const char* value = ::secure_getenv(name);
    if (!value) return std::nullopt;
    return std::string_view(value);
}

}  // namespace

// An absent value and an empty httpProxy both leave the proxy disabled. The exceptions are read
// first, so they are present even then.
PlistValue proxyStateFromEnvironment(std::optional<std::string_view> httpProxy,
                                     std::optional<std::string_view> noProxy) {
    namespace k = proxykeys;
    PlistValue state = PlistValue::dictionary();
    state.set(k::kHTTPEnable, PlistValue::integer(0));

    if (noProxy) {
        PlistValue exceptions = PlistValue::array();
        std::string_view rest = *noProxy;
        while (!rest.empty()) {
            std::size_t comma = rest.find(',');
            std::string_view entry = trimmed(rest.substr(0, comma));
            if (!entry.empty()) exceptions.append(PlistValue::string(entry));
            // Without a comma left, rest becomes empty and ends the loop. "a, ,b" gives a and b,
            // as blank entries are dropped.
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        if (exceptions.size() > 0) state.set(k::kExceptionsList, exceptions);
    }

    std::string_view text = httpProxy ? trimmed(*httpProxy) : std::string_view();
    if (text.empty()) return state;

    if (std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
        std::string name = lowercase(text.substr(0, scheme));
        if (name != "http") {
            logFormat("http_proxy names a proxy of the scheme %@, which is not supported; no proxy is used", {name});
            return state;
        }
        text = text.substr(scheme + 3);
    }
    // Set before the host and port are read, so the flag stays 1 even when one of them proves
    // unusable and its key is missing.
    state.set(k::kHTTPEnable, PlistValue::integer(1));
    std::string_view authority = text.substr(0, text.find_first_of("/?#"));
    // The last @ ends the user information, so in "me:p@ss@proxy" the password is "p@ss" and the
    // host "proxy".
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userInfo = authority.substr(0, at);
        std::size_t colon = userInfo.find(':');
        // Split at the first colon before decoding, so a "%3A" in the user name becomes a colon
        // without being taken for the separator.
        state.set(k::kHTTPUser, PlistValue::string(percentDecoded(userInfo.substr(0, colon))));
        if (colon != std::string_view::npos)
            state.set(k::kHTTPPassword, PlistValue::string(percentDecoded(userInfo.substr(colon + 1))));
        authority = authority.substr(at + 1);
    }

    std::string_view host, port;
    bool hasPort = false;
    // An IPv6 address has colons of its own, so its brackets mark where it ends: "[::1]:3128"
    // gives host "::1" and port 3128.
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            logMessage("http_proxy holds an IPv6 address without its closing bracket; no proxy host is used");
            return state;
        }
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        hasPort = !after.empty();
        if (hasPort) port = after.front() == ':' ? after.substr(1) : after;
    } else {
        std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        hasPort = colon != std::string_view::npos;
        if (hasPort) port = authority.substr(colon + 1);
    }
    if (!host.empty()) state.set(k::kHTTPProxy, PlistValue::string(host));
    // The default applies only when no port was written. "proxy:" has an empty one, which
    // portNumber refuses, so no port key is set.
    if (!hasPort) {
        state.set(k::kHTTPPort, PlistValue::integer(kDefaultProxyPort));
    } else if (std::optional<std::int64_t> number = portNumber(port)) {
        state.set(k::kHTTPPort, PlistValue::integer(*number));
    } else {
        logMessage("http_proxy holds a port that is not a number from 1 to 65535; no proxy port is used");
    }
    return state;
}

std::unique_ptr<ConfigurationStore> ConfigurationStore::open(std::string_view clientName) {
    if (clientName.empty()) return nullptr;
    return std::unique_ptr<ConfigurationStore>(new ConfigurationStore(std::string(clientName)));
}

// Answers for the proxies key alone and gives an empty value for others. NO_PROXY is read only
// when no_proxy is unset: an empty no_proxy still wins and means no exceptions. For the proxy
// itself just the lower-case name is read.
PlistValue ConfigurationStore::copyValue(std::string_view key) const {
    if (key != proxykeys::kProxiesKey) return {};
    std::optional<std::string_view> noProxy = environment("no_proxy");
    if (!noProxy) noProxy = environment("NO_PROXY");
    return proxyStateFromEnvironment(environment("http_proxy"), noProxy);
}

}  // namespace rg

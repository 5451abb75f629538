// The dynamic configuration store: values of the system's current state,
// read under a client name. On Linux it answers the network proxy state
// from the environment, as curl reads it: http_proxy (the upper-case
// HTTP_PROXY is ignored, so that a CGI request header cannot set it) and
// no_proxy (or NO_PROXY).
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PlistValue.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rg {

namespace proxykeys {
inline constexpr std::string_view kProxiesKey = "State:/Network/Global/Proxies";
inline constexpr std::string_view kHTTPEnable = "HTTPEnable";           // integer, 1 when a proxy is set
inline constexpr std::string_view kHTTPProxy = "HTTPProxy";             // host, IPv6 without brackets
inline constexpr std::string_view kHTTPPort = "HTTPPort";               // integer 1..65535
inline constexpr std::string_view kHTTPUser = "HTTPProxyUsername";      // percent-decoded, when given
inline constexpr std::string_view kHTTPPassword = "HTTPProxyPassword";  // percent-decoded, when given
inline constexpr std::string_view kExceptionsList = "ExceptionsList";   // array of no_proxy entries
}  // namespace proxykeys

class RG_EXPORT ConfigurationStore {
public:
    // Null when the client name is empty.
    static std::unique_ptr<ConfigurationStore> open(std::string_view clientName);

    const std::string& clientName() const noexcept { return clientName_; }

    // The current value of a key, read afresh; null for a key the store
    // does not hold.
    PlistValue copyValue(std::string_view key) const;

private:
    explicit ConfigurationStore(std::string clientName) : clientName_(std::move(clientName)) {}
    std::string clientName_;
};

// The proxy state that http_proxy and no_proxy texts describe: HTTPEnable
// 0 without a proxy; with one, its host and port (1080 when none is given,
// as curl does), the credentials when the text holds them, and the
// exceptions. A scheme other than http, or a port that is not a number in
// range, is logged (never the credentials) and leaves the host or port out.
RG_EXPORT PlistValue proxyStateFromEnvironment(std::optional<std::string_view> httpProxy,
                                               std::optional<std::string_view> noProxy);

}  // namespace rg

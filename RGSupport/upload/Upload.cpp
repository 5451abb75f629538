// The report upload: the report document (zlib-compressed when asked) and
// the machine's serial number as a two-part multipart form, sent in one
// HTTP POST through the system's HTTP proxy when the configuration store has
// one enabled. The HTTP side lives in the upload module
// (rgsupport/rgsupport-upload.so beside the library), loaded on the first
// upload: libcurl pulls in a few dozen libraries that every other program of
// the library would load for nothing.
#include <RGSupport/ConfigurationStore.h>
#include <RGSupport/Log.h>
#include <RGSupport/RGDocument.h>

#include "bundle/BundleInternal.h"
#include "upload/UploadJob.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#ifndef RG_CONFIGURATION_CLIENT_NAME
#define RG_CONFIGURATION_CLIENT_NAME "org.rgsupport.SystemReport"
#endif

namespace rg {
namespace {

constexpr long kDefaultConnectSeconds = 30;
constexpr long kDefaultStallSeconds = 60;  // less than a byte a second for this long gives up
// A server that trickles an answer never stalls: the whole upload has a bound
// too, generous enough for a large report over a slow link.
constexpr long kDefaultTotalSeconds = 600;
// libcurl refuses a time-out of more seconds than this (it counts in int milliseconds).
constexpr long kLongestSeconds = std::numeric_limits<int>::max() / 1000;
constexpr std::size_t kLoggedResponseChars = 200;

// The module's entry point, loaded once; null (with why) when it cannot be.
detail::RunUploadJob loadModule(std::string& why) {
    static std::string failure;
    static const auto entry = reinterpret_cast<detail::RunUploadJob>(bundle_detail::moduleEntryPoint(
        detail::kUploadModule, detail::kUploadEntryPoint, "the upload module", failure));
    why = failure;
    return entry;
}

// Seconds from RIGSCAN_UPLOAD_TIMEOUT (a positive number, at most
// kLongestSeconds), else the default.
long timeoutSeconds(long fallback) {
    const char* text = ::secure_getenv("RIGSCAN_UPLOAD_TIMEOUT");
    if (!text || !*text) return fallback;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    return *end == '\0' && value > 0 ? std::min(value, kLongestSeconds) : fallback;
}

// Only http and https: never a file read, a mail sent or another protocol
// that a URL could name. The module parses the URL, as the transfer will.
bool isWebURL(detail::RunUploadJob run, const std::string& url) {
    detail::UploadJob job;
    job.kind = detail::UploadJob::Kind::CheckURL;
    job.url = url.c_str();
    auto result = std::make_unique<detail::UploadJobResult>();
    run(&job, result.get());
    if (result->failure == detail::UploadJobResult::Failure::Initialisation) {
        logMessage("Upload not sent: libcurl cannot be initialised");
        return false;
    }
    if (result->failure != detail::UploadJobResult::Failure::None) {
        logMessage("Upload not sent: the URL is not an absolute http or https URL");
        return false;
    }
    const std::string name(result->scheme);
    if (name != "http" && name != "https") {
        logFormat("Upload not sent: only http and https URLs are accepted, not %@", {name});
        return false;
    }
    return true;
}

// The payload: zlib's compress at its default level, or the text itself
// when compression fails (as when it is not asked for).
std::string payloadBytes(std::string xml, bool usingCompression) {
    if (!usingCompression) return xml;
    uLongf length = compressBound(static_cast<uLong>(xml.size()));
    std::string compressed(length, '\0');
    if (compress(reinterpret_cast<Bytef*>(compressed.data()), &length, reinterpret_cast<const Bytef*>(xml.data()),
                 static_cast<uLong>(xml.size())) != Z_OK)
        return xml;
    compressed.resize(length);
    return compressed;
}

bool safeProxyHost(std::string_view host) {
    for (unsigned char c : host)
        if (c <= ' ' || c >= 0x7F || c == '/' || c == '@' || c == '[' || c == ']' || c == '?' || c == '#' || c == '\\')
            return false;
    return !host.empty();
}

struct ProxySettings {
    std::string proxy;  // empty: straight to the server
    std::string exceptions;
    std::optional<std::string> user, password;
};

// The proxy from the configuration store, or none: the module sets it (or
// clears it) always, as libcurl would otherwise read the proxy variables
// itself, and only the store decides.
ProxySettings proxySettings() {
    ProxySettings settings;
    PlistValue state;
    if (std::unique_ptr<ConfigurationStore> store = ConfigurationStore::open(RG_CONFIGURATION_CLIENT_NAME))
        state = store->copyValue(proxykeys::kProxiesKey);
    if (state.isDictionary() && state.get(proxykeys::kHTTPEnable).intValue() != 0) {
        PlistValue host = state.get(proxykeys::kHTTPProxy);
        PlistValue port = state.get(proxykeys::kHTTPPort);
        if (!host.isString() || !port.isNumber() || port.intValue() < 1 || port.intValue() > 65535) {
            logMessage("The HTTP proxy is enabled without a host or port; the upload goes without a proxy");
        } else if (!safeProxyHost(host.stringValue())) {
            logMessage("The HTTP proxy host is not a host name or address; the upload goes without a proxy");
        } else {
            std::string_view name = host.stringValue();
            // An IPv6 address goes in brackets, or its colons would read as a port.
            settings.proxy =
                name.find(':') != std::string_view::npos ? "[" + std::string(name) + "]" : std::string(name);
            settings.proxy += ":" + std::to_string(port.intValue());
            PlistValue user = state.get(proxykeys::kHTTPUser);
            PlistValue password = state.get(proxykeys::kHTTPPassword);
            if (user.isString()) settings.user = std::string(user.stringValue());
            if (password.isString()) settings.password = std::string(password.stringValue());
        }
    }
    PlistValue list = state.get(proxykeys::kExceptionsList);
    for (const PlistValue& entry : list.elements()) {
        if (!entry.isString()) continue;
        if (!settings.exceptions.empty()) settings.exceptions += ",";
        settings.exceptions += entry.stringValue();
    }
    return settings;
}

std::string_view keptResponse(const detail::UploadJobResult& result) {
    return {result.response, std::min(result.responseSize, sizeof result.response)};
}

// The start of a response body on one line of printable text.
std::string responseExcerpt(std::string_view body) {
    std::string out;
    for (unsigned char c : body) {
        if (out.size() >= kLoggedResponseChars) {
            out += "...";
            break;
        }
        out.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : (c < ' ' || c >= 0x7F) ? '?' : static_cast<char>(c));
    }
    return out;
}

}  // namespace

bool RGDocument::uploadToURL(const std::string& url, bool usingCompression) {
    std::string why;
    const detail::RunUploadJob run = loadModule(why);
    if (!run) {
        logMessage("Upload not sent: " + why);
        return false;
    }
    if (!isWebURL(run, url)) return false;
    std::string xml = xmlPropertyListRepresentation();
    if (xml.empty()) {
        logMessage("Upload not sent: the report document could not be written");
        return false;
    }
    const std::string payload = payloadBytes(std::move(xml), usingCompression);
    const std::string serial = serialNumber().value_or("unknown");
    const ProxySettings proxy = proxySettings();

    // The two parts, in order: the serial number as plain text, then the
    // payload as a file.
    const detail::UploadPart parts[] = {
        {"serial_number", nullptr, nullptr, serial.data(), serial.size()},
        {"profile", "profile.rgx", "application/octet-stream", payload.data(), payload.size()},
    };
    detail::UploadJob job;
    job.kind = detail::UploadJob::Kind::Post;
    job.url = url.c_str();
    job.parts = parts;
    job.partCount = std::size(parts);
    job.proxy = proxy.proxy.c_str();
    job.noProxy = proxy.exceptions.c_str();
    job.proxyUser = proxy.user ? proxy.user->c_str() : nullptr;
    job.proxyPassword = proxy.password ? proxy.password->c_str() : nullptr;
    job.connectSeconds = timeoutSeconds(kDefaultConnectSeconds);
    job.stallSeconds = timeoutSeconds(kDefaultStallSeconds);
    job.totalSeconds = timeoutSeconds(kDefaultTotalSeconds);
    auto result = std::make_unique<detail::UploadJobResult>();
    run(&job, result.get());

    using Failure = detail::UploadJobResult::Failure;
    switch (result->failure) {
    case Failure::None:
        break;
    case Failure::Initialisation:
        logMessage("Upload not sent: libcurl cannot be initialised");
        return false;
    case Failure::BadURL:
        logMessage("Upload not sent: the URL is not an absolute http or https URL");
        return false;
    case Failure::NoHandle:
        logMessage("Upload not sent: libcurl cannot make a transfer handle");
        return false;
    case Failure::Form:
        logMessage("Upload not sent: the form could not be made");
        return false;
    case Failure::Option:
        logMessage("Upload not sent: libcurl refused an option");
        return false;
    case Failure::Transfer:
        logMessage("Error CURLcode: " + std::to_string(result->curlCode) + " errorbuffer: " + result->error);
        return false;
    case Failure::ResponseCut:
        // The transfer did not complete, whatever the status said.
        logFormat("Upload failed: the server's answer passed %d KiB and was cut there (HTTP status %d): %@",
                  {std::to_string(detail::kUploadResponseLimit / 1024), std::to_string(result->httpStatus),
                   responseExcerpt(keptResponse(*result))});
        return false;
    }
    const long status = result->httpStatus;
    if (status < 200 || status > 299) {
        logFormat("Upload failed: the server answered with HTTP status %d: %@",
                  {std::to_string(status), responseExcerpt(keptResponse(*result))});
        return false;
    }
    return true;
}

std::shared_ptr<Object> RGDocument::handleUploadCommand(const std::shared_ptr<Object>& /*command*/) {
    if (!windowControllers().empty()) windowControllers().back()->showUploadSheet(*this);
    return nullptr;
}

}  // namespace rg

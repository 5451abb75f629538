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
#include <cstdint>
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

// A boundary that neither part holds, made from their bytes, so that the same
// report always makes the same body (a preview and its upload agree).
std::string boundaryFor(std::string_view serial, std::string_view payload) {
    for (std::uint64_t salt = 0;; ++salt) {
        std::uint64_t hash = 0xcbf29ce484222325ull ^ salt;  // FNV-1a
        for (std::string_view bytes : {serial, payload})
            for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ull;
        static constexpr char kHex[] = "0123456789abcdef";
        std::string boundary = "------------------------rgsupport";
        for (int shift = 60; shift >= 0; shift -= 4) boundary.push_back(kHex[(hash >> shift) & 0xF]);
        const std::string delimiter = "--" + boundary;
        if (serial.find(delimiter) == std::string_view::npos && payload.find(delimiter) == std::string_view::npos)
            return boundary;
    }
}

}  // namespace

std::optional<UploadForm> RGDocument::uploadFormUsingCompression(bool usingCompression) {
    std::string xml = xmlPropertyListRepresentation();
    if (xml.empty()) {
        logMessage("Upload not sent: the report document could not be written");
        return std::nullopt;
    }
    const std::string payload = payloadBytes(std::move(xml), usingCompression);
    const std::string serial = serialNumber().value_or("unknown");
    const std::string boundary = boundaryFor(serial, payload);

    // The two parts, in order: the serial number as plain text, then the
    // payload as a file (RFC 7578).
    UploadForm form;
    form.contentType = "multipart/form-data; boundary=" + boundary;
    auto add = [&](UploadFormPart part, std::string_view content) {
        form.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (!part.filename.empty()) form.body += "; filename=\"" + part.filename + "\"";
        form.body += "\r\n";
        if (!part.contentType.empty()) form.body += "Content-Type: " + part.contentType + "\r\n";
        form.body += "\r\n";
        part.offset = form.body.size();
        part.size = content.size();
        form.body += content;
        form.body += "\r\n";
        form.parts.push_back(std::move(part));
    };
    add({"serial_number", "", "", 0, 0}, serial);
    add({"profile", "profile.rgx", "application/octet-stream", 0, 0}, payload);
    form.body += "--" + boundary + "--\r\n";
    return form;
}

bool RGDocument::canUploadToURL(const std::string& url) {
    std::string why;
    const detail::RunUploadJob run = loadModule(why);
    if (!run) {
        logMessage("Upload not sent: " + why);
        return false;
    }
    return isWebURL(run, url);
}

bool RGDocument::uploadToURL(const std::string& url, bool usingCompression) {
    std::string why;
    const detail::RunUploadJob run = loadModule(why);
    if (!run) {
        logMessage("Upload not sent: " + why);
        return false;
    }
    if (!isWebURL(run, url)) return false;
    const std::optional<UploadForm> form = uploadFormUsingCompression(usingCompression);
    if (!form) return false;
    const ProxySettings proxy = proxySettings();

    detail::UploadJob job;
    job.kind = detail::UploadJob::Kind::Post;
    job.url = url.c_str();
    job.contentType = form->contentType.c_str();
    job.body = form->body.data();
    job.bodySize = form->body.size();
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

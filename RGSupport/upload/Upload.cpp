// The report upload: the report document (zlib-compressed when asked) and
// the machine's serial number as a two-part multipart form, sent in one
// HTTP POST with libcurl's MIME interface, through the system's HTTP proxy
// when the configuration store has one enabled.
#include <RGSupport/ConfigurationStore.h>
#include <RGSupport/Log.h>
#include <RGSupport/RGDocument.h>

#include <curl/curl.h>
#include <zlib.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#ifndef RG_CONFIGURATION_CLIENT_NAME
#define RG_CONFIGURATION_CLIENT_NAME "org.rgsupport.SystemReport"
#endif

namespace rg {
namespace {

constexpr long kDefaultConnectSeconds = 30;
constexpr long kDefaultStallSeconds = 60;  // less than a byte a second for this long gives up
constexpr std::size_t kKeptResponseBytes = 4096;
constexpr std::size_t kLoggedResponseChars = 200;

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// libcurl's global set-up is not thread-safe, so it is made once, before
// the first handle, whichever thread uploads first.
bool curlReady() {
    static std::once_flag once;
    static CURLcode result = CURLE_FAILED_INIT;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result == CURLE_OK;
}

// Seconds from RIGSCAN_UPLOAD_TIMEOUT (a positive number), else the default.
long timeoutSeconds(long fallback) {
    const char* text = ::secure_getenv("RIGSCAN_UPLOAD_TIMEOUT");
    if (!text || !*text) return fallback;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    return *end == '\0' && value > 0 ? value : fallback;
}

// Only http and https: never a file read, a mail sent or another protocol
// that a URL could name.
bool isWebURL(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        logMessage("Upload not sent: the URL is not an absolute http or https URL");
        return false;
    }
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
        logMessage("Upload not sent: the URL is not an absolute http or https URL");
        return false;
    }
    std::string name(scheme);
    curl_free(scheme);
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

// Sets libcurl's proxy from the configuration store, or clears it: libcurl
// would otherwise read the proxy variables itself, and only the store
// decides. False when the proxy cannot be set.
bool setProxy(CURL* handle) {
    std::string proxy;  // empty: straight to the server
    std::string exceptions;
    PlistValue state;
    if (std::unique_ptr<ConfigurationStore> store = ConfigurationStore::open(RG_CONFIGURATION_CLIENT_NAME))
        state = store->copyValue(proxykeys::kProxiesKey);
    PlistValue user, password;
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
            proxy = name.find(':') != std::string_view::npos ? "[" + std::string(name) + "]" : std::string(name);
            proxy += ":" + std::to_string(port.intValue());
            user = state.get(proxykeys::kHTTPUser);
            password = state.get(proxykeys::kHTTPPassword);
        }
    }
    PlistValue list = state.get(proxykeys::kExceptionsList);
    for (const PlistValue& entry : list.elements()) {
        if (!entry.isString()) continue;
        if (!exceptions.empty()) exceptions += ",";
        exceptions += entry.stringValue();
    }
    bool ok = curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_NOPROXY, exceptions.c_str()) == CURLE_OK;
    if (ok && !proxy.empty()) {
        ok = curl_easy_setopt(handle, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)) == CURLE_OK;
        if (ok && user.isString())
            ok = curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, std::string(user.stringValue()).c_str()) == CURLE_OK;
        if (ok && password.isString())
            ok = curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, std::string(password.stringValue()).c_str()) ==
                 CURLE_OK;
    }
    return ok;
}

// The response body is kept for the log, a few kilobytes at most, and never
// written anywhere else.
size_t keepResponse(char* data, size_t size, size_t count, void* userdata) {
    auto* kept = static_cast<std::string*>(userdata);
    std::size_t bytes = size * count;
    if (kept->size() < kKeptResponseBytes) kept->append(data, std::min(bytes, kKeptResponseBytes - kept->size()));
    return bytes;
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

bool setOptions(CURL* handle, char* errorBuffer, const std::string& url, curl_mime* form, std::string* response) {
    long connectSeconds = timeoutSeconds(kDefaultConnectSeconds);
    long stallSeconds = timeoutSeconds(kDefaultStallSeconds);
    return curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, connectSeconds) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stallSeconds) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, keepResponse) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_WRITEDATA, response) == CURLE_OK && setProxy(handle) &&
           curl_easy_setopt(handle, CURLOPT_MIMEPOST, form) == CURLE_OK;
}

// The two parts, in order: the serial number as plain text, then the
// payload as a file.
curl_mime* makeForm(CURL* handle, const std::string& serial, const std::string& payload) {
    curl_mime* form = curl_mime_init(handle);
    if (!form) return nullptr;
    curl_mimepart* serialPart = curl_mime_addpart(form);
    curl_mimepart* profilePart = serialPart ? curl_mime_addpart(form) : nullptr;
    if (!profilePart || curl_mime_name(serialPart, "serial_number") != CURLE_OK ||
        curl_mime_data(serialPart, serial.data(), serial.size()) != CURLE_OK ||
        curl_mime_name(profilePart, "profile") != CURLE_OK ||
        curl_mime_filename(profilePart, "profile.rgx") != CURLE_OK ||
        curl_mime_type(profilePart, "application/octet-stream") != CURLE_OK ||
        curl_mime_data(profilePart, payload.data(), payload.size()) != CURLE_OK) {
        curl_mime_free(form);
        return nullptr;
    }
    return form;
}

}  // namespace

bool RGDocument::uploadToURL(const std::string& url, bool usingCompression) {
    if (!curlReady()) {
        logMessage("Upload not sent: libcurl cannot be initialised");
        return false;
    }
    if (!isWebURL(url)) return false;
    std::string xml = xmlPropertyListRepresentation();
    if (xml.empty()) {
        logMessage("Upload not sent: the report document could not be written");
        return false;
    }
    const std::string payload = payloadBytes(std::move(xml), usingCompression);

    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return false;
    const std::string serial = serialNumber().value_or("unknown");
    // Declared after the handle, so freed before it.
    std::unique_ptr<curl_mime, MimeDeleter> form(makeForm(handle.get(), serial, payload));
    if (!form) {
        logMessage("Upload not sent: the form could not be made");
        return false;
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::string response;
    if (!setOptions(handle.get(), errorBuffer, url, form.get(), &response)) {
        logMessage("Upload not sent: libcurl refused an option");
        return false;
    }
    CURLcode result = curl_easy_perform(handle.get());
    if (result != CURLE_OK) {
        std::string text = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(result));
        logMessage("Error CURLcode: " + std::to_string(static_cast<int>(result)) + " errorbuffer: " + text);
        return false;
    }
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        logFormat("Upload failed: the server answered with HTTP status %d: %@",
                  {std::to_string(status), responseExcerpt(response)});
        return false;
    }
    return true;
}

std::shared_ptr<Object> RGDocument::handleUploadCommand(const std::shared_ptr<Object>& /*command*/) {
    if (!windowControllers().empty()) windowControllers().back()->showUploadSheet(*this);
    return nullptr;
}

}  // namespace rg

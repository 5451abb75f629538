// The upload's HTTP side: one POST of the form that the library built.
// libcurl and its dependencies (TLS, Kerberos, LDAP, ...) cost every process
// that loads them, so they live here and not in the library, which loads
// this module on the first upload.
#include "upload/UploadJob.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace {

using rg::detail::UploadJob;
using rg::detail::UploadJobResult;
using Failure = UploadJobResult::Failure;

static_assert(CURL_ERROR_SIZE <= rg::detail::kUploadErrorSize);

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

template <std::size_t N>
void copyText(char (&to)[N], std::string_view from) {
    const std::size_t length = std::min(from.size(), N - 1);
    std::memcpy(to, from.data(), length);
    to[length] = '\0';
}

// libcurl's global set-up is not thread-safe, so it is made once, before
// the first handle, whichever thread uploads first.
bool curlReady() {
    static std::once_flag once;
    static CURLcode result = CURLE_FAILED_INIT;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result == CURLE_OK;
}

// The URL's scheme as libcurl reads it, so that the library's check and the
// transfer agree on what the URL names.
void checkURL(const char* url, UploadJobResult* result) {
    result->failure = Failure::BadURL;
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || !url || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return;
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) return;
    copyText(result->scheme, scheme);
    curl_free(scheme);
    result->failure = Failure::None;
}

// The start of the response body is kept for the log; reading stops at the
// limit (a short count makes libcurl end the transfer), so an endless or
// enormous answer costs no more than that.
size_t keepResponse(char* data, size_t size, size_t count, void* userdata) {
    auto* result = static_cast<UploadJobResult*>(userdata);
    const std::size_t bytes = size * count;
    const std::size_t room = sizeof result->response - result->responseSize;
    const std::size_t kept = std::min(bytes, room);
    std::memcpy(result->response + result->responseSize, data, kept);
    result->responseSize += kept;
    if (bytes > rg::detail::kUploadResponseLimit - result->responseRead) {
        result->responseCut = true;
        return 0;
    }
    result->responseRead += bytes;
    return bytes;
}

// The proxy is set, or cleared, always: libcurl would otherwise read the
// proxy variables itself, and only the configuration store decides.
bool setProxy(CURL* handle, const UploadJob& job) {
    const char* proxy = job.proxy ? job.proxy : "";
    bool ok = curl_easy_setopt(handle, CURLOPT_PROXY, proxy) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_NOPROXY, job.noProxy ? job.noProxy : "") == CURLE_OK;
    if (ok && *proxy) {
        ok = curl_easy_setopt(handle, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)) == CURLE_OK;
        if (ok && job.proxyUser) ok = curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, job.proxyUser) == CURLE_OK;
        if (ok && job.proxyPassword)
            ok = curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, job.proxyPassword) == CURLE_OK;
    }
    return ok;
}

bool setOptions(CURL* handle, char* errorBuffer, const UploadJob& job, curl_slist* headers, UploadJobResult* result) {
    return curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_URL, job.url) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, job.connectSeconds) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, job.stallSeconds) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_TIMEOUT, job.totalSeconds) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, keepResponse) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_WRITEDATA, result) == CURLE_OK && setProxy(handle, job) &&
           curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job.bodySize)) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_POSTFIELDS, job.body ? job.body : "") == CURLE_OK;
}

void post(const UploadJob& job, UploadJobResult* result) {
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        result->failure = Failure::NoHandle;
        return;
    }
    // The body's own type, with its boundary, in place of the form type that
    // libcurl would give a plain POST.
    const std::string type = std::string("Content-Type: ") + (job.contentType ? job.contentType : "");
    std::unique_ptr<curl_slist, HeaderListDeleter> headers(curl_slist_append(nullptr, type.c_str()));
    if (!headers || !job.contentType) {
        result->failure = Failure::Form;
        return;
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    if (!setOptions(handle.get(), errorBuffer, job, headers.get(), result)) {
        result->failure = Failure::Option;
        return;
    }
    const CURLcode code = curl_easy_perform(handle.get());
    if (result->responseCut) {
        curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &result->httpStatus);
        result->failure = Failure::ResponseCut;
        return;
    }
    if (code != CURLE_OK) {
        result->failure = Failure::Transfer;
        result->curlCode = static_cast<int>(code);
        copyText(result->error, errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
        return;
    }
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &result->httpStatus);
    result->failure = Failure::None;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void rg_upload_run_job(const UploadJob* job,
                                                                         UploadJobResult* result) {
    *result = UploadJobResult{};
    if (!curlReady()) return;  // Failure::Initialisation
    if (job->kind == UploadJob::Kind::CheckURL)
        checkURL(job->url, result);
    else
        post(*job, result);
}

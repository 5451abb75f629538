// What the library hands the upload module (rgsupport-upload.so), which holds
// every libcurl call: a URL to check, or a POST of a form to send. The library
// builds the form's bytes (so that a preview shows exactly what is sent),
// reads the proxy from the configuration store and writes the log lines; the
// module has one entry point, rg_upload_run_job, that fills an
// UploadJobResult. Plain structs: nothing crosses but bytes.
#pragma once

#include <cstddef>

namespace rg::detail {

struct UploadJob {
    enum class Kind { CheckURL, Post };
    Kind kind = Kind::Post;
    const char* url = nullptr;
    const char* contentType = nullptr;  // of the body: multipart/form-data with its boundary
    const char* body = nullptr;         // the whole form, sent as it is
    std::size_t bodySize = 0;
    const char* proxy = "";         // host:port; empty: straight to the server
    const char* noProxy = "";       // comma-separated hosts that go straight
    const char* proxyUser = nullptr;      // null: none set
    const char* proxyPassword = nullptr;  // null: none set
    long connectSeconds = 30;
    long stallSeconds = 60;  // less than a byte a second for this long gives up
    long totalSeconds = 600;  // the whole transfer, however the server trickles
};

inline constexpr std::size_t kUploadErrorSize = 256;        // libcurl's CURL_ERROR_SIZE
inline constexpr std::size_t kUploadResponseBytes = 4096;  // kept of the response body
// A server of ours answers in a few lines: past this much of a response body
// the transfer is ended (libcurl bounds the head itself).
inline constexpr std::size_t kUploadResponseLimit = 64 * 1024;

struct UploadJobResult {
    enum class Failure {
        None,
        Initialisation,  // libcurl's global set-up failed
        BadURL,          // not an absolute URL with a scheme
        NoHandle,
        Form,
        Option,
        Transfer,      // curlCode and error tell why
        ResponseCut,  // the body passed kUploadResponseLimit; httpStatus and response as far as read
    };
    Failure failure = Failure::Initialisation;
    char scheme[256] = {};  // CheckURL: the scheme, lower case as libcurl gives it (cut to fit)
    int curlCode = 0;
    char error[kUploadErrorSize] = {};  // the error buffer, else libcurl's text for curlCode
    long httpStatus = 0;
    char response[kUploadResponseBytes] = {};
    std::size_t responseSize = 0;  // kept in response
    std::size_t responseRead = 0;  // of the body, up to kUploadResponseLimit
    bool responseCut = false;
};

using RunUploadJob = void (*)(const UploadJob* job, UploadJobResult* result);
inline constexpr const char* kUploadModule = "rgsupport/rgsupport-upload.so";
inline constexpr const char* kUploadEntryPoint = "rg_upload_run_job";

}  // namespace rg::detail

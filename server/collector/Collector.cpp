#include "collector/Collector.h"

#include "collector/MultipartForm.h"
#include "collector/UploadReader.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace rg::collector {

struct Collector::State {
    fleet::FleetStore& store;
    CollectorOptions options;
    MHD_Daemon* daemon = nullptr;
    std::string bound;
    int port = 0;
    std::mutex logMutex;
    std::atomic<std::size_t> buffered{0};  // body bytes held by all requests
    std::atomic<int> inProgress{0};        // requests begun and not yet ended

    State(fleet::FleetStore& s, CollectorOptions o) : store(s), options(std::move(o)) {
        if (options.bufferedBytesLimit == 0)
            options.bufferedBytesLimit = std::max(std::size_t{1} << 30, 4 * options.maxBytes);
        if (options.bodySeconds == 0)
            options.bodySeconds = static_cast<unsigned>(60 + std::min<std::size_t>(options.maxBytes >> 16, 1u << 20));
    }

    // A line of the log; one that cannot be made (out of memory) is not
    // written, rather than end the process from the HTTP library's threads.
    void writeLine(const std::string& line) noexcept {
        try {
            const std::string text = line + "\n";
            const std::lock_guard<std::mutex> lock(logMutex);
            std::fwrite(text.data(), 1, text.size(), options.log);
            std::fflush(options.log);
        } catch (const std::exception&) {
        }
    }
};

namespace {

constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kJsonType = "application/json";
constexpr std::size_t kLoggedTextChars = 200;
// Memory set aside for a body before it arrives, whatever length it claims.
constexpr std::size_t kMaxReservedBytes = std::size_t{4} << 20;
// Made before it is needed: out of memory, no answer could be made.
const std::string kOutOfMemoryAnswer = "the collector is out of memory\n";
// How long a stop waits for the requests in progress.
constexpr int kStopGraceSeconds = 10;

using Clock = std::chrono::system_clock;

struct Request {
    std::string method, path;
    std::string peer;    // "ADDR:PORT", for the log
    std::string sender;  // "ADDR" or "[ADDR]", for the store
    std::string boundary;
    std::string body;
    std::size_t received = 0;   // body bytes, kept or not
    std::size_t accounted = 0;  // of those, what counts towards the collector's buffered bytes
    int refusal = 0;            // a status decided while the body arrives
    std::string refusalText;
    int status = 0;  // as answered; 0: none yet
    std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
    bool tooSlow = false;  // closed for taking longer than the body may
};

// An address as text: "ADDR" or "[ADDR]", and the port. An IPv4 address that
// reaches an IPv6 socket is shown as the IPv4 address it is.
std::pair<std::string, int> addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (!address) return {"unknown", 0};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return {text, ntohs(v4->sin_port)};
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            inet_ntop(AF_INET, reinterpret_cast<const unsigned char*>(&v6->sin6_addr) + 12, text, sizeof text);
            return {text, ntohs(v6->sin6_port)};
        }
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return {"[" + std::string(text) + "]", ntohs(v6->sin6_port)};
    }
    return {"unknown", 0};
}

// What a client wrote (a method, a path) as printable ASCII on one line.
std::string loggable(std::string_view text) {
    std::string out;
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : text) {
        if (out.size() >= kLoggedTextChars) {
            out += "...";
            break;
        }
        if (c > ' ' && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out.empty() ? "-" : out;
}

std::string isoTime(Clock::time_point when) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

MHD_Result answer(MHD_Connection* connection, Request& request, int status, const std::string& body,
                  const char* contentType, const char* allow = nullptr) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    if (allow) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    const MHD_Result rc = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    if (rc == MHD_YES) request.status = status;
    return rc;
}

MHD_Result answerText(MHD_Connection* connection, Request& request, int status, const std::string& line,
                      const char* allow = nullptr) {
    return answer(connection, request, status, line + "\n", kTextType, allow);
}

std::string tooLargeText(std::size_t limit) { return "the upload is larger than " + std::to_string(limit) + " bytes"; }

// The headers are in: refuse what can be refused before any body is read.
MHD_Result begin(Collector::State& state, MHD_Connection* connection, Request& request) {
    if (request.path != "/" && request.path != "/upload")
        return answerText(connection, request, MHD_HTTP_NOT_FOUND, "no such path: reports are posted to /upload");
    if (request.method != MHD_HTTP_METHOD_POST)
        return answerText(connection, request, MHD_HTTP_METHOD_NOT_ALLOWED, "only POST is accepted here", "POST");
    const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    FormContentType form = readFormContentType(type ? type : "");
    if (!form.isForm)
        return answerText(connection, request, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                          "the upload must be multipart/form-data");
    if (form.boundary.empty()) return answerText(connection, request, MHD_HTTP_BAD_REQUEST, form.error);
    request.boundary = std::move(form.boundary);
    if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
        // The HTTP layer has checked that it is a number.
        errno = 0;
        const unsigned long long claimed = std::strtoull(length, nullptr, 10);
        if (errno == ERANGE || claimed > state.options.maxBytes)
            return answerText(connection, request, MHD_HTTP_CONTENT_TOO_LARGE, tooLargeText(state.options.maxBytes));
        request.body.reserve(std::min<std::size_t>(claimed, kMaxReservedBytes));
    }
    return MHD_YES;
}

// A piece of the body. Past the limit the rest is read and dropped, up to
// as much again, so that the client can be told why; beyond that the
// connection is closed.
MHD_Result receive(Collector::State& state, Request& request, const char* data, std::size_t size) {
    const std::size_t limit = state.options.maxBytes;
    request.received += size;
    // The idle timeout alone lets a client that sends a byte now and then
    // hold its connection and its buffered body for ever.
    if (std::chrono::steady_clock::now() - request.begun > std::chrono::seconds(state.options.bodySeconds)) {
        request.tooSlow = true;
        return MHD_NO;
    }
    if (request.refusal) return request.received - size > 2 * limit ? MHD_NO : MHD_YES;
    // The answer is given once the body has ended; what was kept goes now.
    auto refuse = [&](int status, std::string why) {
        request.refusal = status;
        request.refusalText = std::move(why);
        request.body = std::string();
        state.buffered.fetch_sub(request.accounted);
        request.accounted = 0;
        return MHD_YES;
    };
    if (request.body.size() + size > limit) return refuse(MHD_HTTP_CONTENT_TOO_LARGE, tooLargeText(limit));
    if (state.buffered.fetch_add(size) + size > state.options.bufferedBytesLimit) {
        state.buffered.fetch_sub(size);
        return refuse(MHD_HTTP_SERVICE_UNAVAILABLE, "the collector is busy: too many uploads at once");
    }
    request.accounted += size;
    request.body.append(data, size);
    return MHD_YES;
}

// The whole body is in: read it, store it, answer.
MHD_Result finish(Collector::State& state, MHD_Connection* connection, Request& request) {
    if (request.refusal) return answerText(connection, request, request.refusal, request.refusalText);
    UploadVerdict verdict = readUpload(std::move(request.body), request.boundary, state.options.maxBytes);
    request.body = std::string();
    if (verdict.status) return answerText(connection, request, verdict.status, verdict.error);
    verdict.report.sender = request.sender;
    verdict.report.receivedAt =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    std::int64_t id = 0;
    try {
        id = state.store.addReport(verdict.report);
    } catch (const fleet::RejectedReport& error) {
        return answerText(connection, request, MHD_HTTP_BAD_REQUEST, error.what());
    } catch (const fleet::StoreError& error) {
        state.writeLine(isoTime(Clock::now()) + " " + request.peer +
                        " the report could not be stored: " + error.what());
        return answerText(connection, request, MHD_HTTP_INTERNAL_SERVER_ERROR, "the report could not be stored");
    }
    return answer(
        connection, request, MHD_HTTP_CREATED,
        "{\"id\": " + std::to_string(id) + ", \"serial_number\": " + jsonString(verdict.report.serialNumber) + "}\n",
        kJsonType);
}

MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char* data, std::size_t* size, void** context) {
    auto& state = *static_cast<Collector::State*>(cls);
    auto* request = static_cast<Request*>(*context);
    // No answer may be queued while a piece of the body is being handed over.
    const bool mayAnswer = *size == 0;
    try {
        if (!request) {
            auto made = std::make_unique<Request>();
            made->method = method ? method : "";
            made->path = url ? url : "";
            const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            auto [address, port] = addressText(info ? info->client_addr : nullptr);
            made->sender = address;
            made->peer = address + ":" + std::to_string(port);
            request = made.release();
            *context = request;
            ++state.inProgress;
            return begin(state, connection, *request);
        }
        if (*size != 0) {
            const std::size_t piece = *size;
            *size = 0;
            return receive(state, *request, data, piece);
        }
        return finish(state, connection, *request);
    } catch (const std::bad_alloc&) {
        if (request) {
            request->body = std::string();
            if (!request->status && mayAnswer)
                return answer(connection, *request, MHD_HTTP_SERVICE_UNAVAILABLE, kOutOfMemoryAnswer, kTextType);
        }
        return MHD_NO;
    } catch (const std::exception& error) {
        try {
            state.writeLine(isoTime(Clock::now()) + " unexpected failure: " + error.what());
        } catch (const std::exception&) {
        }
        if (request && !request->status && mayAnswer)
            return answerText(connection, *request, MHD_HTTP_INTERNAL_SERVER_ERROR, "the upload could not be handled");
        return MHD_NO;
    }
}

// One line per request, when it ends: time, peer, method, path, status and
// the body bytes received (a dash for the status when no answer went out).
void onCompleted(void* cls, MHD_Connection*, void** context, MHD_RequestTerminationCode code) {
    auto& state = *static_cast<Collector::State*>(cls);
    std::unique_ptr<Request> request(static_cast<Request*>(*context));
    *context = nullptr;
    if (!request) return;
    state.buffered.fetch_sub(request->accounted);
    --state.inProgress;
    try {
        std::string line = isoTime(Clock::now()) + " " + request->peer + " " + loggable(request->method) + " " +
                           loggable(request->path) + " " +
                           (request->status ? std::to_string(request->status) : std::string("-")) + " " +
                           std::to_string(request->received);
        if (request->tooSlow)
            line += " (the body took too long)";
        else if (code == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED)
            line += " (timed out)";
        else if (code == MHD_REQUEST_TERMINATED_CLIENT_ABORT)
            line += " (closed by the client)";
        else if (code != MHD_REQUEST_TERMINATED_COMPLETED_OK && !request->status)
            line += " (ended without an answer)";
        state.writeLine(std::move(line));
    } catch (const std::exception&) {
    }
}

void onLibraryMessage(void* cls, const char* format, va_list arguments) {
    auto& state = *static_cast<Collector::State*>(cls);
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    try {
        state.writeLine(isoTime(Clock::now()) + " http: " + line);
    } catch (const std::exception&) {
    }
}

}  // namespace

bool parseListenAddress(const std::string& text, CollectorOptions& options, std::string& error) {
    std::string host, port;
    if (text.starts_with("[")) {
        const std::size_t close = text.find("]:");
        if (close == std::string::npos) {
            error = "an IPv6 address is written [ADDR]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) {
            error = "the address to listen on is written ADDR:PORT (an IPv6 address in brackets)";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535) {
        error = "the port is not a number from 0 to 65535";
        return false;
    }
    const auto number = static_cast<std::uint16_t>(std::stoul(port));
    sockaddr_storage address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (!text.starts_with("[") && inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(number);
        options.addressLength = sizeof(sockaddr_in);
    } else if (text.starts_with("[") && inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(number);
        options.addressLength = sizeof(sockaddr_in6);
    } else {
        error = "not a numeric IPv4 address or a bracketed IPv6 address: " + host;
        return false;
    }
    options.address = address;
    return true;
}

Collector::Collector(fleet::FleetStore& store, CollectorOptions options)
    : state_(std::make_unique<State>(store, std::move(options))) {
    if (state_->options.addressLength == 0) {
        std::string ignored;
        parseListenAddress("127.0.0.1:0", state_->options, ignored);
    }
}

Collector::~Collector() { stop(); }

bool Collector::start(std::string& error) {
    State& state = *state_;
    const auto* address = reinterpret_cast<const sockaddr*>(&state.options.address);
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (::bind(fd, address, state.options.addressLength) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
        error = std::string("cannot listen there: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    auto [host, port] = addressText(reinterpret_cast<const sockaddr*>(&bound));
    state.port = port;
    state.bound = host + ":" + std::to_string(port);

    // The inter-thread channel lets stop() close the door while requests finish.
    // poll, not epoll: with epoll, closing the door races each worker taking
    // the listening socket out of its own epoll set, and the loser aborts the
    // whole process.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC | MHD_USE_ERROR_LOG;
    if (bound.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    const unsigned threads = std::max(1u, state.options.threads);
    std::vector<MHD_OptionItem> settings = {
        {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, std::max(threads, state.options.maxConnections), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, state.options.idleSeconds, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted), &state},
    };
    // One thread is the polling thread itself: a pool of one is no pool.
    if (threads > 1) settings.push_back({MHD_OPTION_THREAD_POOL_SIZE, threads, nullptr});
    settings.push_back({MHD_OPTION_END, 0, nullptr});
    state.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &onRequest, &state, MHD_OPTION_EXTERNAL_LOGGER,
                                    &onLibraryMessage, &state, MHD_OPTION_ARRAY, settings.data(), MHD_OPTION_END);
    if (!state.daemon) {
        error = "the HTTP service could not be started";
        ::close(fd);
        return false;
    }
    return true;
}

void Collector::stop() {
    if (!state_ || !state_->daemon) return;
    // No new connections (the listening socket closed, so that clients are
    // refused at once rather than left waiting); the requests in progress get
    // a few seconds to be answered, so that a client whose report is stored
    // hears so and does not send it again. Then every connection is closed.
    if (const MHD_socket listener = MHD_quiesce_daemon(state_->daemon); listener != MHD_INVALID_SOCKET)
        ::close(listener);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStopGraceSeconds);
    while (state_->inProgress.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    MHD_stop_daemon(state_->daemon);
    state_->daemon = nullptr;
}

std::string Collector::listeningAddress() const { return state_->bound; }
int Collector::port() const { return state_->port; }

}  // namespace rg::collector

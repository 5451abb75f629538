// Collector: the HTTP service that receives report uploads and stores each
// one whole through a FleetStore. POST a multipart/form-data form (the
// library's upload) to / or /upload: 201 and {"id", "serial_number"} when
// stored; 400 for a malformed form or document, 413 past the size limit,
// 415 for another content type, 405 for another method, 404 for another
// path, 500 when the store fails, 503 while too many bodies are held at once. One log line per request, never content.
#pragma once

#include "store/FleetStore.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace rg::collector {

struct CollectorOptions {
    sockaddr_storage address{};  // where to listen; port 0 picks a free one
    socklen_t addressLength = 0;
    std::size_t maxBytes = std::size_t{64} << 20;  // the body as it arrives, and the document decompressed
    unsigned threads = 4;                          // the pool that reads requests and stores reports
    unsigned maxConnections = 1024;
    unsigned idleSeconds = 30;  // a connection that sends or takes nothing this long is closed
    // The longest a request's body may take to arrive, however steadily it
    // trickles in; past it the connection is closed. 0 gives a minute plus
    // maxBytes at 64 KiB a second.
    unsigned bodySeconds = 0;
    // The bodies of all requests held at once, past which an upload is
    // answered 503 (busy): 0 gives the larger of 1 GiB and four uploads of maxBytes.
    std::size_t bufferedBytesLimit = 0;
    std::FILE* log = stderr;  // one line per request
};

// "ADDR:PORT" or "[ADDR]:PORT" with a numeric address into options; false
// with a one-line reason otherwise.
bool parseListenAddress(const std::string& text, CollectorOptions& options, std::string& error);

class Collector {
public:
    Collector(fleet::FleetStore& store, CollectorOptions options);
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // Binds and starts serving; false with a one-line reason when it cannot.
    bool start(std::string& error);
    // Stops serving; requests in progress are ended. Also done by the destructor.
    void stop();
    // "ADDR:PORT" (an IPv6 address in brackets) as bound, once started.
    std::string listeningAddress() const;
    int port() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace rg::collector

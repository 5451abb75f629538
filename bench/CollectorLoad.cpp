// rg-collector-load: keeps many report uploads in flight against a running
// collector and says how many it stored per second. Each of CONCURRENCY
// threads holds one keep-alive connection and posts the upload form (the
// serial number and the profile file as the library sends them) again and
// again until TOTAL uploads have been answered; the serial numbers cycle
// through MACHINES machines. Prints one JSON line.
//   rg-collector-load PORT PROFILE [--total N] [--concurrency N] [--machines N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives a collector that is already listening on a loopback port. main reads the profile into
// memory and starts the threads; each claims upload numbers from a shared atomic counter, builds
// the request with uploadRequest, opens a socket with connectTo when it has none, and lets
// exchange send and read on it. The outcomes go into shared atomic counters, read only after all
// threads are joined. The exit status is 0 only if every upload was stored.
const std::string kBoundary = "------------------------rgloadbench7f3a9c";

// Content-Length must count the closing boundary line too, so the head is put in front only when
// the body is complete.
std::string uploadRequest(int port, const std::string& serial, const std::string& profile) {
    std::string body = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"serial_number\"\r\n\r\n" +
                       serial + "\r\n--" + kBoundary +
                       "\r\nContent-Disposition: form-data; name=\"profile\"; filename=\"profile.rgx\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n";
    body += profile;
    body += "\r\n--" + kBoundary + "--\r\n";
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // After 60 seconds without progress a send or recv fails instead of blocking, so a silent
    // server makes exchange return nullopt and cannot hang a thread for good.
    timeval wait{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    // Without this the kernel may hold back the short last segment of a request until earlier data
    // is acknowledged, and that wait would show up in the rate.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one request and reads its answer (the head, then Content-Length
// bytes); the status, or nullopt when the connection failed.
std::optional<int> exchange(int fd, const std::string& request, std::string& buffer) {
    // A profile can be larger than the socket buffer, so one send may take only part of it; sent
    // marks where the next one starts.
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return std::nullopt;
        sent += static_cast<std::size_t>(n);
    }
    // The buffer is the thread's own and is reused, so the previous answer has to go before the
    // new one is read.
    buffer.clear();
    char chunk[16384];
    std::size_t headEnd = std::string::npos, want = 0;
    for (;;) {
        if (headEnd == std::string::npos && (headEnd = buffer.find("\r\n\r\n")) != std::string::npos) {
            const std::size_t at = buffer.find("Content-Length: ");
            // Skips the 4 bytes of the blank line and adds the body's length: a head ending at
            // offset 100 with a Content-Length of 20 gives 124. Sixteen is the length of the
            // header name with its colon and space.
            want = headEnd + 4 + (at != std::string::npos && at < headEnd ? std::strtoul(buffer.c_str() + at + 16, nullptr, 10) : 0);
        }
        // Stopping here matters on a keep-alive connection: the server leaves it open, so another
        // recv would wait until the timeout.
        if (headEnd != std::string::npos && buffer.size() >= want) break;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (!buffer.starts_with("HTTP/1.")) return std::nullopt;
    // Skips "HTTP/1.1 ", nine characters, to the three digits of the status.
    return std::atoi(buffer.c_str() + 9);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: rg-collector-load PORT PROFILE [--total N] [--concurrency N] [--machines N]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    std::ifstream in(argv[2], std::ios::binary);
    const std::string profile((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Catches a file that could not be opened, which sets failbit. The iterators read from the
    // buffer directly and do not set the stream's state, so an empty file passes.
    if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    long total = 2000, concurrency = 32, machines = 1000;
    // Options come in pairs of name and value, from the third argument on.
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const long value = std::atol(argv[i + 1]);
        // Also keeps machines from being zero, by which the threads take a remainder. Text that is
        // not a number reads as 0 and ends here.
        if (value <= 0) return 2;
        if (option == "--total") total = value;
        else if (option == "--concurrency") concurrency = value;
        else if (option == "--machines") machines = value;
        else return 2;
    }

    std::atomic<long> next{0}, stored{0}, refused{0}, failed{0};
    // The span runs from here to the last join, so it includes starting the threads, connecting
    // and building the requests.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (long t = 0; t < concurrency; ++t)
        threads.emplace_back([&] {
            std::string buffer;
            int fd = -1;
            for (long n; (n = next.fetch_add(1)) < total;) {
                // With 1000 machines, uploads 0 and 1000 both carry bench-0, so a machine sends
                // again once the numbers have gone round.
                const std::string request = uploadRequest(port, "bench-" + std::to_string(n % machines), profile);
                std::optional<int> status;
                // A keep-alive connection that the server has closed is made again, once.
                for (int attempt = 0; attempt < 2 && !status; ++attempt) {
                    if (fd < 0) fd = connectTo(port);
                    // No connection at all: the upload counts as failed without a second attempt.
                    if (fd < 0) break;
                    status = exchange(fd, request, buffer);
                    if (!status) {
                        ::close(fd);
                        // Forgets the closed descriptor so that the next attempt, or the next
                        // upload, opens a new one.
                        fd = -1;
                    }
                }
                if (!status) ++failed;
                else if (*status == 201) ++stored;
                else ++refused;
            }
            // status is decided by now for each number this thread claimed; only the last
            // connection is left to close.
            if (fd >= 0) ::close(fd);
        });
    // The lambdas refer to locals of main, and the counts are final only once every thread has
    // ended.
    for (std::thread& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"uploads\": %ld, \"stored\": %ld, \"refused\": %ld, \"failed\": %ld, \"seconds\": %.4f, "
                "\"stored_per_second\": %.1f, \"profile_bytes\": %zu, \"concurrency\": %ld}\n",
                total, stored.load(), refused.load(), failed.load(), seconds, static_cast<double>(stored.load()) / seconds,
                profile.size(), concurrency);
    return failed.load() || refused.load() ? 1 : 0;
}

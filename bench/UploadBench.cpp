// The report upload of a generated report of about 10 MiB (XML form) with
// compression, to a sink on loopback, beside its bare work: the report
// document's XML written and compressed (compressBound and compress), and
// the compressed bytes posted with libcurl alone. The upload's own cost is
// the difference between `upload` and the sum of the two.
#include "ReportGenerator.h"

#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// An HTTP sink on 127.0.0.1: reads each request's head and body, answers 200.
class Sink {
public:
    // The zeroed address leaves the port at 0, which lets the system pick a free one;
    // getsockname() then tells which. Listening starts before the thread does, so an early
    // connection waits in the queue. If a step fails, port_ stays 0 and no thread is started.
    Sink() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        // The detached thread keeps using this object, so a Sink must not be destroyed while the
        // process runs; sink() sees to that by never deleting it.
        std::thread([this] { serve(); }).detach();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }

private:
    // Serves one connection at a time, one request each; others wait in the listen queue.
    void serve() {
        for (;;) {
            int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) continue;
            answer(connection);
            ::close(connection);
        }
    }
    // Collects bytes until the blank line that ends the head, in as many reads as that takes. The
    // last read may already hold the beginning of the body.
    static void answer(int connection) {
        std::string head;
        char buffer[1 << 16];
        std::size_t end;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        // Bytes after the blank line belong to the body: with 200 received and the blank line
        // found at 150, 46 are already there.
        std::size_t body = head.size() - end - 4;
        std::size_t expected = 0;
        // Two common spellings are tried, and a match counts only inside the head, so body bytes
        // that happen to look alike are ignored. Without a match, zero bytes are expected and the
        // answer goes out at once.
        for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"})
            if (std::size_t at = head.find(name); at != std::string::npos && at < end)
                expected = std::strtoull(head.c_str() + at + std::strlen(name), nullptr, 10);
        // A failed find gives the largest size_t, which is not below end. A client that asked for
        // this holds its body back for a while, and that wait would show in the timing.
        if (head.find("100-continue") < end) send(connection, "HTTP/1.1 100 Continue\r\n\r\n");
        // The body is counted and dropped. Reading all of it before answering makes the client's
        // time cover the whole transfer.
        while (body < expected) {
            ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            body += static_cast<std::size_t>(got);
        }
        // Announces the close that serve() carries out, so the client does not try to reuse the
        // connection.
        send(connection, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
    }
    // The system call may take only part of the text, so the rest is sent again. The leading
    // colons pick that call over this method, and MSG_NOSIGNAL turns a vanished client into an
    // error instead of a signal that would end the process.
    static void send(int connection, std::string_view text) {
        while (!text.empty()) {
            ssize_t sent = ::send(connection, text.data(), text.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(sent));
        }
    }
    int listener_ = -1;
    int port_ = 0;
};

Sink& sink() {
    static Sink* instance = new Sink();  // its thread runs until the process ends
    return *instance;
}

// A document opened from the generated report, which never gathers.
const std::shared_ptr<rg::RGDocument>& document() {
    // Runs once, on the first call; the benchmarks share the result. They call it before their
    // loops, so making and opening the report is not timed.
    static const std::shared_ptr<rg::RGDocument> opened = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/rg-uploadbench-XXXXXX";
        // mkdtemp() writes the chosen name over the X's in place, so on success the pattern itself
        // is the folder's path.
        std::string folder = ::mkdtemp(pattern.data()) ? pattern : std::string(".");
        std::string file = folder + "/report.rgx";
        std::string xml = rg::writePlistXml(rg::bench::generateReport(10u << 20), rg::XmlInvalidChars::Replace).bytes;
        if (std::FILE* f = std::fopen(file.c_str(), "wb")) {
            std::fwrite(xml.data(), 1, xml.size(), f);
            std::fclose(f);
        }
        auto made = rg::RGDocument::create();
        std::optional<rg::DocumentError> error;
        made->readFromURL(file, rg::RGDocument::kSystemReportType, error);
        // The file goes first, since rmdir removes only an empty folder.
        std::remove(file.c_str());
        ::rmdir(folder.c_str());
        return made;
    }();
    return opened;
}

// compressBound() gives the worst case, so the output always has room. `length` goes in as the
// capacity and comes back as the size used. An empty result can only mean failure, because zlib
// writes a header even for empty input.
std::string compressed(const std::string& xml) {
    uLongf length = compressBound(static_cast<uLong>(xml.size()));
    std::string out(length, '\0');
    if (compress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(xml.data()),
                 static_cast<uLong>(xml.size())) != Z_OK)
        return {};
    out.resize(length);
    return out;
}

void bareCompress(benchmark::State& state) {
    auto& doc = document();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string xml = doc->xmlPropertyListRepresentation();
        bytes = xml.size();
        std::string out = compressed(xml);
        if (out.empty()) state.SkipWithError("compress failed");
        benchmark::DoNotOptimize(out);
    }
    // Counts bytes of XML, while bareTransfer counts compressed bytes; compare the times of the
    // two, not their rates.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void bareTransfer(benchmark::State& state) {
    // Compressed once before the loop, so only the posting is timed.
    const std::string payload = compressed(document()->xmlPropertyListRepresentation());
    const std::string url = sink().url();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (auto _ : state) {
        // A new handle each time means a new connection each time, which the sink's closing asks
        // for anyway.
        CURL* handle = curl_easy_init();
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
        // libcurl keeps this pointer without copying, so the payload must outlive the transfer.
        // The explicit size below is needed because compressed data can contain zero bytes, where
        // a string length would stop.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, payload.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        // Swallows the answer, which libcurl would otherwise print. Returning less than it was
        // given would abort the transfer. The plus turns the lambda into a plain function pointer,
        // as a variadic call needs.
        curl_easy_setopt(
            handle, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
        if (curl_easy_perform(handle) != CURLE_OK) state.SkipWithError("the post failed");
        curl_easy_cleanup(handle);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void upload(benchmark::State& state) {
    auto& doc = document();
    const std::string url = sink().url();
    for (auto _ : state)
        if (!doc->uploadToURL(url, true)) state.SkipWithError("the upload failed");
    // Writes the XML once more to learn its length; the loop is over by then, so this is not
    // timed.
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * doc->xmlPropertyListRepresentation().size()));
}

BENCHMARK(bareCompress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bareTransfer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(upload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The document is opened, never gathered; the sink is reached directly.
    ::setenv("RIGSCAN_REPORTER_PATH", "/nonexistent", 1);
    // Done before any benchmark runs, since libcurl reads these variables when it makes a
    // transfer. Both spellings are cleared because it accepts either for most of them.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

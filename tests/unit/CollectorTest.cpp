// The collector against real peers on loopback: rigscan -upload of saved
// documents (this machine's and a captured machine's), raw HTTP requests for
// what the library never sends (broken forms, hostile documents, other
// methods, paths and types), and many uploads at once, on both back ends of
// the store. Every refusal leaves the store empty. The service itself: its
// start-up line, its log, its stop on SIGINT and SIGTERM, its usage errors.
#include "collector/Collector.h"
#include "collector/MultipartForm.h"
#include "collector/UploadReader.h"

#include <RGSupport/PlistCodec.h>
#include <RGSupport/ReportKeys.h>

#include "CollectorProcess.h"
#include "FixturePackages.h"
#include "FleetReports.h"
#include "PeerTools.h"
#include "PostgresServer.h"
#include "ReporterRun.h"
#include "SqlBackends.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <set>
#include <thread>

namespace {

using rg::collector::Collector;
using rg::collector::CollectorOptions;
using rg::fleet::FleetStore;

std::size_t storedReports(FleetStore& store) {
    std::size_t count = 0;
    for (const rg::fleet::MachineSummary& machine : store.machines())
        count += store.history(machine.serialNumber).size();
    return count;
}

struct Answer {
    int status = 0;  // 0: no answer
    std::string headers, body;
};

// A connection to the collector, with a wait of at most 30 seconds for each
// send and read; -1 when it is refused.
int connectedSocket(int port) { return rgtest::connectLoopback(port, 30); }

// The answer on fd, read to the end of the connection (the requests ask the
// server to close it); fd is closed.
Answer readAnswer(int fd) {
    Answer answer;
    std::string received;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        received.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const std::size_t end = received.find("\r\n\r\n");
    if (!received.starts_with("HTTP/1.") || end == std::string::npos) return answer;
    answer.status = std::atoi(received.c_str() + 9);
    answer.headers = received.substr(0, end);
    answer.body = received.substr(end + 4);
    return answer;
}

// One request on a new connection, and its answer.
Answer exchange(int port, const std::string& request) {
    const int fd = connectedSocket(port);
    if (fd < 0) return {};
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close before it has read everything
        sent += static_cast<std::size_t>(n);
    }
    return readAnswer(fd);
}

const std::string kBoundary = "------------------------testboundary42";

struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::string content;
};

std::string formBody(const std::vector<Part>& parts, const std::string& boundary = kBoundary) {
    std::string body;
    for (const Part& part : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.filename) body += "; filename=\"" + *part.filename + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + part.content + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

std::string post(const std::string& body, const std::string& contentType = "multipart/form-data; boundary=" + kBoundary,
                 const std::string& path = "/upload") {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string documentWith(const std::string& records) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>" + records +
           "</array>\n</plist>\n";
}

std::string hardwareRecord(const std::string& serial) {
    return "<dict><key>_dataType</key><string>RGHardwareDataType</string><key>_items</key><array><dict>"
           "<key>_name</key><string>hardware_overview</string><key>serial_number</key><string>" +
           serial + "</string></dict></array></dict>";
}

std::string uploadOf(const std::string& serial, const std::string& document) {
    return post(formBody({{"serial_number", std::nullopt, serial}, {"profile", "profile.rgx", document}}));
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A collector on a free loopback port over the store at location, logging to a file.
class RunningCollector {
public:
    explicit RunningCollector(const std::string& location, std::size_t maxBytes = std::size_t{64} << 20,
                              std::size_t bufferedBytesLimit = 0, unsigned bodySeconds = 0)
        : store_(FleetStore::open(location)), logPath_(folder_.path() + "/requests.log") {
        log_ = std::fopen(logPath_.c_str(), "w");
        CollectorOptions options;
        options.maxBytes = maxBytes;
        options.bufferedBytesLimit = bufferedBytesLimit;
        options.bodySeconds = bodySeconds;
        options.log = log_;
        collector_ = std::make_unique<Collector>(*store_, options);
        std::string error;
        EXPECT_TRUE(collector_->start(error)) << error;
    }
    ~RunningCollector() {
        collector_.reset();
        if (log_) std::fclose(log_);
    }
    FleetStore& store() { return *store_; }
    void stop() { collector_->stop(); }
    int port() const { return collector_->port(); }
    std::string url() const { return "http://" + collector_->listeningAddress() + "/upload"; }
    std::string log() const { return rgtest::readWholeFile(logPath_); }

private:
    rgtest::TempDir folder_;
    std::unique_ptr<FleetStore> store_;
    std::string logPath_;
    std::FILE* log_ = nullptr;
    std::unique_ptr<Collector> collector_;
};

std::string capturedMachineDocument() { return std::string(RG_SOURCE_DIR) + "/tests/expected/machines/vm-test.xml"; }

// This machine's report, saved once for all the tests that send it.
const std::string& thisMachineDocument() {
    static rgtest::TempDir folder;
    static const std::string path = [] {
        const std::string file = folder.path() + "/this-machine.rgx";
        rgtest::CapturedRun run = rgtest::runReportTool({"-save", file});
        EXPECT_EQ(run.status, 0) << run.err;
        return file;
    }();
    return path;
}

// Each case on SQLite in a temporary folder and on a PostgreSQL server of the tests' own.
class CollectorTest : public rgtest::fleet::BackendTest {};

TEST_P(CollectorTest, StoresWhatTheReportToolUploads) {
    RunningCollector collector(location_);
    std::size_t expected = 0;
    for (const std::string& document : {thisMachineDocument(), capturedMachineDocument()}) {
        rg::PlistParseResult sent = rg::readPlistFile(document, rg::kPlistFormsDocument);
        ASSERT_TRUE(sent.ok()) << sent.error;
        for (bool compressed : {false, true}) {
            std::vector<std::string> arguments = {"-open", document, "-upload", collector.url()};
            if (compressed) arguments.push_back("-compress");
            rgtest::CapturedRun run = rgtest::runReportTool(arguments);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "rigscan: the upload succeeded\n");
            ++expected;
        }
    }
    EXPECT_EQ(storedReports(collector.store()), expected);
    // Each machine's latest document holds the records that were sent.
    for (const rg::fleet::MachineSummary& machine : collector.store().machines()) {
        std::optional<std::string> document = collector.store().latestDocument(machine.serialNumber);
        ASSERT_TRUE(document);
        rg::PlistParseResult parsed = rg::parsePlist(*document, rg::kPlistFormsDocument);
        ASSERT_TRUE(parsed.ok()) << parsed.error;
        EXPECT_GT(parsed.value.size(), 0u);
    }
    // One log line per upload, with no content of the report in it.
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1:\d+ POST /upload 201 \d+)");
    std::istringstream log(collector.log());
    std::size_t lines = 0;
    for (std::string text; std::getline(log, text); ++lines) EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_EQ(lines, expected);
}

TEST_P(CollectorTest, AnswersWithTheStoredReport) {
    RunningCollector collector(location_);
    Answer answer = exchange(collector.port(), uploadOf("SN \"1\"", documentWith(hardwareRecord("SN 1"))));
    EXPECT_EQ(answer.status, 201) << answer.body;
    EXPECT_NE(answer.headers.find("Content-Type: application/json"), std::string::npos) << answer.headers;
    std::vector<rg::fleet::StoredReport> history = collector.store().history("SN \"1\"");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(answer.body, "{\"id\": " + std::to_string(history[0].id) + ", \"serial_number\": \"SN \\\"1\\\"\"}\n");
    EXPECT_EQ(history[0].sender, "127.0.0.1");
}

struct Refusal {
    const char* name;
    std::string request;
    int status;
    const char* answer;  // the one line of the body, without its line end
};

std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<array>";
    for (int i = 0; i < depth; ++i) text += "</array>";
    return text;
}

TEST_P(CollectorTest, RefusesWhatIsNotAReportAndStoresNothing) {
    constexpr std::size_t kLimit = 256 * 1024;
    const std::string good = documentWith(hardwareRecord("SN1"));
    const std::string compressed = rgtest::zlibCompressed(good);
    std::string corrupt = compressed;
    corrupt[compressed.size() / 2] = static_cast<char>(~corrupt[compressed.size() / 2]);
    const std::string bomb = rgtest::zlibCompressed(documentWith(std::string(kLimit * 2, ' ')));
    auto form = [](std::string serial, std::string profile) {
        return formBody(
            {{"serial_number", std::nullopt, std::move(serial)}, {"profile", "profile.rgx", std::move(profile)}});
    };
    const std::string entities =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY t \"RGHardwareDataType\">]>\n<plist version=\"1.0\">"
        "<array><dict><key>_dataType</key><string>&t;</string></dict></array></plist>";
    std::string chunked =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
        "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 6; ++i) chunked += "10000\r\n" + chunk + "\r\n";
    chunked += "0\r\n\r\n";

    std::string manyRecords;
    for (std::size_t i = 0; i <= rg::collector::kMaxRecords; ++i)
        manyRecords += "<dict><key>_dataType</key><string>T" + std::to_string(i) + "</string></dict>";

    const std::vector<Refusal> cases = {
        // The form.
        {"no serial number part", post(formBody({{"profile", "profile.rgx", good}})), 400,
         "the form has no \"serial_number\" part"},
        {"no profile part", post(formBody({{"serial_number", std::nullopt, "SN1"}})), 400,
         "the form has no \"profile\" part"},
        {"two serial numbers",
         post(formBody({{"serial_number", std::nullopt, "A"},
                        {"serial_number", std::nullopt, "B"},
                        {"profile", "profile.rgx", good}})),
         400, "the form has two \"serial_number\" parts"},
        {"an empty serial number", post(form("", good)), 400, "the serial number is empty"},
        {"a serial number that is not text", post(form("SN\xff", good)), 400, "the serial number is not UTF-8 text"},
        {"a form cut short", post(form("SN1", good).substr(0, form("SN1", good).size() - 60)), 400,
         "the form ends before its closing boundary"},
        {"a form that does not begin with its boundary", post("preamble\r\n" + form("SN1", good)), 400,
         "the form does not begin with its boundary"},
        {"data after the form", post(form("SN1", good) + "more"), 400,
         "the form holds data after its closing boundary"},
        {"a part without a disposition",
         post("--" + kBoundary + "\r\nContent-Type: text/plain\r\n\r\nSN1\r\n--" + kBoundary + "--\r\n"), 400,
         "a part has no Content-Disposition header"},
        {"no boundary in the content type", post(form("SN1", good), "multipart/form-data"), 400,
         "the content type names no boundary"},
        // The compressed document.
        {"a truncated compressed document", post(form("SN1", compressed.substr(0, compressed.size() / 2))), 400,
         "the compressed report document is truncated"},
        {"a corrupt compressed document", post(form("SN1", corrupt)), 400, "the compressed report document is corrupt"},
        {"a compressed document that expands past the limit", post(form("SN1", bomb)), 413,
         "the report document is larger than 262144 bytes once decompressed"},
        // The document.
        {"an empty document", post(form("SN1", "")), 400, "the report document is empty"},
        {"text that is no property list", post(form("SN1", "hello")), 400,
         "the report document does not parse: not a property list (neither XML nor binary)"},
        {"nesting past the reader's depth", post(form("SN1", documentWith(nested(600)))), 400,
         "the report document does not parse: XML property list, line 3, column 3585: nesting deeper than 512 levels"},
        {"an entity declaration", post(form("SN1", entities)), 400,
         "the report document does not parse: XML property list, line 3, column 63: entity references are not "
         "supported"},
        {"a dictionary at the root", post(form("SN1", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>")),
         400, "the report document is not an array of records"},
        {"no records", post(form("SN1", documentWith(""))), 400, "the report document holds no records"},
        {"too many records", post(form("SN1", documentWith(manyRecords))), 400,
         "the report document holds more than 1024 records"},
        {"a record that is a string", post(form("SN1", documentWith("<string>x</string>"))), 400,
         "record 0 is not a dictionary"},
        {"a data type that is a number",
         post(form("SN1", documentWith("<dict><key>_dataType</key><integer>1</integer></dict>"))), 400,
         "record 0 names no data type"},
        {"items that are a string",
         post(form("SN1", documentWith("<dict><key>_dataType</key><string>RGUSBDataType</string>"
                                       "<key>_items</key><string>x</string></dict>"))),
         400, "record 0 has items that are not an array"},
        {"a data type given twice", post(form("SN1", documentWith(hardwareRecord("A") + hardwareRecord("B")))), 400,
         "record 1 repeats the data type of an earlier record"},
        // The request.
        {"a body past the limit", post(form("SN1", std::string(kLimit, ' '))), 413,
         "the upload is larger than 262144 bytes"},
        {"a chunked body past the limit", chunked, 413, "the upload is larger than 262144 bytes"},
        {"another content type", post(good, "application/xml"), 415, "the upload must be multipart/form-data"},
        {"another multipart type", post(form("SN1", good), "multipart/mixed; boundary=" + kBoundary), 415,
         "the upload must be multipart/form-data"},
        {"another method", "GET /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 405,
         "only POST is accepted here"},
        {"another path", post(form("SN1", good), "multipart/form-data; boundary=" + kBoundary, "/reports"), 404,
         "no such path: reports are posted to /upload"},
    };
    RunningCollector collector(location_, kLimit);
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        Answer answer = exchange(collector.port(), refusal.request);
        EXPECT_EQ(answer.status, refusal.status) << answer.body;
        ASSERT_FALSE(answer.body.empty());
        EXPECT_EQ(answer.body.back(), '\n');
        EXPECT_EQ(answer.body.find('\n'), answer.body.size() - 1) << answer.body;
        EXPECT_EQ(answer.body, std::string(refusal.answer) + "\n");
    }
    EXPECT_EQ(storedReports(collector.store()), 0u);
    // The same collector still takes a good upload.
    EXPECT_EQ(exchange(collector.port(), uploadOf("SN1", compressed)).status, 201);
    EXPECT_EQ(storedReports(collector.store()), 1u);
}

TEST_P(CollectorTest, AnswersBusyWhileItHoldsTooManyBodies) {
    RunningCollector collector(location_, 64 * 1024, 4096);
    Answer answer = exchange(collector.port(), uploadOf("SN1", documentWith(hardwareRecord(std::string(8192, 'x')))));
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "the collector is busy: too many uploads at once\n");
    EXPECT_EQ(storedReports(collector.store()), 0u);
    // What it held is given back: a small upload is taken again.
    EXPECT_EQ(exchange(collector.port(), uploadOf("SN1", documentWith(hardwareRecord("SN1")))).status, 201);
}

// A database that refuses the report: 500, one log line with the reason,
// and nothing of the upload kept (the machine neither).
TEST_P(CollectorTest, AnswersAFailureOfTheStoreAndKeepsNothing) {
    RunningCollector collector(location_);
    std::unique_ptr<rg::fleet::detail::SqlConnection> database =
        GetParam() == "sqlite" ? rg::fleet::detail::openSqlite(location_) : rg::fleet::detail::openPostgres(location_);
    database->query(GetParam() == "sqlite"
                        ? "CREATE TRIGGER refused BEFORE INSERT ON reports BEGIN SELECT RAISE(ABORT, 'refused'); END"
                        : "ALTER TABLE reports ADD CONSTRAINT refused CHECK (false) NOT VALID",
                    {});
    Answer answer = exchange(collector.port(), uploadOf("SN1", documentWith(hardwareRecord("SN1"))));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "the report could not be stored\n");
    EXPECT_TRUE(collector.store().machines().empty());
    const std::vector<std::string> lines = linesOf(collector.log());
    ASSERT_EQ(lines.size(), 2u) << collector.log();
    EXPECT_NE(lines[0].find(" the report could not be stored: "), std::string::npos) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\S+Z 127\.0\.0\.1:\d+ POST /upload 500 \d+)"))) << lines[1];
}

// A stop lets an upload in progress finish and be answered, while new
// connections are refused. The client asks to continue, so that the
// collector's "100 Continue" tells it that the request has begun.
TEST_P(CollectorTest, StopsAfterTheUploadsInProgress) {
    RunningCollector collector(location_);
    const std::string request = uploadOf("SN1", documentWith(hardwareRecord("SN1")));
    const std::size_t headEnd = request.find("\r\n\r\n");
    const std::string head = request.substr(0, headEnd) + "\r\nExpect: 100-continue\r\n\r\n";
    const std::string body = request.substr(headEnd + 4);
    const int fd = connectedSocket(collector.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::string interim;
    char c;
    while (!interim.ends_with("\r\n\r\n") && interim.size() < 200 && ::recv(fd, &c, 1, 0) == 1) interim.push_back(c);
    ASSERT_TRUE(interim.starts_with("HTTP/1.1 100 ")) << interim;

    std::thread stopping([&] { collector.stop(); });
    // Once refused, the stop has begun and waits for the request.
    bool refused = false;
    for (int attempt = 0; attempt < 1000 && !refused; ++attempt) {
        const int probe = connectedSocket(collector.port());
        refused = probe < 0;
        if (probe >= 0) ::close(probe);
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
    Answer answer = readAnswer(fd);
    stopping.join();
    EXPECT_EQ(answer.status, 201) << answer.body;
    EXPECT_EQ(storedReports(collector.store()), 1u);
}

TEST_P(CollectorTest, StoresManyUploadsAtOnceEachOnce) {
    constexpr int kUploads = 200;
    RunningCollector collector(location_);
    std::vector<int> statuses(kUploads);
    std::vector<std::string> bodies(kUploads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kUploads; ++i)
        threads.emplace_back([&, i] {
            const std::string serial = "SN-" + std::to_string(i);
            Answer answer = exchange(collector.port(),
                                     uploadOf(serial, rgtest::zlibCompressed(documentWith(hardwareRecord(serial)))));
            statuses[static_cast<std::size_t>(i)] = answer.status;
            bodies[static_cast<std::size_t>(i)] = answer.body;
        });
    for (std::thread& thread : threads) thread.join();
    std::set<std::string> ids;
    for (int i = 0; i < kUploads; ++i) {
        EXPECT_EQ(statuses[static_cast<std::size_t>(i)], 201) << i;
        ids.insert(bodies[static_cast<std::size_t>(i)].substr(0, bodies[static_cast<std::size_t>(i)].find(',')));
        EXPECT_EQ(collector.store().history("SN-" + std::to_string(i)).size(), 1u) << i;
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kUploads));
    EXPECT_EQ(storedReports(collector.store()), static_cast<std::size_t>(kUploads));
}

// A body that trickles in, a byte at a time well within the idle timeout,
// is cut off once it has taken longer than a body may; nothing is stored.
TEST(Collector, ClosesABodyThatTricklesIn) {
    rgtest::TempDir folder;
    RunningCollector collector(folder.path() + "/fleet.sqlite", std::size_t{64} << 20, 0, 1);
    const std::string request = uploadOf("SN1", documentWith(hardwareRecord("SN1")));
    const int fd = connectedSocket(collector.port());
    ASSERT_GE(fd, 0);
    const std::size_t headEnd = request.find("\r\n\r\n") + 4;
    ASSERT_EQ(::send(fd, request.data(), headEnd, MSG_NOSIGNAL), static_cast<ssize_t>(headEnd));
    bool closed = false;
    for (std::size_t at = headEnd; at + 1 < request.size() && !closed; ++at) {
        closed = ::send(fd, request.data() + at, 1, MSG_NOSIGNAL) != 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(storedReports(collector.store()), 0u);
    collector.stop();
    EXPECT_NE(collector.log().find("POST /upload - "), std::string::npos) << collector.log();
    EXPECT_NE(collector.log().find("(the body took too long)"), std::string::npos) << collector.log();
}

INSTANTIATE_TEST_SUITE_P(Backends, CollectorTest, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& backend) { return backend.param; });

TEST(Collector, ReadsTheAddressToListenOn) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: taken
    };
    const Case cases[] = {
        {"127.0.0.1:8080", nullptr},
        {"0.0.0.0:0", nullptr},
        {"[::1]:0", nullptr},
        {"[::]:65535", nullptr},
        {"::1:80", "the address to listen on is written ADDR:PORT (an IPv6 address in brackets)"},
        {"[::1]80", "an IPv6 address is written [ADDR]:PORT"},
        {"127.0.0.1", "the address to listen on is written ADDR:PORT (an IPv6 address in brackets)"},
        {"127.0.0.1:65536", "the port is not a number from 0 to 65535"},
        {"127.0.0.1:-1", "the port is not a number from 0 to 65535"},
        {"localhost:80", "not a numeric IPv4 address or a bracketed IPv6 address: localhost"},
        {"[127.0.0.1]:80", "not a numeric IPv4 address or a bracketed IPv6 address: 127.0.0.1"},
    };
    for (const Case& c : cases) {
        CollectorOptions options;
        std::string error;
        EXPECT_EQ(rg::collector::parseListenAddress(c.text, options, error), c.error == nullptr) << c.text;
        if (c.error) {
            EXPECT_EQ(error, c.error) << c.text;
        }
    }
}

TEST(Collector, ReadsTheFormsContentType) {
    struct Case {
        std::string header;
        bool isForm;
        std::string boundary;
    };
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", true, "abc"},
        {"Multipart/Form-Data;boundary=\"a b:c\"", true, "a b:c"},
        {"multipart/form-data; charset=utf-8; boundary=x", true, "x"},
        {"multipart/form-data; boundary=", true, ""},
        {"multipart/form-data; boundary=\"ends with space \"", true, ""},
        {"multipart/form-data; boundary=a; boundary=b", true, ""},
        {"multipart/form-data; boundary=" + std::string(71, 'a'), true, ""},
        {"multipart/form-data; boundary=" + std::string(70, 'a'), true, std::string(70, 'a')},
        {"application/octet-stream", false, ""},
        {"multipart/form-datax; boundary=a", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        rg::collector::FormContentType type = rg::collector::readFormContentType(c.header);
        EXPECT_EQ(type.isForm, c.isForm) << c.header;
        EXPECT_EQ(type.boundary, c.boundary) << c.header;
    }
}

const std::string kService = std::string(RG_BIN_DIR) + "/rigscan-collector";

bool hasIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return bound;
}

TEST(CollectorService, SaysWhereItListensLogsEachRequestAndStopsOnASignal) {
    struct Case {
        const char* listen;
        const char* host;  // as the start-up line and the log give it
        int signal;
        const char* signalName;
    };
    const Case cases[] = {{"127.0.0.1:0", "127.0.0.1", SIGTERM, "SIGTERM"}, {"[::1]:0", "[::1]", SIGINT, "SIGINT"}};
    const std::regex request(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \S+:\d+ POST /upload 201 \d+)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen);
        if (c.listen[0] == '[' && !hasIpv6Loopback()) continue;  // a machine without IPv6 has nothing to test here
        rgtest::TempDir folder;
        const std::string database = folder.path() + "/state/fleet.sqlite", errPath = folder.path() + "/err";
        rgtest::CollectorProcess service(kService, {"--listen", c.listen, "--database", database}, errPath);
        ASSERT_TRUE(service.firstLine().starts_with(std::string("listening on ") + c.host + ":"))
            << service.firstLine();
        ASSERT_GT(service.port(), 0);
        rgtest::CapturedRun run = rgtest::runReportTool(
            {"-open", capturedMachineDocument(), "-upload", "http://" + service.address() + "/upload", "-compress"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(service.stop(c.signal), 0);
        const std::vector<std::string> lines = linesOf(rgtest::readWholeFile(errPath));
        ASSERT_EQ(lines.size(), 3u) << rgtest::readWholeFile(errPath);
        EXPECT_EQ(lines[0], "rigscan-collector: storing reports in " + database);
        EXPECT_TRUE(std::regex_match(lines[1], request)) << lines[1];
        EXPECT_NE(lines[1].find(std::string(" ") + c.host + ":"), std::string::npos) << lines[1];
        EXPECT_EQ(lines[2], std::string("rigscan-collector: stopped by ") + c.signalName);
        EXPECT_EQ(storedReports(*FleetStore::open(database)), 1u);
        // rigscan-fleet finds it there (the captured machine has no serial number, and 25 GB).
        rgtest::CapturedRun found =
            rgtest::runCapturing(std::string(RG_BIN_DIR) + "/rigscan-fleet",
                                 {"--database", database, "find", "memory > 8 GB"}, folder.path());
        EXPECT_EQ(found.status, 0) << found.err;
        EXPECT_NE(found.out.find("\nunknown "), std::string::npos) << found.out;
    }
}

TEST(CollectorService, RefusesBadArgumentsAndPlacesItCannotUse) {
    rgtest::TempDir folder;
    const std::string database = folder.path() + "/fleet.sqlite";
    rgtest::writeWholeFile(folder.path() + "/file", "not a folder");
    // A port in use: bound and listened on here.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string inUse = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    const std::string tryHelp = "Try 'rigscan-collector --help'.\n";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string err;  // all of standard error, or its start when it ends in "..."
    };
    const std::vector<Case> cases = {
        {{"--bogus"}, 2, "rigscan-collector: unknown option: --bogus\n" + tryHelp},
        {{"--database"}, 2, "rigscan-collector: --database needs a value\n" + tryHelp},
        {{"--listen", "localhost:8080"},
         2,
         "rigscan-collector: not a numeric IPv4 address or a bracketed IPv6 address: localhost\n" + tryHelp},
        {{"--max-size", "0"}, 2, "rigscan-collector: --max-size takes a size from 1 byte to 4G\n" + tryHelp},
        {{"--max-size", "5G"}, 2, "rigscan-collector: --max-size takes a size from 1 byte to 4G\n" + tryHelp},
        {{"--max-size", "12X"}, 2, "rigscan-collector: --max-size takes a size from 1 byte to 4G\n" + tryHelp},
        {{"--threads", "0"}, 2, "rigscan-collector: --threads takes a number from 1 to 256\n" + tryHelp},
        {{"--database", folder.path() + "/file/fleet.sqlite"}, 1, "rigscan-collector: cannot open the database: ..."},
        {{"--listen", inUse, "--database", database},
         1,
         "rigscan-collector: " + inUse + ": cannot listen there: Address already in use\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        rgtest::CapturedRun run = rgtest::runCapturing(kService, c.arguments, folder.path());
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "");
        if (c.err.ends_with("...")) {
            EXPECT_TRUE(run.err.starts_with(c.err.substr(0, c.err.size() - 3))) << run.err;
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        } else {
            EXPECT_EQ(run.err, c.err);
        }
    }
    ::close(taken);
    rgtest::CapturedRun help = rgtest::runCapturing(kService, {"--help"}, folder.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: rigscan-collector [--listen ADDR:PORT]")) << help.out;
}

}  // namespace

// The report upload against real peers on loopback: the strict multipart
// receiver of the corpora (the form's parts, the payload bytes, the server's
// status), a recording proxy (the proxy from the configuration store, and
// libcurl's own reading of the environment shut out), and the refusals:
// other schemes, a closed port, a stalled server, an answer that never ends
// or trickles. Each test runs in a process of its own with every proxy
// variable cleared but those it sets.
#include <RGSupport/ConfigurationStore.h>
#include <RGSupport/PlistCodec.h>
#include <RGSupport/RGDocument.h>
#include <RGSupport/ReportKeys.h>

#include "Corpora.h"
#include "FixturePackages.h"
#include "IsolatedTest.h"
#include "PeerTools.h"
#include "ReporterRun.h"
#include "SmbiosDumps.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>

namespace keys = rg::keys;
namespace proxykeys = rg::proxykeys;
using rg::PlistValue;
using rg::RGDocument;

namespace {

const std::string kUploadServer = std::string(RG_CORPORA_DIR) + "/upload_server.py";
const std::string kFixtures = std::string(RG_SOURCE_DIR) + "/tests/fixtures/upload";

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "ftp_proxy",   "FTP_PROXY"};

void clearProxyVariables(rgtest::ScopedEnv& env) {
    for (const char* name : kProxyVariables) env.set(name, std::nullopt);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A python3 peer that prints its port on its first line; ended and reaped
// when the test is done with it.
class LoopbackPeer {
public:
    explicit LoopbackPeer(const std::vector<std::string>& arguments) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv = {"python3"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) pid_ = -1;
        std::string line;
        pollfd fd{out[0], POLLIN, 0};
        char c;
        while (pid_ > 0 && line.size() < 16 && poll(&fd, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        close(out[0]);
        port_ = std::atoi(line.c_str());
    }
    ~LoopbackPeer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The strict multipart receiver, answering with status and body.
class UploadServer {
public:
    explicit UploadServer(const rgtest::TempDir& dir, std::vector<std::string> extra = {})
        : log_(dir.path() + "/requests.jsonl"), partsDir_(dir.path()), peer_([&] {
              std::vector<std::string> args = {kUploadServer, log_, "--requests", "1", "--seconds", "60"};
              args.insert(args.end(), extra.begin(), extra.end());
              return args;
          }()) {}
    std::string url() const { return "http://127.0.0.1:" + std::to_string(peer_.port()) + "/upload"; }
    int port() const { return peer_.port(); }
    // One line per part received: "request, index, name, filename, content
    // type", tab-separated; the bytes are in part(request, index).
    std::vector<std::string> parts() const {
        rgtest::CommandResult result = rgtest::runCommand({"python3", kFixtures + "/upload_parts.py", log_, partsDir_});
        EXPECT_EQ(result.status, 0);
        return linesOf(result.out);
    }
    std::string part(int request, int index) const {
        return rgtest::readWholeFile(partsDir_ + "/" + std::to_string(request) + "-" + std::to_string(index));
    }
    bool receivedAnything() const { return !rgtest::readWholeFile(log_).empty(); }

private:
    std::string log_, partsDir_;
    LoopbackPeer peer_;
};

class RecordingProxy {
public:
    RecordingProxy(const rgtest::TempDir& dir, const std::string& host = "127.0.0.1")
        : log_(dir.path() + "/proxy.txt"), peer_({kFixtures + "/recording_peer.py", log_, "--host", host}) {}
    int port() const { return peer_.port(); }
    std::vector<std::string> requests() const { return linesOf(rgtest::readWholeFile(log_)); }

private:
    std::string log_;
    LoopbackPeer peer_;
};

// A port on loopback that nothing listens on.
int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

PlistValue dict(std::initializer_list<std::pair<std::string_view, PlistValue>> entries) {
    PlistValue d = PlistValue::dictionary();
    for (const auto& [key, value] : entries) d.set(key, value);
    return d;
}

PlistValue str(std::string_view s) { return PlistValue::string(s); }

PlistValue recordOf(std::string_view dataType, std::initializer_list<PlistValue> items) {
    PlistValue list = PlistValue::array();
    for (const PlistValue& item : items) list.append(item);
    return dict({{keys::kDataType, str(dataType)}, {keys::kDetailLevel, PlistValue::integer(0)}, {keys::kItems, list}});
}

// A document opened from a report document of these records: it never gathers.
std::shared_ptr<RGDocument> openedDocument(const rgtest::TempDir& dir, std::initializer_list<PlistValue> records) {
    PlistValue array = PlistValue::array();
    for (const PlistValue& r : records) array.append(r);
    const std::string path = dir.path() + "/report.rgx";
    rgtest::writeWholeFile(path, rg::writePlistXml(array).bytes);
    auto document = RGDocument::create();
    std::optional<rg::DocumentError> error;
    EXPECT_TRUE(document->readFromURL(path, RGDocument::kSystemReportType, error));
    return document;
}

// The hardware report has two items: the last one is the machine's.
std::shared_ptr<RGDocument> machineDocument(const rgtest::TempDir& dir) {
    return openedDocument(dir, {recordOf("RGHardwareDataType",
                                         {dict({{"serial_number", str("FIRST")}}),
                                          dict({{"machine_name", str("Rig 1")}, {"serial_number", str("C0FFEE42")}})}),
                                recordOf("RGSoftwareDataType", {dict({{"_name", str("Système & <logiciel>")}})})});
}

std::string inflated(const std::string& bytes, std::size_t expectedSize) {
    std::string out(expectedSize + 1, '\0');
    uLongf length = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(bytes.data()),
                   bytes.size()) != Z_OK)
        return "(not a zlib stream)";
    out.resize(length);
    return out;
}

#define UPLOAD_TEST_SETUP()                          \
    if (!rgtest::runIsolated({})) return;            \
    RG_REQUIRE_PEER("python3");                      \
    rgtest::ScopedEnv env;                           \
    clearProxyVariables(env);                        \
    env.set("RIGSCAN_UPLOAD_TIMEOUT", std::nullopt); \
    rgtest::TempDir dir

TEST(Upload, FormHoldsSerialThenReportDocumentPlainOrCompressed) {
    RG_REQUIRE_CORPUS("upload_server.py");
    UPLOAD_TEST_SETUP();
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        rgtest::TempDir serverDir;
        UploadServer server(serverDir);
        auto document = machineDocument(dir);
        const std::string xml = document->xmlPropertyListRepresentation();
        ASSERT_NE(xml.find("Système &amp; &lt;logiciel&gt;"), std::string::npos);
        rgtest::LogCatcher log;
        EXPECT_TRUE(document->uploadToURL(server.url(), compressed));
        EXPECT_TRUE(log.lines.empty()) << log.lines.front();
        EXPECT_EQ(server.parts(), (std::vector<std::string>{"1\t0\tserial_number\t-\t-",
                                                            "1\t1\tprofile\tprofile.rgx\tapplication/octet-stream"}));
        EXPECT_EQ(server.part(1, 0), "C0FFEE42");
        const std::string payload = server.part(1, 1);
        if (compressed) {
            EXPECT_LT(payload.size(), xml.size());
            EXPECT_EQ(inflated(payload, xml.size()), xml);
        } else {
            EXPECT_EQ(payload, xml);
        }
    }
}

TEST(Upload, SerialIsUnknownWithoutOne) {
    RG_REQUIRE_CORPUS("upload_server.py");
    UPLOAD_TEST_SETUP();
    const std::vector<std::pair<const char*, std::function<std::shared_ptr<RGDocument>()>>> cases = {
        {"no serial_number", [&] { return openedDocument(dir, {recordOf("RGHardwareDataType", {dict({})})}); }},
        {"serial not text",
         [&] {
             return openedDocument(
                 dir, {recordOf("RGHardwareDataType", {dict({{"serial_number", PlistValue::integer(7)}})})});
         }},
        {"no hardware report",
         [&] {
             return openedDocument(dir, {recordOf("RGSoftwareDataType", {dict({{"_name", str("s")}})})});
         }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        rgtest::TempDir serverDir;
        UploadServer server(serverDir);
        EXPECT_TRUE(make()->uploadToURL(server.url(), false));
        ASSERT_EQ(server.parts().size(), 2u);
        EXPECT_EQ(server.part(1, 0), "unknown");
    }
}

// A document of an older release carries an invisible mark in front of a
// serial of digits; the server gets the digits alone, in both parts.
TEST(Upload, DigitSerialIsSentWithoutTheOldRenderingMark) {
    RG_REQUIRE_CORPUS("upload_server.py");
    UPLOAD_TEST_SETUP();
    rgtest::TempDir serverDir;
    UploadServer server(serverDir);
    auto document =
        openedDocument(dir, {recordOf("RGHardwareDataType", {dict({{"serial_number", str("\u20600012345")}})})});
    EXPECT_TRUE(document->uploadToURL(server.url(), false));
    ASSERT_EQ(server.parts().size(), 2u);
    EXPECT_EQ(server.part(1, 0), "0012345");
    const std::string payload = server.part(1, 1);
    EXPECT_NE(payload.find("<string>0012345</string>"), std::string::npos) << payload;
}

// Only a 2xx answer is success; the body of any answer stays off standard
// output (it is kept for the log line only).
TEST(Upload, ServerStatusDecidesAndBodyNeverReachesStandardOutput) {
    RG_REQUIRE_CORPUS("upload_server.py");
    UPLOAD_TEST_SETUP();
    struct Case {
        int status;
        bool ok;
    };
    for (const Case& c : {Case{200, true}, Case{201, true}, Case{302, false}, Case{404, false}, Case{500, false}}) {
        SCOPED_TRACE(c.status);
        rgtest::TempDir serverDir;
        UploadServer server(serverDir, {"--status", std::to_string(c.status), "--body", "BODY-MARKER\nsecond line"});
        auto document = machineDocument(dir);
        const std::string captured = dir.path() + "/stdout";
        std::fflush(stdout);
        int saved = dup(1);
        int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, 1);
        close(file);
        rgtest::LogCatcher log;
        bool ok = document->uploadToURL(server.url(), true);
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(rgtest::readWholeFile(captured), "");
        if (c.ok) {
            EXPECT_TRUE(log.lines.empty());
        } else {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0], "Upload failed: the server answered with HTTP status " + std::to_string(c.status) +
                                        ": BODY-MARKER second line");
        }
    }
}

TEST(Upload, ClosedPortGivesOneCurlErrorLine) {
    UPLOAD_TEST_SETUP();
    auto document = machineDocument(dir);
    rgtest::LogCatcher log;
    EXPECT_FALSE(document->uploadToURL("http://127.0.0.1:" + std::to_string(closedPort()) + "/upload", false));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("Error CURLcode: 7 errorbuffer: ", 0), 0u) << log.lines[0];
    EXPECT_GT(log.lines[0].size(), std::string("Error CURLcode: 7 errorbuffer: ").size());
}

// The server reads the form and then says nothing: the stall bound ends the
// wait (one second here; a minute by default).
TEST(Upload, StalledServerIsGivenUp) {
    RG_REQUIRE_CORPUS("upload_server.py");
    UPLOAD_TEST_SETUP();
    env.set("RIGSCAN_UPLOAD_TIMEOUT", "1");
    // Two requests expected, so that the server does not end after the first.
    UploadServer server(dir, {"--delay", "30", "--requests", "2"});
    auto document = machineDocument(dir);
    rgtest::LogCatcher log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(document->uploadToURL(server.url(), false));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("Error CURLcode: 28 errorbuffer: ", 0), 0u) << log.lines[0];
    EXPECT_TRUE(server.receivedAnything());
}

// A time-out longer than libcurl takes is the longest it takes, not a refused
// option that keeps the upload from going.
TEST(Upload, HugeTimeoutStillUploads) {
    RG_REQUIRE_CORPUS("upload_server.py");
    UPLOAD_TEST_SETUP();
    auto document = machineDocument(dir);
    for (const char* seconds : {"2147484", "99999999999999999999999"}) {
        SCOPED_TRACE(seconds);
        env.set("RIGSCAN_UPLOAD_TIMEOUT", seconds);
        rgtest::TempDir serverDir;
        UploadServer server(serverDir);
        rgtest::LogCatcher log;
        EXPECT_TRUE(document->uploadToURL(server.url(), false));
        EXPECT_EQ(log.lines, std::vector<std::string>{});
        EXPECT_EQ(server.parts().size(), 2u);
    }
}

// Whatever the server sends back, rigscan -upload ends: the answer's body is
// read up to 64 KiB and the transfer cut there, and the whole upload has a
// time bound that RIGSCAN_UPLOAD_TIMEOUT sets (ten minutes by default). The
// peer itself closes after 40 seconds, so a run without a bound fails the
// time check instead of hanging.
TEST(Upload, RigscanUploadEndsWhateverTheServerAnswers) {
    UPLOAD_TEST_SETUP();
    constexpr int kTimeout = 2;
    env.set("RIGSCAN_UPLOAD_TIMEOUT", std::to_string(kTimeout));
    machineDocument(dir);
    const std::string cut =
        "the server's answer passed 64 KiB and was cut there (HTTP status 200): "
        "RESPONSE-FILLER RESPONSE-FILLER ";
    const std::string timeUp = "Error CURLcode: 28 errorbuffer: ";
    const std::string timedOut = timeUp + "Operation timed out after ";
    struct Case {
        const char* name;
        std::vector<std::string> answer;
        int status;
        std::string reason;  // the start of the library's reason on the outcome's line
    };
    const std::vector<Case> cases = {
        {"a body of exactly 64 KiB", {"exact", "--bytes", "65536"}, 0, ""},
        {"a body of 64 KiB and one byte", {"exact", "--bytes", "65537"}, 1, cut},
        {"a body of 1 GiB", {"huge"}, 1, cut},
        {"an endless chunked body", {"endless"}, 1, cut},
        {"a body of two bytes a second", {"trickle-body"}, 1, timedOut},
        // libcurl counts no head bytes as progress, so the stall bound may end it first.
        {"a head of two bytes a second", {"trickle-head"}, 1, timeUp},
        {"an endless head", {"endless-head"}, 1, "Error CURLcode: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {kFixtures + "/answering_peer.py"};
        arguments.insert(arguments.end(), c.answer.begin(), c.answer.end());
        LoopbackPeer peer(arguments);
        ASSERT_GT(peer.port(), 0);
        rgtest::TempDir runDir;
        const rgtest::CapturedRun run = rgtest::runCapturing(
            std::string(RG_BIN_DIR) + "/rigscan",
            {"-open", dir.path() + "/report.rgx", "-upload", "http://127.0.0.1:" + std::to_string(peer.port()) + "/"},
            runDir.path());
        EXPECT_LT(run.seconds, kTimeout + 10);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, "");
        const std::vector<std::string> lines = linesOf(run.err);
        if (c.status == 0) {
            EXPECT_EQ(lines, std::vector<std::string>{"rigscan: the upload succeeded"});
            continue;
        }
        if (lines.size() != 1u) {
            ADD_FAILURE() << "expected the outcome with its reason, in one line:\n" << run.err;
            continue;
        }
        EXPECT_TRUE(lines[0].starts_with("rigscan: the upload failed: " + c.reason)) << lines[0];
    }
}

// Certificates are checked: a server whose certificate nobody vouches for
// gets no request.
TEST(Upload, UntrustedCertificateGetsNothing) {
    UPLOAD_TEST_SETUP();
    RG_REQUIRE_PEER("openssl");
    const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
    ASSERT_EQ(rgtest::runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                                  "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert})
                  .status,
              0);
    const std::string seen = dir.path() + "/tls.txt";
    LoopbackPeer server({kFixtures + "/recording_peer.py", seen, "--tls", cert, key});
    auto document = machineDocument(dir);
    rgtest::LogCatcher log;
    EXPECT_FALSE(document->uploadToURL("https://127.0.0.1:" + std::to_string(server.port()) + "/upload", false));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("Error CURLcode: 60 errorbuffer: ", 0), 0u) << log.lines[0];
    for (int i = 0; i < 100 && rgtest::readWholeFile(seen).empty(); ++i) usleep(20000);
    EXPECT_EQ(rgtest::readWholeFile(seen), "handshake failed\n");
}

// Nothing but http and https: a file URL is not opened (a FIFO would block
// its reader), and nothing is sent anywhere.
TEST(Upload, OtherSchemesAreRefusedBeforeAnythingIsRead) {
    UPLOAD_TEST_SETUP();
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int port = closedPort();
    struct Case {
        std::string url, line;
    };
    const std::vector<Case> cases = {
        {"file://" + fifo, "Upload not sent: only http and https URLs are accepted, not file"},
        {"FILE://" + fifo, "Upload not sent: only http and https URLs are accepted, not file"},
        {"ftp://127.0.0.1:" + std::to_string(port) + "/x",
         "Upload not sent: only http and https URLs are accepted, not ftp"},
        {"dict://127.0.0.1:" + std::to_string(port) + "/x",
         "Upload not sent: only http and https URLs are accepted, not dict"},
        {"127.0.0.1:" + std::to_string(port) + "/upload",
         "Upload not sent: the URL is not an absolute http or https URL"},
        {"", "Upload not sent: the URL is not an absolute http or https URL"},
    };
    auto document = machineDocument(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        rgtest::LogCatcher log;
        auto upload = std::async(std::launch::async, [&] { return document->uploadToURL(c.url, false); });
        if (upload.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the upload opened the FIFO";
            close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        }
        EXPECT_FALSE(upload.get());
        EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
    }
}

// The proxy comes from the configuration store alone: http_proxy, with its
// credentials and no_proxy; the variables that libcurl would read by itself
// (all_proxy, HTTP_PROXY ...) change nothing.
TEST(Upload, ProxyFromTheConfigurationStoreOnly) {
    RG_REQUIRE_CORPUS("upload_server.py");
    UPLOAD_TEST_SETUP();
    auto document = machineDocument(dir);
    {
        SCOPED_TRACE("through the proxy, with credentials; the target port is closed");
        rgtest::TempDir proxyDir;
        RecordingProxy proxy(proxyDir);
        const std::string target = "http://127.0.0.1:" + std::to_string(closedPort()) + "/upload";
        env.set("http_proxy", "http://rig%40user:s3cr%3At@127.0.0.1:" + std::to_string(proxy.port()));
        rgtest::LogCatcher log;
        EXPECT_TRUE(document->uploadToURL(target, true));
        EXPECT_TRUE(log.lines.empty());
        // "rig@user:s3cr:t" in base64.
        EXPECT_EQ(proxy.requests(),
                  (std::vector<std::string>{"POST " + target + " HTTP/1.1", "auth=Basic cmlnQHVzZXI6czNjcjp0"}));
    }
    {
        SCOPED_TRACE("an https URL goes through the same proxy, as a tunnel");
        rgtest::TempDir proxyDir;
        RecordingProxy proxy(proxyDir);
        env.set("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
        rgtest::LogCatcher log;
        // The proxy answers the CONNECT and closes, so no TLS follows.
        EXPECT_FALSE(document->uploadToURL("https://127.0.0.1:9/upload", false));
        EXPECT_EQ(log.lines.size(), 1u);
        ASSERT_FALSE(proxy.requests().empty());
        EXPECT_EQ(proxy.requests()[0], "CONNECT 127.0.0.1:9 HTTP/1.1");
    }
    {
        SCOPED_TRACE("a closed proxy: the failure line holds no credentials");
        env.set("http_proxy", "http://rig:s3cret@127.0.0.1:" + std::to_string(closedPort()));
        rgtest::LogCatcher log;
        EXPECT_FALSE(document->uploadToURL("http://127.0.0.1:1/upload", false));
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].rfind("Error CURLcode: 7 ", 0), 0u) << log.lines[0];
        EXPECT_EQ(log.lines[0].find("s3cret"), std::string::npos);
    }
    struct Direct {
        const char* name;
        std::vector<std::pair<const char*, std::string>> variables;  // "PROXY" stands for the proxy's URL
        std::vector<std::string> logLines;
    };
    env.set("http_proxy", std::nullopt);
    const std::vector<Direct> directCases = {
        {"HTTPEnable 0, while every variable that libcurl reads names the proxy",
         {{"all_proxy", "PROXY"}, {"ALL_PROXY", "PROXY"}, {"HTTP_PROXY", "PROXY"}, {"https_proxy", "PROXY"}},
         {}},
        {"the target in no_proxy", {{"http_proxy", "PROXY"}, {"no_proxy", "example.org, 127.0.0.1"}}, {}},
        {"HTTPEnable without a host",
         {{"http_proxy", "http://:3128"}},
         {"The HTTP proxy is enabled without a host or port; the upload goes without a proxy"}},
    };
    for (const Direct& c : directCases) {
        SCOPED_TRACE(c.name);
        rgtest::TempDir caseDir;
        RecordingProxy proxy(caseDir);
        UploadServer server(caseDir);
        rgtest::ScopedEnv variables;
        for (const auto& [name, value] : c.variables)
            variables.set(name, value == "PROXY" ? "http://127.0.0.1:" + std::to_string(proxy.port()) : value);
        rgtest::LogCatcher log;
        EXPECT_TRUE(document->uploadToURL(server.url(), false));
        EXPECT_EQ(log.lines, c.logLines);
        EXPECT_EQ(server.parts().size(), 2u);
        EXPECT_TRUE(proxy.requests().empty());
    }
}

// An IPv6 proxy address goes to libcurl in brackets.
TEST(Upload, ProxyAtIPv6Address) {
    UPLOAD_TEST_SETUP();
    RecordingProxy proxy(dir, "::1");
    if (proxy.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
    env.set("http_proxy", "http://[::1]:" + std::to_string(proxy.port()) + "/");
    auto document = machineDocument(dir);
    const std::string target = "http://127.0.0.1:" + std::to_string(closedPort()) + "/upload";
    EXPECT_TRUE(document->uploadToURL(target, false));
    EXPECT_EQ(proxy.requests(), (std::vector<std::string>{"POST " + target + " HTTP/1.1", "auth=-"}));
}

TEST(Upload, ProxyStateFromEnvironmentTexts) {
    struct Case {
        const char* name;
        std::optional<std::string_view> httpProxy, noProxy;
        PlistValue expected;
        std::size_t logLines;
    };
    auto state = [](std::int64_t enable, std::initializer_list<std::pair<std::string_view, PlistValue>> more) {
        PlistValue d = dict(more);
        d.set(proxykeys::kHTTPEnable, PlistValue::integer(enable));
        return d;
    };
    auto num = [](std::int64_t n) { return PlistValue::integer(n); };
    PlistValue exceptions = PlistValue::array();
    exceptions.append(str("example.org"));
    exceptions.append(str(".lan"));
    const Case cases[] = {
        {"unset", std::nullopt, std::nullopt, state(0, {}), 0},
        {"blank", "  ", std::nullopt, state(0, {}), 0},
        {"host and port", "http://proxy.example:3128", std::nullopt,
         state(1, {{proxykeys::kHTTPProxy, str("proxy.example")}, {proxykeys::kHTTPPort, num(3128)}}), 0},
        {"no scheme, a path", " Proxy.example:8080/ ", std::nullopt,
         state(1, {{proxykeys::kHTTPProxy, str("Proxy.example")}, {proxykeys::kHTTPPort, num(8080)}}), 0},
        {"no port: libcurl's 1080", "HTTP://proxy", std::nullopt,
         state(1, {{proxykeys::kHTTPProxy, str("proxy")}, {proxykeys::kHTTPPort, num(1080)}}), 0},
        {"credentials, percent-decoded", "http://a%20b:p%40ss:w@proxy:1", std::nullopt,
         state(1, {{proxykeys::kHTTPProxy, str("proxy")},
                   {proxykeys::kHTTPPort, num(1)},
                   {proxykeys::kHTTPUser, str("a b")},
                   {proxykeys::kHTTPPassword, str("p@ss:w")}}),
         0},
        {"IPv6", "http://[fe80::1]:3128", std::nullopt,
         state(1, {{proxykeys::kHTTPProxy, str("fe80::1")}, {proxykeys::kHTTPPort, num(3128)}}), 0},
        {"IPv6 unclosed", "http://[fe80::1:3128", std::nullopt, state(1, {}), 1},
        {"port out of range", "http://user:secret@proxy:65536", std::nullopt,
         state(1, {{proxykeys::kHTTPProxy, str("proxy")},
                   {proxykeys::kHTTPUser, str("user")},
                   {proxykeys::kHTTPPassword, str("secret")}}),
         1},
        {"no host", "http://:3128", std::nullopt, state(1, {{proxykeys::kHTTPPort, num(3128)}}), 0},
        {"another scheme", "socks5://user:secret@proxy:1080", std::nullopt, state(0, {}), 1},
        {"exceptions", std::nullopt, " example.org,, .lan ,", state(0, {{proxykeys::kExceptionsList, exceptions}}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rgtest::LogCatcher log;
        EXPECT_EQ(rg::proxyStateFromEnvironment(c.httpProxy, c.noProxy), c.expected);
        EXPECT_EQ(log.lines.size(), c.logLines);
        for (const std::string& line : log.lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
    EXPECT_EQ(rg::ConfigurationStore::open(""), nullptr);
    auto store = rg::ConfigurationStore::open("org.rgsupport.tests");
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->copyValue("State:/Network/Global/DNS").isNull());
}

class UploadSheetController : public rg::WindowController {
public:
    void showUploadSheet(rg::DocumentBase& document) override { shownFor.push_back(&document); }
    std::vector<rg::DocumentBase*> shownFor;
};

TEST(Upload, UploadCommandAsksTheLastWindowController) {
    if (!rgtest::runIsolated({})) return;
    auto document = RGDocument::create();
    EXPECT_EQ(document->handleUploadCommand(nullptr), nullptr);
    auto first = std::make_shared<UploadSheetController>();
    auto last = std::make_shared<UploadSheetController>();
    document->addWindowController(first);
    document->addWindowController(last);
    EXPECT_EQ(document->handleUploadCommand(std::make_shared<rg::Object>()), nullptr);
    EXPECT_TRUE(first->shownFor.empty());
    EXPECT_EQ(last->shownFor, std::vector<rg::DocumentBase*>{document.get()});
}

// rigscan -upload for an opened document: the outcome on standard error and
// in the exit status, nothing on standard output.
TEST(Upload, RigscanUploadsAnOpenedDocument) {
    RG_REQUIRE_CORPUS("upload_server.py");
    UPLOAD_TEST_SETUP();
    machineDocument(dir);
    const std::string tool = std::string(RG_BIN_DIR) + "/rigscan";
    for (int status : {200, 500}) {
        SCOPED_TRACE(status);
        rgtest::TempDir serverDir;
        UploadServer server(serverDir, {"--status", std::to_string(status), "--body", "BODY-MARKER"});
        rgtest::CapturedRun run = rgtest::runCapturing(
            tool, {"-open", dir.path() + "/report.rgx", "-upload", server.url(), "-compress"}, serverDir.path());
        EXPECT_EQ(run.status, status == 200 ? 0 : 1) << run.err;
        EXPECT_EQ(run.out, "");
        // The outcome is one line; a failure says why on it.
        if (status == 200)
            EXPECT_EQ(run.err, "rigscan: the upload succeeded\n");
        else
            EXPECT_TRUE(run.err.starts_with("rigscan: the upload failed: ") &&
                        std::count(run.err.begin(), run.err.end(), '\n') == 1)
                << run.err;
        ASSERT_EQ(server.parts().size(), 2u);
        EXPECT_EQ(server.part(1, 0), "C0FFEE42");
    }
    rgtest::TempDir runDir;
    rgtest::CapturedRun misuse = rgtest::runCapturing(tool, {"-compress"}, runDir.path());
    EXPECT_EQ(misuse.status, 2);
}

// A captured machine's digit serial reaches the server as the firmware
// writes it, in the serial part and in the report document alike.
TEST(Upload, RigscanSendsTheSerialOfACapturedMachineAsWritten) {
    RG_REQUIRE_CORPUS("upload_server.py", "smbios/u-root-smbios/SuperMicro-X9DBL.bin");
    UPLOAD_TEST_SETUP();
    rgtest::TempDir root;
    rgtest::placeDump(std::filesystem::path(RG_CORPORA_DIR) / "smbios/u-root-smbios/SuperMicro-X9DBL.bin", root.path());
    rgtest::TempDir serverDir;
    UploadServer server(serverDir);
    const rgtest::CapturedRun run =
        rgtest::runReportTool({"-upload", server.url()}, {{"RIGSCAN_SYSROOT", root.path()}});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(server.parts().size(), 2u);
    EXPECT_EQ(server.part(1, 0), "9000116105");
    const std::string profile = server.part(1, 1);
    EXPECT_NE(profile.find("<string>9000116105</string>"), std::string::npos) << profile;
    EXPECT_EQ(profile.find("\u2060"), std::string::npos);
}

// The HTTP side is a module loaded on the first upload; a library without it
// beside it (a partial install) refuses the upload with one line, and the
// server hears nothing.
TEST(Upload, WithoutTheModuleNothingIsSent) {
    RG_REQUIRE_CORPUS("upload_server.py");
    UPLOAD_TEST_SETUP();
    machineDocument(dir);
    rgtest::TempDir libraryDir;
    std::filesystem::copy_file(std::string(RG_BUILD_DIR) + "/lib/librgsupport.so.0",
                               libraryDir.path() + "/librgsupport.so.0");
    rgtest::TempDir serverDir;
    UploadServer server(serverDir, {"--status", "200"});
    env.set("LD_LIBRARY_PATH", libraryDir.path());
    rgtest::CapturedRun run = rgtest::runCapturing(std::string(RG_BIN_DIR) + "/rigscan",
                                                   {"-open", dir.path() + "/report.rgx", "-upload", server.url()},
                                                   serverDir.path());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("rigscan: the upload failed: cannot load the upload module (" + libraryDir.path() +
                           "/rgsupport/rgsupport-upload.so"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(server.receivedAnything());
}

// The command line of the gathering names the tool's path and the user's
// files: a mini upload leaves it out, a full one keeps it.
TEST(Upload, AMiniUploadHoldsNoCommandLine) {
    RG_REQUIRE_CORPUS("upload_server.py");
    UPLOAD_TEST_SETUP();
    env.set("RIGSCAN_REPORTER_PATH", rgtest::fixtureFolder("partial"));
    env.set("RIGSCAN_TOOL", std::nullopt);
    env.set("RIGSCAN_HELPER", std::nullopt);
    for (const char* level : {"mini", "full"}) {
        SCOPED_TRACE(level);
        rgtest::TempDir serverDir;
        UploadServer server(serverDir);
        rgtest::CapturedRun run = rgtest::runCapturing(
            std::string(RG_BIN_DIR) + "/rigscan", {"-upload", server.url(), "-detailLevel", level}, serverDir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(server.parts().size(), 2u);
        PlistValue records = rg::parsePlist(server.part(1, 1), rg::kPlistFormsDocument).value;
        ASSERT_GT(records.size(), 0u);
        for (const PlistValue& record : records.elements())
            EXPECT_EQ(record.contains(keys::kCommandLineArguments), std::string(level) == "full");
    }
}

// -preview prints the request body that the upload then sends, byte for
// byte, and sends nothing; at mini neither part holds the serial number.
TEST(Upload, PreviewIsWhatTheServerThenReceives) {
    UPLOAD_TEST_SETUP();
    PlistValue definitions = dict({{"serial_number", dict({{keys::kDetailLevel, PlistValue::integer(0)}})}});
    PlistValue hardware = recordOf("RGHardwareDataType", {dict({{"serial_number", str("SN-TOWER-1")}})});
    hardware.set(keys::kProperties, definitions);
    hardware.set(keys::kSavedDetailLevel, PlistValue::integer(1));
    PlistValue records = PlistValue::array();
    records.append(hardware);
    records.append(recordOf("RGSoftwareDataType", {dict({{"_name", str("Syst\u00e8me & <logiciel>")}})}));
    const std::string path = dir.path() + "/report.rgx";
    rgtest::writeWholeFile(path, rg::writePlistXml(records).bytes);
    const std::string tool = std::string(RG_BIN_DIR) + "/rigscan";
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool serialSent;
    };
    const Case cases[] = {
        {"plain", {}, true},
        {"compressed", {"-compress"}, true},
        {"mini", {"-detailLevel", "mini"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rgtest::TempDir serverDir;
        const std::string bodies = serverDir.path() + "/body";
        LoopbackPeer server({kFixtures + "/recording_peer.py", serverDir.path() + "/requests.txt", "--bodies", bodies});
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/upload";
        std::vector<std::string> arguments = {"-open", path, "-upload", url};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());

        std::vector<std::string> previewing = arguments;
        previewing.push_back("-preview");
        const rgtest::CapturedRun preview = rgtest::runCapturing(tool, previewing, dir.path());
        ASSERT_EQ(preview.status, 0) << preview.err;
        EXPECT_EQ(rgtest::readWholeFile(serverDir.path() + "/requests.txt"), "") << "the preview sent something";
        EXPECT_EQ(preview.out.find("SN-TOWER-1") != std::string::npos, c.serialSent);
        const std::vector<std::string> lines = linesOf(preview.err);
        ASSERT_EQ(lines.size(), 3u) << preview.err;
        const std::string type = lines[0].substr(lines[0].find("Content-Type: ") + 14);
        EXPECT_EQ(lines[0], "rigscan: nothing sent; POST " + url + ", Content-Type: " + type.substr(0, type.find(',')) +
                                ", " + std::to_string(preview.out.size()) + " bytes");
        const std::string serial = c.serialSent ? "SN-TOWER-1" : "unknown";
        EXPECT_EQ(lines[1], "rigscan: part \"serial_number\": " + std::to_string(serial.size()) + " bytes");
        EXPECT_TRUE(lines[2].starts_with("rigscan: part \"profile\", file profile.rgx, application/octet-stream: "))
            << lines[2];

        const rgtest::CapturedRun upload = rgtest::runCapturing(tool, arguments, dir.path());
        ASSERT_EQ(upload.status, 0) << upload.err;
        EXPECT_EQ(rgtest::readWholeFile(bodies + "-1"), preview.out);
        EXPECT_EQ(rgtest::readWholeFile(bodies + "-1.type"), type.substr(0, type.find(',')));
        EXPECT_NE(preview.out.find("\r\n\r\n" + serial + "\r\n"), std::string::npos);
    }
}

TEST(Upload, PreviewGoesWithUploadAndRefusesWhatItCouldNotSend) {
    UPLOAD_TEST_SETUP();
    auto document = machineDocument(dir);
    const std::string tool = std::string(RG_BIN_DIR) + "/rigscan";
    const rgtest::CapturedRun alone = rgtest::runCapturing(tool, {"-preview"}, dir.path());
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.err, "rigscan: -preview goes with -upload (see rigscan -help)\n");
    const rgtest::CapturedRun ftp =
        rgtest::runCapturing(tool, {"-open", dir.path() + "/report.rgx", "-upload", "ftp://127.0.0.1/x", "-preview"},
                             dir.path());
    EXPECT_EQ(ftp.status, 1);
    EXPECT_EQ(ftp.out, "");
    EXPECT_EQ(ftp.err, "rigscan: the upload would fail: only http and https URLs are accepted, not ftp\n");
}

}  // namespace

// The upload of a hostile report document carries its values as the report
// holds them (C1 and DEL as they are; what XML cannot hold as "?").
TEST(Upload, RigscanUploadsAHostileDocumentUnchanged) {
    RG_REQUIRE_CORPUS("upload_server.py");
    UPLOAD_TEST_SETUP();
    rg::PlistParseResult source = rg::parsePlist(
        rgtest::readWholeFile(std::string(RG_SOURCE_DIR) + "/tests/fixtures/documents/hostile-report.plist"),
        rg::kPlistFormsAll);
    ASSERT_TRUE(source.ok()) << source.error;
    const std::string path = dir.path() + "/hostile.rgx";
    rgtest::writeWholeFile(path, rg::writePlistBinary(source.value).bytes);
    rgtest::TempDir serverDir;
    UploadServer server(serverDir);
    rgtest::CapturedRun run =
        rgtest::runCapturing(std::string(RG_BIN_DIR) + "/rigscan", {"-open", path, "-upload", server.url()},
                             serverDir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(server.parts().size(), 2u);
    EXPECT_EQ(server.part(1, 0), "HOSTILE1");
    PlistValue records = rg::parsePlist(server.part(1, 1), rg::kPlistFormXml).value;
    PlistValue item;
    for (const PlistValue& record : records.elements())
        if (record.get(keys::kDataType) == PlistValue::string("RGHostileDataType")) item = record.get("_items").at(0);
    ASSERT_TRUE(item.isDictionary()) << server.part(1, 1);
    EXPECT_EQ(item.get("csi"), PlistValue::string("\u009B"));
    EXPECT_EQ(item.get("del"), PlistValue::string("a\x7f" "b"));
    EXPECT_EQ(item.get("title"), PlistValue::string("?]0;pwned?"));
    EXPECT_EQ(item.get("run"), PlistValue::string("file:///bin/sh"));
    EXPECT_EQ(item.get("count"), PlistValue::integer(12345));
    EXPECT_EQ(item.get("size_minus_one"), PlistValue::integer(-1));
    EXPECT_EQ(item.get("size_na"), PlistValue::string("n/a"));
}

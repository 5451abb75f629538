// Whole inputs read under the size limit: regular files, procfs files,
// FIFOs, character devices and pipes.
#include <RGSupport/PlistCodec.h>

#include "FixturePackages.h"
#include "InputLimitSupport.h"
#include "PeerTools.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Writes count bytes to the descriptor that open() gives (or, without a
// count, until the reader goes away), then closes it.
std::thread feed(std::function<int()> open, std::optional<std::size_t> count) {
    // The descriptor is opened on the new thread because opening a FIFO for writing waits until a
    // reader opens it; done in the caller, it would block the very thread that is about to read.
    // The callback is moved into the lambda because the thread outlives this call.
    return std::thread([open = std::move(open), count] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // The mask belongs to this thread alone, so the rest of the test program keeps its own
        // handling of SIGPIPE.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // a reader that stops gives EPIPE, not a signal
        const int fd = open();
        const std::string chunk(4096, 'x');
        // SIZE_MAX stands for "no count": it is too large to run out in practice, so only a failed
        // write ends the loop. A failed open skips the loop altogether.
        for (std::size_t left = count.value_or(SIZE_MAX); fd >= 0 && left > 0;) {
            // The last chunk is cut to what is left: 100000 bytes take 24 full chunks (98304
            // bytes) and then 1696. A write may also take less than asked, so the amount left goes
            // down by what was really written.
            ssize_t done = ::write(fd, chunk.data(), std::min(left, chunk.size()));
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) break;
            left -= static_cast<std::size_t>(done);
        }
        // Closing the write end is what gives the reader its end of input. Without it a reader of
        // a counted feed would wait for more after the last byte.
        if (fd >= 0) ::close(fd);
    });
}

// On success `bytes` has a value, even if it is an empty string; without a value, `error` says
// why. The two wrappers below return this and share one signature, so a test can loop over them as
// function pointers.
struct Read {
    std::optional<std::string> bytes;
    std::string error;
};

Read readInput(const std::string& path) {
    Read read;
    read.bytes = rg::readInputBytes(path, &read.error);
    return read;
}

Read readFile(const std::string& path) {
    Read read;
    read.bytes = rg::readFileBytes(path, &read.error);
    return read;
}

}  // namespace

TEST(PlistInput, LimitIsTheEnvironmentsByteCountUnlessSet) {
    // 2^30, that is 1073741824 bytes.
    constexpr std::size_t kDefault = std::size_t(1) << 30;
    struct Case {
        std::optional<std::string> value;
        std::size_t limit;
        bool logged;
    };
    // 18446744073709551615 is the largest 64-bit value and is accepted; one more would overflow
    // and falls back to the default. Signs, suffixes, exponents and leading spaces are refused as
    // a whole: "10M" is not read as 10.
    const Case cases[] = {
        {std::nullopt, kDefault, false},
        {"", kDefault, false},
        {"4096", 4096, false},
        {"18446744073709551615", SIZE_MAX, false},
        {"0", kDefault, true},
        {"-1", kDefault, true},
        {"10M", kDefault, true},
        {"1e9", kDefault, true},
        {" 5", kDefault, true},
        {"18446744073709551616", kDefault, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        // The environment changes with each pass, so inputLimit() has to look at it on every call;
        // a value cached from the first pass would fail later ones. The log catcher has to be in
        // place before that call.
        rgtest::ScopedEnv env{{"RIGSCAN_INPUT_LIMIT", c.value}};
        rgtest::LogCatcher log;
        EXPECT_EQ(rg::inputLimit(), c.limit);
        if (c.logged) {
            // ASSERT, because the next line indexes the first entry. It also dereferences c.value,
            // so a case marked `logged` has to carry a value.
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0], "Ignoring RIGSCAN_INPUT_LIMIT '" + *c.value + "': not a positive number of bytes");
        } else {
            EXPECT_TRUE(log.lines.empty());
        }
    }

    rgtest::ScopedEnv env{{"RIGSCAN_INPUT_LIMIT", "4096"}};
    {
        // A limit set in code beats the environment's 4096, and the end of the block brings the
        // environment's value back.
        rgtest::ScopedInputLimit limit(100);
        EXPECT_EQ(rg::inputLimit(), 100u);
    }
    EXPECT_EQ(rg::inputLimit(), 4096u);
}

TEST(PlistInput, FilesJustUnderAndOverTheLimit) {
    rgtest::TempDir dir;
    const std::string under = dir.path() + "/under.plist", over = dir.path() + "/over.plist";
    const std::string xml = "<plist version=\"1.0\"><string>";
    const std::string tail = "</string></plist>";
    // The markup takes 29 + 17 = 46 bytes, so 954 filler characters make exactly 1000 bytes and
    // 955 make 1001. With the limit at 1000 this pins it as inclusive: a file of just that size is
    // still read.
    rgtest::writeWholeFile(under, xml + std::string(1000 - xml.size() - tail.size(), 'x') + tail);
    rgtest::writeWholeFile(over, xml + std::string(1001 - xml.size() - tail.size(), 'x') + tail);
    {
        rgtest::ScopedInputLimit limit(1000);
        for (auto* read : {&readFile, &readInput}) {
            Read fits = read(under);
            ASSERT_TRUE(fits.bytes) << fits.error;
            EXPECT_EQ(fits.bytes->size(), 1000u);
            Read refused = read(over);
            EXPECT_FALSE(refused.bytes);
            EXPECT_EQ(refused.error, over + ": larger than 1000 bytes");
        }
        // The plist readers apply the same limit and pass on the same message, path included.
        EXPECT_TRUE(rg::readPlistFile(under, rg::kPlistFormsDocument).ok());
        EXPECT_EQ(rg::readPlistFile(over, rg::kPlistFormsDocument).error, over + ": larger than 1000 bytes");
    }

    // A procfs file tells no size: it is read as a stream, under the same limit.
    Read status = readFile("/proc/self/status");
    ASSERT_TRUE(status.bytes) << status.error;
    EXPECT_NE(status.bytes->find("Name:"), std::string::npos);
    // Set only now because it lasts to the end of the test; the full read of the same file above
    // had to come first.
    rgtest::ScopedInputLimit limit(100);
    EXPECT_EQ(readFile("/proc/self/status").error, "/proc/self/status: larger than 100 bytes");
}

TEST(PlistInput, StreamsStopAtTheLimit) {
    rgtest::TempDir dir;
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    constexpr std::size_t kLimit = 100000;  // not a multiple of any read size
    rgtest::ScopedInputLimit limit(kLimit);

    auto fromFifo = [&](std::optional<std::size_t> count) {
        std::thread writer = feed([&] { return ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC); }, count);
        Read read = readInput(fifo);
        // An endless writer stops only when its write fails, which needs the read end closed.
        // readInputBytes therefore has to close the FIFO before it returns, or this join would
        // hang.
        writer.join();
        return read;
    };
    auto fromPipe = [&](std::optional<std::size_t> count) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        // The feeding thread takes over ends[1] and closes it; ends[0] stays with this function.
        std::thread writer = feed([&] { return ends[1]; }, count);
        Read read;
        // A bare descriptor has no path, so the expected error for pipes lacks the "path: " prefix
        // seen with the FIFO.
        read.bytes = rg::readStreamBytes(ends[0], &read.error);
        ::close(ends[0]);
        // The read end has to be closed before this join: an endless writer blocked on a full pipe
        // wakes with EPIPE only once no reader is left.
        writer.join();
        return read;
    };
    struct Case {
        const char* name;
        std::function<Read()> read;
        // Zero is not the same as no value: the empty pipe has to succeed with zero bytes, while
        // no value means the read has to fail.
        std::optional<std::size_t> size;  // else refused
        std::string error;
    };
    const Case cases[] = {
        {"/dev/zero", [] { return readInput("/dev/zero"); }, std::nullopt, "/dev/zero: larger than 100000 bytes"},
        {"endless FIFO", [&] { return fromFifo(std::nullopt); }, std::nullopt, fifo + ": larger than 100000 bytes"},
        {"FIFO at the limit", [&] { return fromFifo(kLimit); }, kLimit, ""},
        {"endless pipe", [&] { return fromPipe(std::nullopt); }, std::nullopt, "larger than 100000 bytes"},
        {"pipe at the limit", [&] { return fromPipe(kLimit); }, kLimit, ""},
        {"empty pipe", [&] { return fromPipe(0); }, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Read read = c.read();
        EXPECT_EQ(read.bytes.has_value(), c.size.has_value()) << read.error;
        // Both are tested so that a mismatch, already reported above, does not lead to
        // dereferencing an empty optional.
        if (read.bytes && c.size) {
            EXPECT_EQ(read.bytes->size(), *c.size);
        } else if (!c.size) {
            EXPECT_EQ(read.error, c.error);
        }
    }
}

TEST(PlistInput, FileReadersRefuseWhatIsNotARegularFileWithoutWaiting) {
    rgtest::TempDir dir;
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody writes: opening it for reading alone would wait
    struct Case {
        std::string path;
        std::string fileError;
        std::optional<std::string> inputError;  // where readInputBytes gives up at once
    };
    const Case cases[] = {
        {fifo, fifo + ": not a regular file", std::nullopt},
        {"/dev/zero", "/dev/zero: not a regular file", std::nullopt},
        {dir.path(), dir.path() + ": not a regular file", dir.path() + ": is a folder"},
        {dir.path() + "/none", dir.path() + "/none: No such file or directory",
         dir.path() + "/none: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Read file = readFile(c.path);
        EXPECT_FALSE(file.bytes);
        EXPECT_EQ(file.error, c.fileError);
        // The FIFO and /dev/zero are left out here: readInputBytes takes streams, so it could wait
        // for a writer that never comes, or read zeros all the way up to the limit.
        if (c.inputError) {
            EXPECT_EQ(readInput(c.path).error, *c.inputError);
        }
    }
    EXPECT_TRUE(rg::readPlistDictionary(fifo).isNull());
}

namespace {

// A document of several reading windows whose character data and markup fall
// across the points where a reader of pieces moves on: line ends, multi-byte
// characters, references, CDATA, comments, attributes and "]]" in text.
std::string documentOfManyWindows() {
    // Pieces are joined at random, so "\r" and "\n" can meet and form one line end. No piece
    // starts with ">", which keeps "]]" from growing into "]]>", a sequence XML forbids in
    // character data; keep to that when adding pieces.
    static const char* const kPieces[] = {
        "a\r\nb", "\r", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "&amp;", "&lt;", "&#x1F600;",
        "&#233;", "]]", "]", "<![CDATA[x<y&z\r\n]]>", "<!-- note -->", "\t", "plain text ",
    };
    // A fixed seed gives the same document on every run. The standard defines this generator's
    // output, and plain remainders, unlike the library's distributions, give the same choices
    // everywhere.
    std::mt19937 random(7);
    std::string xml =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" \"http://example.com/plist.dtd\">\n"
        "<!-- a report -->\n<plist version=\"1.0\">\n<dict>\n";
    // 3 << 19 is 1572864 bytes, or 1.5 MiB. The size is checked before each entry, so the last one
    // may run past it. The counter also keeps the keys unique.
    for (int i = 0; xml.size() < (std::size_t(3) << 19); ++i) {
        xml += "\t<key>k" + std::to_string(i) + (i % 5 == 0 ? "&amp;</key>\n" : "</key>\n");
        switch (i % 4) {
        case 0: {
            // This case sees only multiples of four, so every other string gets an attribute and a
            // space before the closing bracket.
            xml += i % 8 == 0 ? "\t<string kind=\"text\" >" : "\t<string>";
            for (std::size_t n = random() % 3000; n > 0; --n) xml += kPieces[random() % std::size(kPieces)];
            xml += "</string>\n";
            break;
        }
        case 1:
            xml += "\t<array><integer>" + std::to_string(i) + "</integer><real>2.5</real><true/><false />"
                   "<date>2024-02-29T12:00:00Z</date></array>\n";
            break;
        case 2:
            xml += "\t<data>\n\tAAEC\r\n\tAwQF\n\t</data>\n";
            break;
        default:
            xml += "\t<dict><key>inner</key><string>" + std::string(random() % 200, 'x') + "</string></dict>\n";
            break;
        }
    }
    return xml + "</dict>\n</plist>\n";
}

}  // namespace

// A large XML document in a file is parsed as it is read; whatever it holds,
// the value or the error is the one that the whole document parses to.
TEST(PlistInput, LargeXmlReadInPiecesParsesAsTheWholeDocument) {
    const std::string document = documentOfManyWindows();
    // Ends right before the closing plist tag, so its last eight bytes are "</dict>" and a line
    // feed. The processing instruction case below relies on that 8 to insert its markup inside the
    // dictionary; a change to the generator's ending has to be matched there.
    const std::string body = document.substr(0, document.rfind("</plist>"));
    const rg::PlistParseResult whole = rg::parsePlist(document, rg::kPlistFormsDocument);
    ASSERT_TRUE(whole.ok()) << whole.error;
    const std::string binary = rg::writePlistBinary(whole.value).bytes;
    // Checks that the binary form is a large file as well, over 262144 bytes, and not a small one
    // that a single read could cover.
    ASSERT_GT(binary.size(), std::size_t(256) << 10);

    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
    };
    const Case cases[] = {
        {"plain", document, true},
        {"white space after it, longer than a window", document + std::string(600000, ' '), true},
        {"a comment after it, longer than any markup the scanner takes",
         document + "<!--" + std::string(100000, '.') + "-->", true},
        {"a processing instruction near its end", body.substr(0, body.size() - 8) + "<?note x?>" +
                                                      body.substr(body.size() - 8) + "</plist>",
         true},
        {"an entity reference near its end", body + "<string>&undefined;</string></plist>", false},
        {"cut short", body, false},
        {"binary", binary, true},
    };
    rgtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + "/document";
        rgtest::writeWholeFile(path, c.bytes);
        const rg::PlistParseResult expected = rg::parsePlist(c.bytes, rg::kPlistFormsDocument);
        // Pins the reference itself. Otherwise a case that fails both in memory and from the file
        // would agree with itself and pass.
        EXPECT_EQ(expected.ok(), c.ok) << expected.error;
        for (bool input : {false, true}) {
            rg::PlistParseResult read = input ? rg::readPlistInput(path, rg::kPlistFormsDocument,
                                                                   rg::PlistMutability::Mutable, true)
                                              : rg::readPlistFile(path, rg::kPlistFormsDocument);
            // The reference parse knows no path, so errors in the content have to come back
            // without one, unlike the size errors tested above.
            EXPECT_EQ(read.error, expected.error);
            EXPECT_EQ(read.format, expected.format);
            EXPECT_TRUE(read.value == expected.value);
            if (c.ok) {
                // Each accepted variant differs only in trailing space, a comment, a processing
                // instruction or the binary encoding, none of which may alter the value.
                EXPECT_TRUE(read.value == whole.value);
            }
        }
    }

    // Either mutability, as asked.
    const std::string path = dir.path() + "/document";
    rgtest::writeWholeFile(path, document);
    EXPECT_TRUE(rg::readPlistFile(path, rg::kPlistFormsDocument, rg::PlistMutability::Mutable).value.isMutable());
    EXPECT_FALSE(rg::readPlistFile(path, rg::kPlistFormsDocument, rg::PlistMutability::Immutable).value.isMutable());
}

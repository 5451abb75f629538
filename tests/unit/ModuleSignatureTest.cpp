// Module signatures and compressed module files: a PKCS#7 signature made by
// openssl in the test, compared with what openssl says of its certificate;
// the reader on every truncation and byte change of a real signature; the
// decompressed ends of the fixture's xz, zstd and gzip files against what
// the peer tools decompress them to, and the output limit.
#include "FixturePackages.h"
#include "PeerTools.h"

#include <RGSupport/KernelModules.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

const std::string kModules = std::string(RG_SOURCE_DIR) + "/tests/fixtures/sysroot/modules/lib/modules/6.1.0-test/kernel/";
const std::string kMarker = "~Module signature appended~\n";

// A module's content with a PKCS#7 signature of length size appended, as the kernel's signing tool writes it.
std::string withTrailer(const std::string& body, const std::string& pkcs7, std::uint32_t length) {
    std::string trailer = {0, 0, 2, 0, 0, 0, 0, 0};
    for (int shift = 24; shift >= 0; shift -= 8) trailer += static_cast<char>((length >> shift) & 0xff);
    return body + pkcs7 + trailer + kMarker;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

TEST(ModuleSignature, Pkcs7SignerAndKeyAsOpensslMadeThem) {
    RG_REQUIRE_PEER("openssl");
    rgtest::TempDir folder;
    const std::string dir = folder.path() + "/";
    ASSERT_EQ(rgtest::runCommand({"openssl", "req", "-new", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                                  dir + "key.pem", "-out", dir + "cert.pem", "-subj", "/O=Example Builders/CN=Build key",
                                  "-days", "2", "-sha256"})
                  .status,
              0);
    rgtest::writeWholeFile(dir + "body", std::string("\x7f" "ELF", 4) + std::string(5000, 'm'));
    ASSERT_EQ(rgtest::runCommand({"openssl", "cms", "-sign", "-binary", "-noattr", "-nocerts", "-in", dir + "body",
                                  "-signer", dir + "cert.pem", "-inkey", dir + "key.pem", "-md", "sha384", "-outform",
                                  "DER", "-out", dir + "sig"})
                  .status,
              0);
    const std::string pkcs7 = rgtest::readWholeFile(dir + "sig");
    const rg::ModuleSignature signature = rg::parseModuleSignature(
        withTrailer(rgtest::readWholeFile(dir + "body"), pkcs7, static_cast<std::uint32_t>(pkcs7.size())));
    EXPECT_TRUE(signature.isSigned);
    EXPECT_EQ(signature.signer.value_or("-"), "Build key");
    EXPECT_EQ(signature.hash.value_or("-"), "sha384");
    // openssl prints the serial number as hex digits without separators.
    std::string serial = trimmed(rgtest::runCommand({"openssl", "x509", "-in", dir + "cert.pem", "-noout", "-serial"}).out);
    ASSERT_TRUE(serial.starts_with("serial=")) << serial;
    serial.erase(0, 7);
    std::string key = signature.key.value_or("-");
    std::erase(key, ':');
    while (serial.size() > 1 && serial.starts_with("00")) serial.erase(0, 2);
    EXPECT_EQ(key, serial);
}

// Every cut of the PKCS#7 data (with the length that says so) and every
// changed byte of it: signed, and never a read outside the data.
TEST(ModuleSignature, DamagedPkcs7IsStillSignedAndReadSafely) {
    const std::string file = rgtest::readWholeFile(kModules + "crypto/cryptd.ko");
    ASSERT_TRUE(file.ends_with(kMarker));
    const std::size_t trailerAt = file.size() - kMarker.size() - 12;
    const auto length = static_cast<std::uint32_t>(
        (std::uint32_t{static_cast<unsigned char>(file[trailerAt + 8])} << 24) |
        (std::uint32_t{static_cast<unsigned char>(file[trailerAt + 9])} << 16) |
        (std::uint32_t{static_cast<unsigned char>(file[trailerAt + 10])} << 8) |
        std::uint32_t{static_cast<unsigned char>(file[trailerAt + 11])});
    ASSERT_LT(length, trailerAt);
    const std::string pkcs7 = file.substr(trailerAt - length, length);
    EXPECT_EQ(rg::parseModuleSignature(withTrailer("", pkcs7, length)).key.value_or("-"), "01");
    for (std::uint32_t cut = 0; cut < length; ++cut) {
        const rg::ModuleSignature signature = rg::parseModuleSignature(withTrailer("", pkcs7.substr(0, cut), cut));
        EXPECT_TRUE(signature.isSigned);
        EXPECT_FALSE(signature.signer) << cut;  // the outer lengths no longer fit
    }
    for (std::size_t at = 0; at < pkcs7.size(); ++at) {
        std::string changed = pkcs7;
        changed[at] = static_cast<char>(changed[at] ^ 0xff);
        EXPECT_TRUE(rg::parseModuleSignature(withTrailer("", changed, length)).isSigned);
    }
    // A length past the start of the file, and the indefinite form that DER does not allow.
    EXPECT_FALSE(rg::parseModuleSignature(withTrailer("", pkcs7, length + 1)).key);
    std::string indefinite = pkcs7;
    indefinite[1] = static_cast<char>(0x80);
    EXPECT_FALSE(rg::parseModuleSignature(withTrailer("", indefinite, length)).key);
}

TEST(ModuleSignature, CompressedEndsAsThePeerToolsDecompressThem) {
    struct Case {
        const char *file, *tool;
        rg::ModuleCompression compression;
    };
    const Case cases[] = {
        {"net/extnet-flt.ko.xz", "xz", rg::ModuleCompression::xz},
        {"drivers/block/blkcache.ko.zst", "zstd", rg::ModuleCompression::zstd},
        {"sound/sndcore.ko.gz", "gzip", rg::ModuleCompression::gzip},
    };
    constexpr std::size_t kTail = 64u << 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        RG_REQUIRE_PEER(c.tool);
        const std::string compressed = rgtest::readWholeFile(kModules + c.file);
        EXPECT_EQ(rg::moduleCompression(c.file), c.compression);
        const std::string content = rgtest::runCommand({c.tool, "-dc"}, compressed).out;
        ASSERT_GT(content.size(), 65536u);
        EXPECT_EQ(rg::decompressedEnd(compressed, c.compression, kTail, 1u << 20),
                  content.substr(content.size() - kTail));
        EXPECT_EQ(rg::decompressedEnd(compressed, c.compression, 7, 1u << 20), content.substr(content.size() - 7));
        // One byte over the limit is too much; cut short or changed is nothing.
        EXPECT_EQ(rg::decompressedEnd(compressed, c.compression, kTail, content.size()), content.substr(content.size() - kTail));
        EXPECT_FALSE(rg::decompressedEnd(compressed, c.compression, kTail, content.size() - 1));
        EXPECT_FALSE(rg::decompressedEnd(compressed.substr(0, compressed.size() - 9), c.compression, kTail, 1u << 20));
        std::string changed = compressed;
        changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x55);
        EXPECT_FALSE(rg::decompressedEnd(changed, c.compression, kTail, 1u << 20));
    }
    EXPECT_FALSE(rg::moduleCompression("odd.ko.lz4"));
    EXPECT_EQ(rg::moduleCompression("plain.ko"), rg::ModuleCompression::none);
}

}  // namespace

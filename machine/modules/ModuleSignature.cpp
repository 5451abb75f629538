// The signature appended to a kernel module file: the signature data, a
// 12-byte trailer (algorithm, hash, id type, signer and key id lengths, a
// big-endian data length) and a marker line. The old format puts the signer's
// name and key id before the data; the current one holds a detached PKCS#7
// SignedData, read here with a small DER reader that trusts no length: every
// element must lie inside the one that holds it, and only the fixed path from
// ContentInfo to the first SignerInfo (and the certificates beside it) is
// walked, so no input nests the reader deeper than that.
#include <RGSupport/KernelModules.h>

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace rg {

namespace {

constexpr std::string_view kSignatureMarker = "~Module signature appended~\n";
constexpr std::size_t kSignatureInfoSize = 12;
constexpr unsigned char kIdPkcs7 = 2;

constexpr unsigned char kSequence = 0x30, kSet = 0x31, kInteger = 0x02, kOctetString = 0x04, kOid = 0x06;
constexpr unsigned char kContext0 = 0xa0, kContext1 = 0xa1, kContext3 = 0xa3, kContext0Primitive = 0x80;

using Bytes = std::basic_string_view<unsigned char>;

Bytes bytesOf(std::string_view text) { return {reinterpret_cast<const unsigned char*>(text.data()), text.size()}; }

struct Element {
    unsigned char tag = 0;
    Bytes content, whole;  // whole: with its tag and length, to compare names byte for byte
};

// One element off the front of in: a one-byte tag and a definite length of
// at most four bytes that fits in what is left.
std::optional<Element> next(Bytes& in) {
    if (in.size() < 2 || (in[0] & 0x1f) == 0x1f) return std::nullopt;
    std::size_t position = 2, length = in[1];
    if (length & 0x80) {
        const std::size_t count = length & 0x7f;
        if (count == 0 || count > 4 || in.size() - 2 < count) return std::nullopt;  // 0: indefinite, not DER
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[position++];
    }
    if (length > in.size() - position) return std::nullopt;
    Element element{in[0], in.substr(position, length), in.substr(0, position + length)};
    in.remove_prefix(position + length);
    return element;
}

std::optional<Element> expect(Bytes& in, unsigned char tag) {
    std::optional<Element> element = next(in);
    if (!element || element->tag != tag) return std::nullopt;
    return element;
}

std::string hexKey(Bytes bytes, bool isInteger) {
    // A positive INTEGER's leading zero byte is its sign, not part of the number.
    if (isInteger && bytes.size() > 1 && bytes[0] == 0 && (bytes[1] & 0x80)) bytes.remove_prefix(1);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const unsigned char byte : bytes) {
        if (!text.empty()) text += ':';
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xf];
    }
    return text;
}

void appendUtf8(std::string& out, std::uint32_t c) {
    std::array<std::uint8_t, 4> buffer{};
    std::int32_t length = 0;
    UBool error = false;
    U8_APPEND(buffer.data(), length, 4, static_cast<UChar32>(c), error);
    if (!error) out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
}

// The text of a directory string in UTF-8; nothing for an unknown string
// type, broken UTF-8 or UCS-2, or a control character: a name, not bytes,
// is written into a report.
std::optional<std::string> directoryString(const Element& value) {
    std::string text;
    const Bytes in = value.content;
    switch (value.tag) {
    case 0x0c:  // UTF8String
    case 0x13:  // PrintableString
    case 0x16:  // IA5String
        for (std::int32_t i = 0; i < static_cast<std::int32_t>(in.size());) {
            UChar32 c;
            U8_NEXT(in.data(), i, static_cast<std::int32_t>(in.size()), c);
            if (c < 0) return std::nullopt;
        }
        text.assign(reinterpret_cast<const char*>(in.data()), in.size());
        break;
    case 0x14:  // T61String: Latin-1 in practice
        for (const unsigned char byte : in) appendUtf8(text, byte);
        break;
    case 0x1e:  // BMPString: UCS-2, big-endian
        if (in.size() % 2) return std::nullopt;
        for (std::size_t i = 0; i < in.size(); i += 2) {
            const std::uint32_t c = (std::uint32_t{in[i]} << 8) | in[i + 1];
            if (c >= 0xd800 && c < 0xe000) return std::nullopt;
            appendUtf8(text, c);
        }
        break;
    default:
        return std::nullopt;
    }
    if (text.empty() || std::any_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        }))
        return std::nullopt;
    return text;
}

// A Name's common name, else its organisation.
std::optional<std::string> nameText(Bytes name) {
    static constexpr unsigned char kCommonName[] = {0x55, 0x04, 0x03}, kOrganization[] = {0x55, 0x04, 0x0a};
    std::optional<std::string> organization;
    while (!name.empty()) {
        std::optional<Element> rdn = expect(name, kSet);
        if (!rdn) return std::nullopt;
        while (!rdn->content.empty()) {
            std::optional<Element> attribute = expect(rdn->content, kSequence);
            if (!attribute) return std::nullopt;
            const std::optional<Element> type = expect(attribute->content, kOid);
            const std::optional<Element> value = next(attribute->content);
            if (!type || !value) return std::nullopt;
            if (type->content == Bytes(kCommonName, 3)) return directoryString(*value);
            if (type->content == Bytes(kOrganization, 3) && !organization) organization = directoryString(*value);
        }
    }
    return organization;
}

std::optional<std::string> hashName(Bytes oid) {
    struct Known {
        std::array<unsigned char, 9> oid;
        std::size_t size;
        const char* name;
    };
    static constexpr Known kKnown[] = {
        {{0x2b, 0x0e, 0x03, 0x02, 0x1a}, 5, "sha1"},
        {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 9, "sha256"},
        {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 9, "sha384"},
        {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 9, "sha512"},
        {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}, 9, "sha224"},
        {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x08}, 9, "sha3-256"},
        {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x09}, 9, "sha3-384"},
        {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x0a}, 9, "sha3-512"},
        {{0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x11}, 8, "sm3"},
    };
    for (const Known& known : kKnown)
        if (oid == Bytes(known.oid.data(), known.size)) return known.name;
    // Another algorithm by its dotted number; arcs past 64 bits are no OID worth showing.
    std::string dotted;
    std::uint64_t arc = 0;
    for (std::size_t i = 0; i < oid.size(); ++i) {
        if (arc > (UINT64_MAX >> 7)) return std::nullopt;
        arc = (arc << 7) | (oid[i] & 0x7f);
        if (oid[i] & 0x80) continue;
        if (dotted.empty()) {
            const std::uint64_t first = std::min<std::uint64_t>(arc / 40, 2);
            dotted = std::to_string(first) + "." + std::to_string(arc - first * 40);
        } else {
            dotted += "." + std::to_string(arc);
        }
        arc = 0;
    }
    if (dotted.empty() || (oid.back() & 0x80)) return std::nullopt;
    return dotted;
}

struct CertificateNames {
    Bytes issuer, serial, subject, subjectKeyId;
};

// The names and numbers of one X.509 certificate that tell whether it is the signer's.
std::optional<CertificateNames> certificateNames(Bytes certificate) {
    std::optional<Element> tbs = expect(certificate, kSequence);
    if (!tbs) return std::nullopt;
    Bytes in = tbs->content;
    std::optional<Element> first = next(in);
    if (first && first->tag == kContext0) first = next(in);  // the version
    const std::optional<Element> algorithm = expect(in, kSequence);
    const std::optional<Element> issuer = expect(in, kSequence);
    const std::optional<Element> validity = expect(in, kSequence);
    const std::optional<Element> subject = expect(in, kSequence);
    const std::optional<Element> publicKey = expect(in, kSequence);
    if (!first || first->tag != kInteger || !algorithm || !issuer || !validity || !subject || !publicKey)
        return std::nullopt;
    CertificateNames names{issuer->whole, first->content, subject->content, {}};
    while (std::optional<Element> field = next(in)) {
        if (field->tag != kContext3) continue;
        std::optional<Element> extensions = expect(field->content, kSequence);
        while (extensions && !extensions->content.empty()) {
            std::optional<Element> extension = expect(extensions->content, kSequence);
            if (!extension) break;
            static constexpr unsigned char kSubjectKeyId[] = {0x55, 0x1d, 0x0e};
            const std::optional<Element> id = expect(extension->content, kOid);
            if (!id || id->content != Bytes(kSubjectKeyId, 3)) continue;
            std::optional<Element> value = next(extension->content);
            if (value && value->tag == 0x01) value = next(extension->content);  // critical
            if (value && value->tag == kOctetString)
                if (const std::optional<Element> key = expect(value->content, kOctetString))
                    names.subjectKeyId = key->content;
        }
    }
    return names;
}

void parsePkcs7(Bytes data, ModuleSignature& signature) {
    static constexpr unsigned char kSignedData[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
    std::optional<Element> contentInfo = expect(data, kSequence);
    if (!contentInfo) return;
    const std::optional<Element> type = expect(contentInfo->content, kOid);
    if (!type || type->content != Bytes(kSignedData, sizeof kSignedData)) return;
    std::optional<Element> wrapped = expect(contentInfo->content, kContext0);
    if (!wrapped) return;
    std::optional<Element> signedData = expect(wrapped->content, kSequence);
    if (!signedData) return;
    Bytes in = signedData->content;
    if (!expect(in, kInteger) || !expect(in, kSet) || !expect(in, kSequence)) return;
    std::optional<Element> field = next(in);
    Bytes certificates;
    if (field && field->tag == kContext0) {
        certificates = field->content;
        field = next(in);
    }
    if (field && field->tag == kContext1) field = next(in);  // revocation lists
    if (!field || field->tag != kSet) return;
    std::optional<Element> signerInfo = expect(field->content, kSequence);
    if (!signerInfo) return;
    Bytes info = signerInfo->content;
    if (!expect(info, kInteger)) return;
    const std::optional<Element> id = next(info);
    const std::optional<Element> digest = expect(info, kSequence);
    if (!id || !digest) return;
    Bytes algorithm = digest->content;
    if (const std::optional<Element> oid = expect(algorithm, kOid)) signature.hash = hashName(oid->content);

    Bytes issuer, serial, keyId;
    if (id->tag == kSequence) {  // issuer and serial number
        Bytes sid = id->content;
        const std::optional<Element> issuerName = expect(sid, kSequence);
        const std::optional<Element> serialNumber = expect(sid, kInteger);
        if (!issuerName || !serialNumber || serialNumber->content.empty()) return;
        issuer = issuerName->whole;
        serial = serialNumber->content;
        signature.key = hexKey(serial, true);
    } else if (id->tag == kContext0Primitive && !id->content.empty()) {  // subject key identifier
        keyId = id->content;
        signature.key = hexKey(keyId, false);
    } else {
        return;
    }
    // The signing certificate, where the signature carries it, names the signer itself.
    while (!certificates.empty()) {
        const std::optional<Element> certificate = next(certificates);
        if (!certificate) break;
        if (certificate->tag != kSequence) continue;
        const std::optional<CertificateNames> names = certificateNames(certificate->content);
        if (names && (keyId.empty() ? names->issuer == issuer && names->serial == serial : names->subjectKeyId == keyId)) {
            signature.signer = nameText(names->subject);
            return;
        }
    }
    if (!issuer.empty()) {
        Bytes name = issuer;
        if (const std::optional<Element> sequence = expect(name, kSequence)) signature.signer = nameText(sequence->content);
    }
}

// The kernel's numbering of hash algorithms in the old trailer.
std::optional<std::string> oldHashName(unsigned char hash) {
    static constexpr const char* kNames[] = {"md4", "md5", "sha1", "rmd160", "sha256", "sha384", "sha512", "sha224"};
    if (hash < std::size(kNames)) return kNames[hash];
    return std::nullopt;
}

}  // namespace

ModuleSignature parseModuleSignature(std::string_view end) {
    ModuleSignature signature;
    if (!end.ends_with(kSignatureMarker)) return signature;
    signature.isSigned = true;
    end.remove_suffix(kSignatureMarker.size());
    if (end.size() < kSignatureInfoSize) return signature;
    const auto info = reinterpret_cast<const unsigned char*>(end.data() + end.size() - kSignatureInfoSize);
    end.remove_suffix(kSignatureInfoSize);
    const std::size_t signerLength = info[3], keyIdLength = info[4];
    const std::uint64_t signatureLength = (std::uint64_t{info[8]} << 24) | (std::uint64_t{info[9]} << 16) |
                                          (std::uint64_t{info[10]} << 8) | std::uint64_t{info[11]};
    if (signatureLength + keyIdLength + signerLength > end.size()) return signature;
    if (info[2] == kIdPkcs7) {
        // Both lengths are 0 here: signer and key are inside the PKCS#7 data.
        if (signerLength == 0 && keyIdLength == 0)
            parsePkcs7(bytesOf(end.substr(end.size() - signatureLength)), signature);
        return signature;
    }
    if (signerLength == 0) return signature;
    const std::size_t keyStart = end.size() - signatureLength - keyIdLength;
    const std::string_view signer = end.substr(keyStart - signerLength, signerLength);
    if (std::none_of(signer.begin(), signer.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        signature.signer = std::string(signer);
    if (keyIdLength > 0) signature.key = hexKey(bytesOf(end.substr(keyStart, keyIdLength)), false);
    signature.hash = oldHashName(info[1]);
    return signature;
}

}  // namespace rg

// rignetdump: records this machine's network snapshot (links, addresses,
// default routes, wireless and driver facts) as the property list that the
// replay backend reads from <tree>/.rigscan/netlink.plist.
#include <RGSupport/NetworkInfo.h>
#include <RGSupport/PlistCodec.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    std::string output;
    if (argc == 3 && std::strcmp(argv[1], "-o") == 0) {
        output = argv[2];
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [-o FILE]\n", argv[0]);
        return 2;
    }
    const rg::PlistValue dump = rg::net::snapshotToPlist(rg::net::makeLiveBackend()->snapshot());
    const rg::PlistWriteResult xml = rg::writePlistXml(dump, rg::XmlInvalidChars::Replace);
    if (!xml.ok) {
        std::fprintf(stderr, "%s: %s\n", argv[0], xml.error.c_str());
        return 1;
    }
    if (output.empty()) {
        std::fwrite(xml.bytes.data(), 1, xml.bytes.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << xml.bytes;
    file.close();
    if (!file) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], output.c_str());
        return 1;
    }
    return 0;
}

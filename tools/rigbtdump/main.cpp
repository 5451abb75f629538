// rigbtdump: records the replies of this machine's Bluetooth management
// interface as the text that the replay backend reads from
// <tree>/.rigscan/bluetooth-mgmt.txt. Prints nothing where the interface
// does not answer (no Bluetooth, no permission).
#include <RGSupport/Bluetooth.h>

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
    const std::string dump = rg::bluetooth::recordManagementDump(*rg::bluetooth::makeLiveManagementBackend());
    if (output.empty()) {
        std::fwrite(dump.data(), 1, dump.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << dump;
    file.close();
    if (!file) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], output.c_str());
        return 1;
    }
    return 0;
}

// The Bluetooth controller service: controllers from the kernel's management
// interface (a raw HCI socket on the control channel) and sysfs, the paired
// devices that the Bluetooth daemon keeps under /var/lib/bluetooth, the
// profile layers the kernel has loaded and the RFCOMM serial ports.
// The management interface sits behind a backend: the live one asks this
// machine's kernel; the replay one reads a recorded dump beside a captured
// tree. Without the interface (no Bluetooth in the kernel, no permission)
// the snapshot holds what sysfs and the files show.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PathContext.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rg::bluetooth {

// Management commands this service sends.
inline constexpr std::uint16_t kReadIndexList = 0x0003;
inline constexpr std::uint16_t kReadControllerInfo = 0x0004;
inline constexpr std::uint16_t kNoIndex = 0xFFFF;

// Bits of the supported and current settings.
enum Setting : std::uint32_t {
    kPowered = 1u << 0,
    kConnectable = 1u << 1,
    kFastConnectable = 1u << 2,
    kDiscoverable = 1u << 3,
    kBondable = 1u << 4,
    kLinkSecurity = 1u << 5,
    kSecureSimplePairing = 1u << 6,
    kBrEdr = 1u << 7,
    kHighSpeed = 1u << 8,
    kLowEnergy = 1u << 9,
    kAdvertising = 1u << 10,
    kSecureConnections = 1u << 11,
    kDebugKeys = 1u << 12,
    kPrivacy = 1u << 13,
    kControllerConfiguration = 1u << 14,
    kStaticAddress = 1u << 15,
    kPhyConfiguration = 1u << 16,
    kWidebandSpeech = 1u << 17,
};

// The reply to Read Controller Information.
struct ControllerInfo {
    std::string address;  // "AA:BB:CC:DD:EE:FF"
    std::uint8_t hciVersion = 0;
    std::uint16_t manufacturer = 0;
    std::uint32_t supportedSettings = 0;
    std::uint32_t currentSettings = 0;
    std::uint32_t deviceClass = 0;  // 24 bits
    std::string name;               // valid UTF-8
    std::string shortName;
};

struct Controller {
    unsigned index = 0;               // N of hciN
    std::string interfaceName;        // "hci0"
    std::optional<ControllerInfo> info;  // absent when the management interface did not answer
    std::string bus;                  // subsystem of the parent device: "usb", "pci", "sdio", "serial", ...; empty when virtual
    std::string driver;               // "btusb", "hci_uart_bcm", ...
    std::optional<std::uint16_t> vendorId;   // USB, PCI or SDIO identifiers of the parent device
    std::optional<std::uint16_t> productId;
    std::string product;              // the USB product string
    std::optional<bool> softBlocked;  // the radio switch (rfkill) of the controller
    std::optional<bool> hardBlocked;
};

struct PairedDevice {
    std::string adapterAddress;  // the controller's address (the store's folder)
    std::string address;
    std::string name;   // "Name", else "Alias"; valid UTF-8, possibly empty
    std::optional<std::uint32_t> deviceClass;
    std::optional<bool> trusted;
    std::optional<bool> blocked;
    std::vector<std::string> technologies;  // "BR/EDR", "LE"
    std::size_t serviceCount = 0;
};

struct SerialPort {
    std::string name;     // "rfcomm0"
    std::string address;  // the remote device
    std::optional<unsigned> channel;
};

struct Snapshot {
    std::vector<Controller> controllers;       // by index
    std::vector<PairedDevice> pairedDevices;   // by adapter, then address
    std::vector<std::string> protocols;        // loaded profile layers: "rfcomm", "bnep", "hidp", "cmtp"
    std::vector<SerialPort> serialPorts;
};

// Sends one management command and returns the reply parameters of a
// successful completion, or nothing.
class RG_EXPORT ManagementBackend {
public:
    virtual ~ManagementBackend();
    virtual std::optional<std::string> command(std::uint16_t opcode, std::uint16_t index) = 0;
};

// Where a captured tree keeps the management dump: lines of
// "index-list HEX" and "info INDEX HEX", the hexadecimal reply parameters.
inline constexpr std::string_view kManagementDumpPath = "/.rigscan/bluetooth-mgmt.txt";

RG_EXPORT std::unique_ptr<ManagementBackend> makeLiveManagementBackend();
RG_EXPORT std::unique_ptr<ManagementBackend> makeReplayManagementBackend(const PathContext& machine);

// The dump that the replay backend reads, recorded from a backend (the live
// one on a machine being captured); empty when it answers nothing.
RG_EXPORT std::string recordManagementDump(ManagementBackend& management);

// Reply decoders; nothing for a reply that is too short or inconsistent.
RG_EXPORT std::optional<std::vector<std::uint16_t>> decodeIndexList(std::string_view reply);
RG_EXPORT std::optional<ControllerInfo> decodeControllerInfo(std::string_view reply);

// The machine's Bluetooth facts: the live backend on the host root, the
// replay backend under any other root.
RG_EXPORT Snapshot snapshot(const PathContext& machine);
RG_EXPORT Snapshot snapshot(const PathContext& machine, ManagementBackend& management);

// "5.3" for HCI version 12; empty for a number this service does not know.
RG_EXPORT std::string versionText(std::uint8_t hciVersion);
// The company that the manufacturer code names, for common controller makers.
RG_EXPORT std::optional<std::string> manufacturerName(std::uint16_t code);

}  // namespace rg::bluetooth

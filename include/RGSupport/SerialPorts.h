// The serial ports of /sys/class/tty that have a device behind them (UARTs
// on the PnP, PCI or platform bus, USB serial adapters and modems), read
// through a path context: driver, bus and the device's identifier, and for
// a UART its type, base address and interrupt.
#pragma once

#include <RGSupport/Export.h>
#include <RGSupport/PathContext.h>

#include <optional>
#include <string>
#include <vector>

namespace rg {

struct SerialPort {
    std::string name;                      // "ttyS0", "ttyUSB0"
    std::optional<std::string> driver;     // "serial", "cdc_acm"
    std::optional<std::string> bus;        // "PnP", "PCI", "USB", "Platform"
    std::optional<std::string> deviceId;   // "PNP0501", "8086:a13d", "1199:9079"
    std::optional<std::string> location;   // the device's name on its bus: "00:04", "0000:00:16.3", "2-3"
    std::optional<unsigned> uartType;      // the kernel's UART type number (0: no UART found)
    std::optional<std::string> baseAddress;  // "0x3F8" (I/O port) or "0xFE03F000" (memory)
    std::optional<unsigned> irq;
};

// The name of a UART type number ("16550A"), or nullopt when unknown.
RG_EXPORT std::optional<std::string> uartTypeName(unsigned type);

// Every port with a device, in name order; UARTs that the kernel found no chip for are left out.
RG_EXPORT std::vector<SerialPort> listSerialPorts(const PathContext& machine);

}  // namespace rg

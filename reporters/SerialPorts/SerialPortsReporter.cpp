// The serial ports reporter: one item per serial port with a device behind
// it: its driver, bus (PnP, PCI, USB, platform), the device's identifier
// (a PnP id such as PNP0501, or vendor and product ids) and place on its
// bus, and for a UART its type, base address and interrupt.
#include <RGSupport/PathContext.h>
#include <RGSupport/RGReporter.h>
#include <RGSupport/ReportKeys.h>
#include <RGSupport/SerialPorts.h>

#include <string>

namespace {

class SerialPortsReporter : public rg::RGReporter {
public:
    rg::PlistValue updateDictionary(rg::PlistValue dictionary) override {
        rg::RGReporter::updateDictionary(dictionary);
        rg::PlistValue items = dictionary.get(rg::keys::kItems);
        for (const rg::SerialPort& port : rg::listSerialPorts(rg::PathContext::system())) {
            rg::PlistValue item = rg::PlistValue::dictionary();
            item.set(rg::keys::kName, rg::PlistValue::string(port.name));
            auto put = [&item](std::string_view key, const std::optional<std::string>& value) {
                if (value && !value->empty()) item.set(key, rg::PlistValue::string(*value));
            };
            // Identifiers, addresses and driver names as the kernel writes them ("_isLiteral").
            put("tty_driver", port.driver);
            put("tty_bus", port.bus);
            put("tty_device_id", port.deviceId);
            put("tty_location", port.location);
            if (port.uartType) put("tty_uart", rg::uartTypeName(*port.uartType).value_or("type " + std::to_string(*port.uartType)));
            put("tty_io_base", port.baseAddress);
            if (port.irq) item.set("tty_irq", rg::PlistValue::integer(*port.irq));
            items.append(item);
        }
        return dictionary;
    }
};

}  // namespace

RG_REPORTER_CLASS(SerialPortsReporter)

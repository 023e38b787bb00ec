#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The machine's serial ports as the serial-port library lists them.
namespace platform {

enum class SerialPortType { Usb, Native, Bluetooth, Unknown };

struct SerialPortInfo {
    std::string path;  // e.g. "/dev/ttyUSB0"
    SerialPortType type = SerialPortType::Unknown;
    // USB ports only.
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
};

// The ports in the library's order, or the library's error text.
using SerialPortList = std::variant<std::vector<SerialPortInfo>, std::string>;

// Lists the ports through the current enumerator (libserialport unless replaced).
SerialPortList list_serial_ports();

// Replaces the enumerator (tests list pseudo-terminals as USB ports); an empty function
// restores libserialport.
void set_serial_port_enumerator(std::function<SerialPortList()> enumerator);

}  // namespace platform

/*
 * Lists serial ports through libserialport, turning each library port into a SerialPortInfo, or
 * through a replacement enumerator set by the tests. The slot that holds the replacement is
 * allocated once and never destroyed. list_serial_ports copies the function while holding the
 * slot's mutex and runs it after letting go, so an enumerator may itself call
 * set_serial_port_enumerator.
 */
#include "platform/serial_ports.hpp"

#include <mutex>

#include <libserialport.h>

namespace platform {

namespace {
struct EnumeratorSlot {
    std::mutex mutex;
    std::function<SerialPortList()> fn;
};
EnumeratorSlot& slot() {
    static auto& s = *new EnumeratorSlot();
    return s;
}

// Turns a failed code into display text. SP_ERR_FAIL copies the library's last error message, or
// gives "unknown error" when there is none. Any code other than the three named gives "invalid
// arguments".
std::string library_error(sp_return code) {
    if (code == SP_ERR_FAIL) {
        char* msg = sp_last_error_message();
        std::string text = msg ? msg : "unknown error";
        sp_free_error_message(msg);
        return text;
    }
    if (code == SP_ERR_MEM) return "out of memory";
    if (code == SP_ERR_SUPP) return "listing serial ports is not supported on this system";
    return "invalid arguments";
}

std::optional<std::string> text_of(const char* s) {
    if (!s) return std::nullopt;
    return std::string(s);
}

SerialPortList libserialport_ports() {
    sp_port** list = nullptr;
    sp_return rc = sp_list_ports(&list);
    // A failed listing returns its error text in place of a vector.
    if (rc != SP_OK) return library_error(rc);
    std::vector<SerialPortInfo> out;
    // The list ends at a null entry, and a null list gives an empty vector.
    for (sp_port** p = list; p && *p; ++p) {
        SerialPortInfo info;
        if (const char* name = sp_get_port_name(*p)) info.path = name;
        switch (sp_get_port_transport(*p)) {
            case SP_TRANSPORT_USB:
                info.type = SerialPortType::Usb;
                break;
            case SP_TRANSPORT_NATIVE:
                info.type = SerialPortType::Native;
                break;
            case SP_TRANSPORT_BLUETOOTH:
                info.type = SerialPortType::Bluetooth;
                break;
            default:
                info.type = SerialPortType::Unknown;
                break;
        }
        // Only USB ports get ids and strings. The ids stay 0 when their lookup fails, and missing
        // strings stay nullopt.
        if (info.type == SerialPortType::Usb) {
            int vid = 0, pid = 0;
            if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
                info.vid = static_cast<std::uint16_t>(vid);
                info.pid = static_cast<std::uint16_t>(pid);
            }
            info.serial_number = text_of(sp_get_port_usb_serial(*p));
            info.manufacturer = text_of(sp_get_port_usb_manufacturer(*p));
            info.product = text_of(sp_get_port_usb_product(*p));
        }
        out.push_back(std::move(info));
    }
    // The list is freed only after every name and string has been copied into the infos.
    sp_free_port_list(list);
    return out;
}
}  // namespace

SerialPortList list_serial_ports() {
    std::function<SerialPortList()> fn;
    {
        std::lock_guard lock(slot().mutex);
        fn = slot().fn;
    }
    return fn ? fn() : libserialport_ports();
}

void set_serial_port_enumerator(std::function<SerialPortList()> enumerator) {
    std::lock_guard lock(slot().mutex);
    slot().fn = std::move(enumerator);
}

}  // namespace platform

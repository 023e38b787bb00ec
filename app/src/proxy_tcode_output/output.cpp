#include "proxy_tcode_output/output.hpp"

#include "logger.hpp"
#include "proxy_tcode_output/probe.hpp"
#include "proxy_tcode_output/records.hpp"
#include "proxy_tcode_output/tcode_text.hpp"

namespace proxy_tcode_output {

std::optional<Connected> connect_lookup(const std::string& path) {
    auto& open = OPEN_PORTS();
    std::lock_guard lock(open.mutex);
    auto it = open.value.find(path);
    if (it == open.value.end()) return std::nullopt;
    return Connected{path, it->second.info};
}

ConnectResult connect_blocking(const std::string& path) {
    if (auto c = connect_lookup(path)) return *c;
    return connect_gated(path);
}

ConnectResult connect_gated(const std::string& path) {
    const Timings t = timings();
    std::lock_guard gate(SERIAL_GATE());
    if (auto c = connect_lookup(path)) return *c;  // a connect that ran while we waited

    auto opened = platform::SerialPort::open(path, t.open_timeout);
    if (auto* err = std::get_if<platform::SerialError>(&opened)) return "open failed: " + err->text;
    auto& port = std::get<platform::SerialPort>(opened);

    // A board that restarts when it is opened keeps getting the identify until it answers.
    (void)port.set_timeout(t.cycle_timeout);
    auto cycles = identify_cycles(port, t.cycle_window);
    (void)port.set_timeout(t.open_timeout);

    if (!is_tcode_reply(cycles.reply)) {
        // `opened` closes the port on the way out; OPEN_PORTS is unchanged.
        auto trimmed = trimmed_reply(cycles.reply);
        if (trimmed.empty()) return std::string("opened the port but the board sent nothing back to the T-Code identify");
        return "opened the port but the reply was not T-Code: " + quoted_prefix(trimmed, 80);
    }

    auto info = info_line(cycles.reply, 1);
    // Park the board: L0 to the middle over 400 ms, vibration off. Failures are ignored.
    (void)port.write_all("L0500I400\n");
    (void)port.flush();
    (void)port.write_all("V000\n");
    (void)port.flush();
    {
        auto& open = OPEN_PORTS();
        std::lock_guard lock(open.mutex);
        open.value.insert_or_assign(path, OpenPort{path, info, std::move(port), 0});
    }
    clear_probe_cache();
    return Connected{path, info};
}

WriteResult write_blocking(const std::string& device_id, const std::string& command) {
    auto& open = OPEN_PORTS();
    std::lock_guard lock(open.mutex);  // held across the write and its flush
    auto it = open.value.find(device_id);
    if (it == open.value.end()) return {false, "no such deviceId", false};
    auto& rec = it->second;
    auto err = rec.handle.write_all(command);
    if (!err) err = rec.handle.flush();  // the flush follows only a good write
    if (!err) {
        rec.write_failures = 0;
        return {true, {}, false};
    }
    rec.write_failures += 1;
    return {false, "write failed: " + err->text, rec.write_failures >= 3};
}

void drop_port_blocking(const std::string& device_id) {
    auto& open = OPEN_PORTS();
    std::lock_guard lock(open.mutex);
    open.value.erase(device_id);
}

void disconnect_blocking(const std::string& device_id) {
    std::lock_guard gate(SERIAL_GATE());
    std::string closed;
    {
        auto& open = OPEN_PORTS();
        std::lock_guard lock(open.mutex);
        auto it = open.value.find(device_id);
        if (it == open.value.end()) return;
        (void)it->second.handle.write_all("L0500\nV000\n");
        (void)it->second.handle.flush();
        closed = it->second.port;
        open.value.erase(it);
    }
    logger::write_line("[tcode-out] disconnected " + closed);
}

std::string with_line_feed(std::string command) {
    if (command.empty() || command.back() != '\n') command.push_back('\n');
    return command;
}

}  // namespace proxy_tcode_output

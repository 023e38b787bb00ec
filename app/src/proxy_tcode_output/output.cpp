#include "proxy_tcode_output/output.hpp"

#include <algorithm>
#include <cstdint>

#include "log/logger.hpp"
#include "proxy_tcode_output/probe.hpp"
#include "proxy_tcode_output/records.hpp"
#include "proxy_tcode_output/tcode_text.hpp"

namespace proxy_tcode_output {

namespace {
// Removes the record from OPEN_PORTS unless a newer one has taken its path.
void remove_record(const std::shared_ptr<OpenPort>& rec) {
    auto& open = OPEN_PORTS();
    std::lock_guard lock(open.mutex);
    auto it = open.value.find(rec->port);
    if (it != open.value.end() && it->second == rec) open.value.erase(it);
}

// Closes the port once no write is under way on it. Harmless when it is closed already.
void close_line(OpenPort& rec) {
    std::lock_guard line(rec.line);
    rec.handle.reset();
}
}  // namespace

std::shared_ptr<OpenPort> find_open_port(const std::string& device_id) {
    auto& open = OPEN_PORTS();
    std::lock_guard lock(open.mutex);
    auto it = open.value.find(device_id);
    return it == open.value.end() ? nullptr : it->second;
}

std::optional<Connected> connect_lookup(const std::string& path) {
    auto rec = find_open_port(path);
    if (!rec || rec->closing) return std::nullopt;
    return Connected{path, rec->info};
}

ConnectResult connect_blocking(const std::string& path) {
    if (auto c = connect_lookup(path)) return *c;
    return connect_gated(path);
}

ConnectResult connect_gated(const std::string& path) {
    const Timings t = timings();
    std::lock_guard gate(SERIAL_GATE());
    if (auto rec = find_open_port(path)) {
        if (!rec->closing) return Connected{path, rec->info};  // a connect that ran while we waited
        // A drop is closing it: finish the close here, so that the open below gets the port.
        close_line(*rec);
    }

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
        if (trimmed.empty())
            return std::string("opened the port but the board sent nothing back to the T-Code identify");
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
        open.value.insert_or_assign(path, std::make_shared<OpenPort>(path, info, std::move(port)));
    }
    clear_probe_cache();
    return Connected{path, info};
}

// Failure policy of a write's duration. The port's time-out (200 ms) bounds each wait, so a
// board that stops taking bytes fails within it. A board that keeps taking bytes, but too
// slowly, is bounded by the whole request's time: the time-out plus twice the command's time
// on the wire at 115200 baud (ten bits a byte), so that a normal T-Code line of a few dozen
// bytes gets about the 200 ms of a stalled board and a long command that a healthy board
// drains at line speed still goes through, up to a ceiling of 2 s, which a healthy board
// meets for commands up to about 20 kB. The time counts from the request's arrival, queueing
// behind other writes to the same board included. Past it the write fails like any other
// ("write failed: Operation timed out"): it counts towards the drop, and what was written
// stays written.
std::chrono::milliseconds write_bound(std::size_t bytes) {
    const Timings t = timings();
    auto wire = std::chrono::microseconds(static_cast<std::int64_t>(bytes) * 10 * 1000000 / 115200);
    auto bound = t.open_timeout + std::chrono::ceil<std::chrono::milliseconds>(2 * wire);
    return std::min(bound, t.write_ceiling);
}

WriteResult write_to_port(OpenPort& rec, const std::string& command, std::chrono::steady_clock::time_point deadline) {
    std::lock_guard line(rec.line);  // held across the write and its flush
    // Disconnected or dropped since the look-up: as if it had not been found.
    if (rec.closing || !rec.handle) return {false, "no such deviceId", false};
    auto err = rec.handle->write_all(command, deadline);
    if (!err) err = rec.handle->flush(deadline);  // the flush follows only a good write
    if (!err) {
        rec.write_failures = 0;
        return {true, {}, false};
    }
    rec.write_failures += 1;
    return {false, "write failed: " + err->text, rec.write_failures >= 3};
}

void drop_port_blocking(const std::shared_ptr<OpenPort>& rec) {
    close_line(*rec);
    remove_record(rec);
}

void disconnect_blocking(const std::string& device_id) {
    std::lock_guard gate(SERIAL_GATE());
    auto rec = find_open_port(device_id);
    if (!rec) return;
    // A drop that got here first closes the port without parking lines; we only see it done.
    bool ours = !rec->closing.exchange(true);
    {
        std::lock_guard line(rec->line);  // waits for a write under way, at most its bound
        if (ours && rec->handle) {
            // What a timed-out write left queued would hold the parking lines back until it
            // had drained, and the close would then discard them with it: drop it first, so
            // that the board is parked in any case.
            rec->handle->discard_output();
            const std::string parking = "L0500\nV000\n";
            auto deadline = std::chrono::steady_clock::now() + write_bound(parking.size());
            (void)rec->handle->write_all(parking, deadline);
            (void)rec->handle->flush(deadline);
        }
        rec->handle.reset();
    }
    remove_record(rec);
    if (ours) logger::write_line("[tcode-out] disconnected " + rec->port);
}

std::string with_line_feed(std::string command) {
    if (command.empty() || command.back() != '\n') command.push_back('\n');
    return command;
}

}  // namespace proxy_tcode_output

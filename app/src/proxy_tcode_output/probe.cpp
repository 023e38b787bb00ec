/*
 * Builds the listing of USB serial ports, each marked as a T-Code board or with why it is not one.
 * enumerate_blocking holds SERIAL_GATE throughout. It reports a port already in OPEN_PORTS from
 * its stored record without touching the port. It opens each other USB port for a fast probe: one
 * identify write, then reads for fast_window. Ports that fail to open, stay silent, or are CP2102
 * chips with no T-Code answer become flagged entries. Only when no entry is a usable board does
 * the deep pass cycle the identify through identify_cycles, the same loop connect_gated in
 * output.cpp uses, until one port answers or the budget is spent.
 */
#include "proxy_tcode_output/probe.hpp"

#include <algorithm>
#include <variant>

#include "log/logger.hpp"
#include "platform/serial_ports.hpp"
#include "proxy_tcode_output/tcode_text.hpp"

namespace proxy_tcode_output {

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::size_t READ_CHUNK = 512;

bool is_cp2102(const platform::SerialPortInfo& p) { return p.vid == 0x10C4 && p.pid == 0xEA60; }

std::string display_name(const platform::SerialPortInfo& p) {
    // Falls back to the path when the product string is absent or empty.
    return p.product && !p.product->empty() ? *p.product : p.path;
}

TCodeDevice answered(const std::string& port, const std::string& info) {
    TCodeDevice d;
    d.port = port;
    // An empty info line gets a generic name; its axes then come out as parse_axes's default of L0
    // and V0.
    d.name = info.empty() ? "T-Code device" : info;
    d.info = info;
    d.axes = parse_axes(info);
    return d;
}

// The first pass's look at one port: written once, read for fast_window.
std::string fast_probe(platform::SerialPort& port, std::chrono::milliseconds window) {
    std::string reply;
    // write_all yields an error on failure, so a truthy result here means the identify never went
    // out.
    if (port.write_all(IDENTIFY)) return reply;  // counts as no answer
    (void)port.flush();                          // a failed flush is ignored
    char buf[READ_CHUNK];
    auto start = Clock::now();
    // Ends at the window, on any read error (a time-out included), on a zero-byte read, or past
    // REPLY_LIMIT. A reply of at most 4096 bytes plus one 512-byte chunk tops out at 4608.
    while (Clock::now() - start < window) {
        auto r = port.read(buf, sizeof buf);
        if (std::holds_alternative<platform::SerialError>(r)) break;  // a time-out included
        auto n = std::get<std::size_t>(r);
        if (n == 0) break;
        reply.append(buf, n);
        if (reply.size() > REPLY_LIMIT) break;
    }
    return reply;
}

// The open port's entry, or nothing when the path is not open here.
std::optional<TCodeDevice> open_port_entry(const std::string& path) {
    auto& open = OPEN_PORTS();
    std::lock_guard lock(open.mutex);
    auto it = open.value.find(path);
    if (it == open.value.end()) return std::nullopt;
    TCodeDevice d;
    d.port = path;
    // Unlike answered(), an empty info is kept as the name.
    d.name = it->second->info;
    d.info = it->second->info;
    d.axes = parse_axes(it->second->info);
    return d;
}

bool is_open_here(const std::string& path) {
    auto& open = OPEN_PORTS();
    std::lock_guard lock(open.mutex);
    return open.value.count(path) != 0;
}

// The deep pass, for boards that restart when they are opened and miss the fast probe.
void deep_pass(std::vector<TCodeDevice>& list, const Timings& t) {
    std::vector<std::string> candidates;
    // The candidates come from a fresh listing; a listing error leaves none, and the pass returns
    // at once.
    auto again = platform::list_serial_ports();
    if (auto* ports = std::get_if<std::vector<platform::SerialPortInfo>>(&again)) {
        for (const auto& p : *ports)
            if (p.type == platform::SerialPortType::Usb && !is_open_here(p.path)) candidates.push_back(p.path);
    }
    if (candidates.empty()) return;
    logger::write_line("[tcode-out] fast probe found nothing, deep-probing " + std::to_string(candidates.size()) +
                       " port(s) for a board that resets on open");
    auto budget_start = Clock::now();
    for (const auto& path : candidates) {
        // The budget is checked only before each port. With the defaults, a port started at 5999
        // ms may still run its whole 2500 ms cycle window.
        if (Clock::now() - budget_start >= t.deep_budget) {
            logger::write_line("[tcode-out] deep-probe pass budget spent, stopping early");
            return;
        }
        auto opened = platform::SerialPort::open(path, t.cycle_timeout);
        if (!std::holds_alternative<platform::SerialPort>(opened)) continue;  // skipped silently
        auto& port = std::get<platform::SerialPort>(opened);
        auto result = identify_cycles(port, t.cycle_window);
        if (result.given_up || !is_tcode_reply(result.reply)) continue;  // closed as `opened` goes
        // A minimum length of 2 skips one-character lines, where the fast pass and connect accept
        // them.
        auto info = info_line(result.reply, 2);
        auto entry = answered(path, info);
        logger::write_line("[tcode-out] deep probe identified " + entry.name + " at " + path);
        // Assigning an error to the variant destroys the SerialPort and so closes it. `port` must
        // not be used after this, which is why the entry is built first.
        opened = platform::SerialError{};  // close before the list is touched
        // The fast pass's flagged entry for this path is replaced by the identified one. The pass
        // stops at the first board.
        std::erase_if(list, [&](const TCodeDevice& d) { return d.port == path; });
        list.push_back(std::move(entry));
        return;
    }
}
}  // namespace

CycleResult identify_cycles(platform::SerialPort& port, std::chrono::milliseconds window) {
    CycleResult out;
    char buf[READ_CHUNK];
    auto start = Clock::now();
    // The window is tested before each cycle, so the last cycle can run past it by its write and
    // read time-outs.
    while (Clock::now() - start < window) {
        if (port.write_all(IDENTIFY)) {
            out.given_up = true;
            break;
        }
        (void)port.flush();  // a failed flush is ignored
        auto r = port.read(buf, sizeof buf);
        if (auto* err = std::get_if<platform::SerialError>(&r)) {
            // A time-out only means no answer yet; the identify is sent again.
            if (!err->timed_out()) {
                out.given_up = true;
                break;
            }
        } else if (auto n = std::get<std::size_t>(r); n > 0) {
            out.reply.append(buf, n);
            if (out.reply.size() > REPLY_LIMIT) break;
        }
        // The test runs on the reply gathered so far, so a reply split over several reads still
        // matches.
        if (is_tcode_reply(out.reply)) break;
    }
    return out;
}

std::vector<TCodeDevice> enumerate_blocking() {
    const Timings t = timings();
    std::lock_guard gate(SERIAL_GATE());
    std::vector<TCodeDevice> list;

    auto listed = platform::list_serial_ports();
    // A listing failure gives an empty list with no deep pass.
    if (auto* err = std::get_if<std::string>(&listed)) {
        logger::write_line("[tcode-out] available_ports error: " + *err);
        return list;
    }
    for (const auto& p : std::get<std::vector<platform::SerialPortInfo>>(listed)) {
        if (p.type != platform::SerialPortType::Usb) continue;
        // Open ports are never reopened here; their entry comes from the stored record.
        if (auto entry = open_port_entry(p.path)) {
            list.push_back(std::move(*entry));
            continue;
        }
        auto opened = platform::SerialPort::open(p.path, t.open_timeout);
        if (auto* err = std::get_if<platform::SerialError>(&opened)) {
            logger::write_line("[tcode-out] " + p.path + " could not be opened: " + err->text);
            TCodeDevice d;
            d.port = p.path;
            d.name = display_name(p);
            d.info = err->text;
            d.blocked = true;
            list.push_back(std::move(d));
            continue;
        }
        std::string reply = fast_probe(std::get<platform::SerialPort>(opened), t.fast_window);
        // Closes this port before the next one is opened.
        opened = platform::SerialError{};  // closes the port

        if (is_tcode_reply(reply)) {
            auto entry = answered(p.path, info_line(reply, 1));
            logger::write_line("[tcode-out] detected " + entry.name + " at " + p.path);
            list.push_back(std::move(entry));
        } else if (is_cp2102(p)) {
            logger::write_line("[tcode-out] CP2102 at " + p.path +
                               " did not answer T-Code identify, flagging needs_firmware");
            TCodeDevice d;
            d.port = p.path;
            d.name = "NimbleStroker Dev Kit (firmware needed)";
            d.info = "CP2102 detected, no T-Code response";
            d.needs_firmware = true;
            list.push_back(std::move(d));
        } else {
            logger::write_line("[tcode-out] " + p.path + " opened but did not answer the T-Code identify");
            TCodeDevice d;
            d.port = p.path;
            d.name = display_name(p);
            d.info = "opened, no T-Code identify response";
            d.unidentified = true;
            list.push_back(std::move(d));
        }
    }

    // A board that answered, or a port open here, means there is nothing to look for.
    bool found = std::any_of(list.begin(), list.end(),
                             [](const TCodeDevice& d) { return !d.blocked && !d.unidentified && !d.needs_firmware; });
    // Entries for open ports carry no flags, so any open port also counts as found. An empty list
    // starts the deep pass on a fresh listing.
    if (!found) deep_pass(list, t);
    return list;
}

}  // namespace proxy_tcode_output

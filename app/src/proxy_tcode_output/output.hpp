#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "proxy_tcode_output/records.hpp"

// Connect, write and disconnect: the blocking halves of the "/tcode/" handlers.
namespace proxy_tcode_output {

struct Connected {
    std::string port;
    std::string info;
};
// The open board, or the error text for the page.
using ConnectResult = std::variant<Connected, std::string>;

// Opens and identifies a board and records it in OPEN_PORTS (or answers the stored record
// when the path is open already): connect_lookup, then connect_gated.
ConnectResult connect_blocking(const std::string& path);
// The stored record when the path is open already; no gate, the port is not touched.
std::optional<Connected> connect_lookup(const std::string& path);
// The rest of a connect, under SERIAL_GATE: the re-check, the open and the identify.
ConnectResult connect_gated(const std::string& path);

struct WriteResult {
    bool ok = false;
    std::string error;
    bool drop = false;  // the failure count reached 3: the caller drops the port
};

// The record of an open port (also one being closed), or none. OPEN_PORTS is held only for
// the look-up, so this may run on any thread.
std::shared_ptr<OpenPort> find_open_port(const std::string& device_id);

// How long one write request may take in all, from its arrival to the end of its flush.
std::chrono::milliseconds write_bound(std::size_t bytes);

// Writes one command (the line feed already applied) and flushes it, under the port's own
// lock, all by the deadline. Runs on the record's write strand.
WriteResult write_to_port(OpenPort& rec, const std::string& command, std::chrono::steady_clock::time_point deadline);

// Closes the record's port without writing anything more to it, once a write in progress on
// it has ended, and removes the record from OPEN_PORTS (a newer record under the same path
// stays). Its caller has set `closing`.
void drop_port_blocking(const std::shared_ptr<OpenPort>& rec);

// Sends the parking lines, closes the port and removes its record; nothing when it is not open.
void disconnect_blocking(const std::string& device_id);

// The command as written: a line feed appended unless it already ends with one.
std::string with_line_feed(std::string command);

}  // namespace proxy_tcode_output

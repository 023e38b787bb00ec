#pragma once
#include <optional>
#include <string>
#include <variant>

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
// Writes one command (the line feed already applied) to an open port under OPEN_PORTS.
WriteResult write_blocking(const std::string& device_id, const std::string& command);

// Removes the port's record, which closes it, without writing anything more to it.
void drop_port_blocking(const std::string& device_id);

// Sends the parking lines, closes the port and removes its record; nothing when it is not open.
void disconnect_blocking(const std::string& device_id);

// The command as written: a line feed appended unless it already ends with one.
std::string with_line_feed(std::string command);

}  // namespace proxy_tcode_output

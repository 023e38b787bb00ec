#pragma once
// A fake T-Code board on a pseudo-terminal: the helper opens its path like a USB serial port.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/serial_ports.hpp"

namespace fakes {

class PtyBoard {
public:
    enum class Mode {
        Board,        // answers every "D0\n" with `reply` at once
        Silent,       // never answers
        ResetOnOpen,  // restarts whenever the port is opened: deaf for `boot_delay`, then a Board
    };
    struct Options {
        Mode mode = Mode::Board;
        // The answer to "D0\n"; a non-T-Code text makes a device that answers something else.
        std::string reply = "TCode v0.3\n";
        std::chrono::milliseconds boot_delay{350};
        // A slowly draining board: it takes at most this many bytes off the line each `tick`
        // (at most 4096); 0 takes whatever has arrived at once.
        std::size_t drain_per_tick = 0;
        std::chrono::milliseconds tick{10};
    };

    PtyBoard();
    explicit PtyBoard(Options options);
    ~PtyBoard();
    PtyBoard(const PtyBoard&) = delete;
    PtyBoard& operator=(const PtyBoard&) = delete;

    // The pseudo-terminal's device path, e.g. "/dev/pts/7".
    const std::string& path() const;
    // Every byte the board has received so far.
    std::string received() const;
    // How many identify commands arrived (answered or not).
    std::size_t identify_count() const;
    // How many times the port was opened (ResetOnOpen boards only; they watch the line every
    // 2 ms, so a close and reopen within that time, or while the board's thread waits for a
    // core, counts as one open).
    std::size_t opens() const;
    // Stops the line's output as flow control would, so the helper's writes time out; false
    // lets them through again. Not for ResetOnOpen boards.
    void fail_writes(bool on);
    // Changes how many bytes the board takes off the line each tick (0: all at once).
    void set_drain_per_tick(std::size_t bytes);
    // How many bytes have arrived so far (cheaper than received() for big transfers).
    std::size_t received_size() const;
    // Waits until the received bytes contain text.
    bool wait_received(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A USB port record for the serial-port enumerator seam.
platform::SerialPortInfo usb_port(const std::string& path, std::uint16_t vid = 0x2341, std::uint16_t pid = 0x0043,
                                  std::optional<std::string> product = std::string("Fake Board"));

// Makes the serial-port enumerator list exactly these ports.
void list_ports_as(std::vector<platform::SerialPortInfo> ports);

}  // namespace fakes

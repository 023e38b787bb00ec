#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "platform/serial_port.hpp"
#include "proxy_tcode_output/records.hpp"

namespace proxy_tcode_output {

// Lists the USB serial ports and probes every one that is not open here. Runs on the
// blocking pool and holds SERIAL_GATE throughout; never fails (failures become entries,
// log lines or an empty list).
std::vector<TCodeDevice> enumerate_blocking();

// A reply grows to a little over this many bytes at most.
inline constexpr std::size_t REPLY_LIMIT = 4096;

struct CycleResult {
    std::string reply;
    bool given_up = false;  // the identify could not be written, or a read failed otherwise than by time-out
};

// Sends the identify command again and again, reading after each, until the reply passes
// the T-Code test, grows past REPLY_LIMIT, something fails, or `window` has passed (tested
// at the start of each cycle).
CycleResult identify_cycles(platform::SerialPort& port, std::chrono::milliseconds window);

}  // namespace proxy_tcode_output

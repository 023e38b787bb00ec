#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The Handy emulator's process-wide state.
namespace proxy_handy_emu {

struct HandyState {
    std::string mode;  // last mode set with PUT /api/v2/mode
    // The serve task and its listener belong to the server's net::Listener (server.cpp).
    std::uint16_t port = 0;        // port asked for at the last successful enable
    bool running = false;          // between a successful enable and the next disable
    bool hamp_running = false;     // motion flag
    std::uint8_t velocity = 0;     // 0..100, as the governor returned it
    std::uint8_t slide_min = 0;    // 0..100; not kept below slide_max
    std::uint8_t slide_max = 100;  // 0..100
};

// One HandyState behind its lock. The lock is held only for short updates: never while sending
// to the page, binding, or waiting for disable.
struct HandyRecord {
    std::mutex mutex;
    HandyState state;
};

// Created on first use and kept for the life of the process.
HandyRecord& STATE();

}  // namespace proxy_handy_emu

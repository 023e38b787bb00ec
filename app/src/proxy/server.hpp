#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxy/ports.hpp"

namespace proxy {

// Listening ports of the two servers that run for the whole life of the application.
// Tests set other ports (0 = any free port) before calling run.
struct Ports {
    std::uint16_t bridge = BRIDGE_PORT;
    std::uint16_t emulator = EMULATOR_PORT;
};
Ports& ports();

// Binds the browser bridge and the Lovense emulator, starts the pattern ticker and the
// dead-man watchdog, and serves both listeners. Returns the bind's error text when a bind
// fails; nullopt once serving ended, which happens only when a listener was closed.
boost::asio::awaitable<std::optional<std::string>> run();

// The server task: runs `run` on the shared run time (started if needed) and writes
// "[helper] proxy crashed: {}" to standard error when it fails. Never waits.
void spawn_server_task();

}  // namespace proxy

// Internal: for tests only, which start each case from a process that serves nothing.
namespace proxy::testing {
// Aborts the server task of spawn_server_task, and the pattern ticker and dead-man watchdog of
// every run, and waits until they have ended: the listeners are closed on return. Connections
// already accepted are served until their peers close them.
void stop_server_tasks();

// What the latest run has bound: the port of each listener (0 while it is not bound) and whether
// it serves them, all its start-up lines written. Forgotten when a run starts and by
// stop_server_tasks.
struct Bound {
    std::uint16_t bridge = 0;
    std::uint16_t emulator = 0;
    bool serving = false;
};
Bound bound();
}  // namespace proxy::testing

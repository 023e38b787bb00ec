#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "net/send_queue.hpp"

// The Buttplug registry: the record that the Buttplug server, its device registry and the browser
// link's close share. Which link is current (its outbox and the link counter) is not here but in
// the page module's record, page::LINK() (page/link_record.hpp), which has a lock of its own.
//
// Lock order: STATE() before page::LINK(), never the reverse. The two are held together only at
// the close of the current link (proxy_buttplug/link.cpp), so that the test "is this link still
// current" and the clearing of the devices are one step towards a link that connects meanwhile.
// Everything else holds one of them at a time; in particular this module never calls the sink
// (page::forward_to_browser) with STATE() held, although the order would allow it.
namespace proxy_buttplug {

// One toy that the page registered.
struct DeviceEntry {
    std::string backend_key;
    nlohmann::json descriptor;  // with "DeviceIndex" set when it is an object
};

struct BridgeState {
    // Connected Buttplug games: connection id -> the connection's send queue.
    std::unordered_map<std::uint64_t, std::shared_ptr<net::SendQueue>> clients;
    // Message version each game asked for (absent = 3).
    std::unordered_map<std::uint64_t, std::uint64_t> versions;
    // Toys registered by the page, by device index.
    std::unordered_map<std::uint32_t, DeviceEntry> devices;
    // (The accept task and its listener are not here: they belong to the server's net::Listener
    // in proxy_buttplug/server.cpp, which also makes its starts and stops take turns.)
    std::uint64_t next_conn_id = 0;
    // (The current browser link's outbox, browser_tx, and the link counter, generation, are the
    // page module's: page::LINK().)
    std::uint32_t next_device_index = 0;
    std::uint16_t port = 0;  // port of the running Buttplug listener, as requested
    bool running = false;
};

struct SharedBridgeState {
    // Held only for short updates and lookups, never across a suspension; not re-entrant.
    std::mutex mutex;
    BridgeState state;
};

// The process-wide bridge state, created on first use and never destroyed.
SharedBridgeState& STATE();

// Compact JSON text with keys in byte order; invalid UTF-8 is replaced rather than thrown.
std::string compact(const nlohmann::json& value);

// Reads one frame's text as a single JSON value with base::read_json_text. nullopt when the text is
// not JSON, has anything after the value, or nests deeper than base::JSON_NESTING_LIMIT:
// serialising and copying such values recurses, and a peer must not be able to exhaust the stack
// with a frame of brackets.
std::optional<nlohmann::json> parse_frame(std::string_view text);

}  // namespace proxy_buttplug

#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The devices the page offers to Buttplug games, and their descriptors per message version.
namespace proxy_buttplug {

// The newest Buttplug message version the server speaks: the most a game's handshake gets, and
// the form in which the page's device descriptors are held.
inline constexpr std::uint64_t CURRENT_VERSION = 3;

// Gives the device the next index and announces it to every game in its own version.
void register_device(std::string backend_key, nlohmann::json descriptor);
// Removes every device with the key and announces the removals in one frame.
void unregister_device_by_key(const std::string& backend_key);
// One frame holding all the messages to every registered game.
void broadcast_to_games(const std::vector<nlohmann::json>& messages);
// The descriptor (in version-3 form) rewritten for an older message version; a copy.
nlohmann::json downgrade_descriptor(const nlohmann::json& descriptor, std::uint64_t version);

}  // namespace proxy_buttplug

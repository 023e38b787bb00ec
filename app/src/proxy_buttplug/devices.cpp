/*
 * Keeps the Buttplug device registry in the shared STATE and tells the game clients about changes
 * to it. The page's descriptors are stored in version-3 form. Registering gives a descriptor the
 * next index, stores it, and then, under the lock, pushes one DeviceAdded frame to each client,
 * rewritten for that client's negotiated version. Unregistering collects the matching indices,
 * erases them, and broadcasts every DeviceRemoved in a single frame. downgrade_descriptor reads
 * the ScalarCmd, LinearCmd and RotateCmd entries and rebuilds "DeviceMessages" for versions 0, 1
 * and 2.
 */
#include "proxy_buttplug/devices.hpp"

#include <mutex>
#include <optional>

#include "proxy_buttplug/state.hpp"

namespace proxy_buttplug {

using nlohmann::json;

namespace {

// Returns 100 when the entry is not an object or has no non-negative integer "StepCount". For
// example, {"StepCount":20} gives 20, while {"StepCount":-1} or {"StepCount":"20"} gives 100.
std::uint64_t step_count(const json& entry) {
    if (entry.is_object()) {
        auto it = entry.find("StepCount");
        if (it != entry.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
    }
    return 100;
}

// Step counts of a non-empty array of entries; nullopt when absent, no array or empty.
std::optional<std::vector<std::uint64_t>> step_counts(const json& messages, const char* name) {
    auto it = messages.find(name);
    if (it == messages.end() || !it->is_array() || it->empty()) return std::nullopt;
    std::vector<std::uint64_t> out;
    for (const auto& e : *it) out.push_back(step_count(e));
    return out;
}

// Vibrators of "ScalarCmd": the "Vibrate" entries (an entry without a text type counts as one),
// or failing those the "Oscillate" entries.
std::vector<std::uint64_t> vibrators(const json& messages) {
    std::vector<std::uint64_t> out;
    auto it = messages.find("ScalarCmd");
    if (it == messages.end() || !it->is_array()) return out;
    auto type_of = [](const json& e) -> std::string {
        if (e.is_object()) {
            auto t = e.find("ActuatorType");
            if (t != e.end() && t->is_string()) return t->get<std::string>();
        }
        return "Vibrate";
    };
    for (const auto& e : *it)
        if (type_of(e) == "Vibrate") out.push_back(step_count(e));
    // Oscillate entries count only when no entry counted as Vibrate. An entry without a text type
    // counts as Vibrate, so this fallback is reached only when every entry names some other type.
    // For example, [{"ActuatorType":"Oscillate","StepCount":10}] gives [10].
    if (!out.empty()) return out;
    for (const auto& e : *it) {
        if (!e.is_object()) continue;
        auto t = e.find("ActuatorType");
        if (t != e.end() && t->is_string() && t->get<std::string>() == "Oscillate") out.push_back(step_count(e));
    }
    return out;
}

// A connection that has not yet sent RequestServerInfo is treated as CURRENT_VERSION. The caller
// holds the shared mutex.
std::uint64_t version_of(const BridgeState& st, std::uint64_t connection) {
    auto it = st.versions.find(connection);
    return it == st.versions.end() ? CURRENT_VERSION : it->second;
}

}  // namespace

json downgrade_descriptor(const json& d, std::uint64_t v) {
    if (v >= CURRENT_VERSION) return d;
    json out = d;
    // A non-object, or a descriptor without a "DeviceMessages" object, comes back as an unchanged
    // copy: the name and timing-gap fields are removed only past these checks.
    if (!d.is_object()) return out;
    auto mit = d.find("DeviceMessages");
    if (mit == d.end() || !mit->is_object()) return out;
    out.erase("DeviceDisplayName");
    out.erase("DeviceMessageTimingGap");
    const json& m = *mit;

    const auto vib = vibrators(m);
    const auto lin = step_counts(m, "LinearCmd");
    const auto rot = step_counts(m, "RotateCmd");

    json messages;
    // Version 0 lists only message names. For example, two vibrators plus LinearCmd give
    // ["SingleMotorVibrateCmd","FleshlightLaunchFW12Cmd","StopDeviceCmd"]; RotateCmd has no
    // version-0 form and is left out.
    if (v == 0) {
        messages = json::array();
        if (!vib.empty()) messages.push_back("SingleMotorVibrateCmd");
        if (lin) messages.push_back("FleshlightLaunchFW12Cmd");
        messages.push_back("StopDeviceCmd");
    } else if (v == 1) {
        messages = json::object();
        if (!vib.empty()) {
            messages["VibrateCmd"] = {{"FeatureCount", vib.size()}};
            messages["SingleMotorVibrateCmd"] = json::object();
        }
        if (lin) messages["LinearCmd"] = {{"FeatureCount", lin->size()}};
        if (rot) messages["RotateCmd"] = {{"FeatureCount", rot->size()}};
        if (lin) messages["FleshlightLaunchFW12Cmd"] = json::object();
        messages["StopDeviceCmd"] = json::object();
    } else {
        messages = json::object();
        if (!vib.empty()) messages["VibrateCmd"] = {{"FeatureCount", vib.size()}, {"StepCount", vib}};
        if (lin) messages["LinearCmd"] = {{"FeatureCount", lin->size()}, {"StepCount", *lin}};
        if (rot) messages["RotateCmd"] = {{"FeatureCount", rot->size()}, {"StepCount", *rot}};
        messages["StopDeviceCmd"] = json::object();
    }
    out["DeviceMessages"] = std::move(messages);
    return out;
}

void register_device(std::string backend_key, json descriptor) {
    auto& shared = STATE();
    {
        std::lock_guard lock(shared.mutex);
        auto& st = shared.state;
        // The post-increment hands out 0, 1, 2 and so on in registration order; the index is never
        // taken from the page.
        const std::uint32_t index = st.next_device_index++;
        // A "DeviceIndex" sent by the page is overwritten; a descriptor that is no object is kept as is.
        if (descriptor.is_object()) descriptor["DeviceIndex"] = index;
        st.devices.insert_or_assign(index, DeviceEntry{std::move(backend_key), descriptor});
    }
    // Each game is told in its own version, in one frame. Pushing onto a send queue never waits,
    // so it is done under the lock.
    std::lock_guard lock(shared.mutex);
    auto& st = shared.state;
    for (const auto& [connection, tx] : st.clients) {
        // Each client gets its own downgraded copy. "Id" 0 marks the message as server-initiated
        // rather than a reply.
        json e = downgrade_descriptor(descriptor, version_of(st, connection));
        if (e.is_object()) e["Id"] = 0;
        json frame = json::array();
        frame.push_back(json{{"DeviceAdded", std::move(e)}});
        tx->push_ordered(compact(frame));
    }
}

void unregister_device_by_key(const std::string& backend_key) {
    auto& shared = STATE();
    std::vector<std::uint32_t> indices;
    {
        std::lock_guard lock(shared.mutex);
        // Only collects the indices here; erasing and building the messages happen under a second
        // hold of the lock.
        for (const auto& [index, entry] : shared.state.devices)
            if (entry.backend_key == backend_key) indices.push_back(index);
    }
    std::vector<json> removed;
    {
        std::lock_guard lock(shared.mutex);
        for (auto index : indices) {
            shared.state.devices.erase(index);
            removed.push_back(json{{"DeviceRemoved", {{"DeviceIndex", index}, {"Id", 0}}}});
        }
    }
    // When no device matched the key, no frame is sent.
    if (!removed.empty()) broadcast_to_games(removed);
}

void broadcast_to_games(const std::vector<json>& messages) {
    // The frame is serialized once, and the same text is queued to every client.
    const std::string text = compact(json(messages));
    auto& shared = STATE();
    std::lock_guard lock(shared.mutex);
    for (const auto& [connection, tx] : shared.state.clients) tx->push_ordered(text);
}

}  // namespace proxy_buttplug

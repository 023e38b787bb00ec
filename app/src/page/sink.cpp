#include "page/sink.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/json_text.hpp"
#include "net/send_queue.hpp"
#include "page/link_record.hpp"

namespace page {

using nlohmann::json;

namespace {

// A T-Code axis value waits as the newest value of its axis; every other message is ordered.
constexpr std::string_view TCODE_LATEST = "tcode-cmd/";

std::optional<std::string> latest_key(const json& message) {
    if (!message.is_object()) return std::nullopt;
    auto type = message.find("type");
    if (type == message.end() || !type->is_string() || type->get_ref<const std::string&>() != "tcode-cmd")
        return std::nullopt;
    auto axis = message.find("axis");
    if (axis == message.end() || !axis->is_string() || axis->get_ref<const std::string&>() == "STOP")
        return std::nullopt;
    return std::string(TCODE_LATEST) + axis->get_ref<const std::string&>();
}

bool is_tcode_stop(const json& message) {
    if (!message.is_object()) return false;
    auto type = message.find("type");
    auto axis = message.find("axis");
    return type != message.end() && *type == "tcode-cmd" && axis != message.end() && *axis == "STOP";
}

// The replacement sink of the tests. The flag keeps the normal path to one atomic load.
struct Replacement {
    std::atomic<bool> installed{false};
    std::mutex mutex;
    std::shared_ptr<const std::function<void(json)>> sink;
};

Replacement& replacement() {
    static Replacement& r = *new Replacement();  // lives until the process ends, never destroyed
    return r;
}

std::shared_ptr<const std::function<void(json)>> replaced_sink() {
    auto& r = replacement();
    if (!r.installed.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(r.mutex);
    return r.sink;
}

}  // namespace

// Delivery on the link, decided here for every message to the page:
//  - A T-Code axis value is a latest value: it is sent as soon as the writer is free and no
//    ordered message waits, and only the newest value of each axis ever waits, so a page that
//    does not keep up gets fewer values, never stale ones in bulk.
//  - Everything else (game commands, device lists, status replies, stops) is ordered: all of it
//    arrives, in the order the senders called the sink, and never waits behind positions.
//  - Between the two kinds: a position that waits when an ordered message is queued may reach
//    the page after that message (it is still its axis's newest value). The T-Code stop drops
//    the positions waiting when it is queued, so no position taken before a stop arrives after it.
void deliver(net::SendQueue& outbox, const json& message, net::Ring ring) {
    if (auto key = latest_key(message)) {
        outbox.push_latest(std::move(*key), net::compact_text_or_empty(message), ring);
    } else {
        outbox.push_ordered(net::compact_text_or_empty(message),
                            is_tcode_stop(message) ? TCODE_LATEST : std::string_view{}, ring);
    }
}

void forward_to_browser(json message, net::Ring ring) {
    if (auto sink = replaced_sink()) {
        (*sink)(std::move(message));
        return;
    }
    std::shared_ptr<net::SendQueue> woken;
    {
        // The link record's lock only: the Buttplug registry's is not taken (see the lock order
        // in page/link_record.hpp).
        auto& link = LINK();
        std::lock_guard lock(link.mutex);
        // No current link: dropped without being written as text. A gone writer drops the text.
        if (!link.state.browser_tx) return;
        deliver(*link.state.browser_tx, message, ring);
        if (ring == net::Ring::later) woken = link.state.browser_tx;
    }
    if (woken) woken->wake();
}

namespace testing {

void set_page_sink(std::function<void(json)> sink) {
    auto& r = replacement();
    std::lock_guard lock(r.mutex);
    r.sink = sink ? std::make_shared<const std::function<void(json)>>(std::move(sink)) : nullptr;
    r.installed.store(r.sink != nullptr, std::memory_order_release);
}

}  // namespace testing

}  // namespace page

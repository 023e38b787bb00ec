#include "page/lovense.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "governor/governor.hpp"
#include "log/logger.hpp"
#include "net/line_budget.hpp"
#include "net/runtime.hpp"

namespace page {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// Writes the line that counts the commands the pending queue dropped since the last one. Under
// the queue's lock.
void tell_dropped(PendingLovense& q) {
    if (q.dropped == 0) return;
    logger::write_line("[lovense] /lovense-poll queue full, dropped the oldest " + std::to_string(q.dropped) +
                       " command(s)");
    q.dropped = 0;
}

// A second after the first drop of a burst, its line; a poll before then writes it itself.
void tell_dropped_later() {
    auto timer = std::make_shared<asio::steady_timer>(net::new_strand(), std::chrono::seconds(1));
    timer->async_wait([timer](const boost::system::error_code&) {
        auto& q = PENDING_LOVENSE();
        std::lock_guard lock(q.mutex);
        tell_dropped(q);
    });
}

// Appends to the pending queue, dropping the oldest beyond 11 (counted, see PendingLovense). The
// queue's lock is held while its line, line_head followed by the intensity and the depth, is
// written, through the budget of the connection that asked when given.
void queue_for_poll(json command, std::int64_t v, std::string_view line_head, net::LineBudget* lines = nullptr) {
    auto& q = PENDING_LOVENSE();
    bool first_drop = false;
    {
        std::lock_guard lock(q.mutex);
        while (q.commands.size() >= 11) {
            q.commands.pop_front();
            first_drop = q.dropped++ == 0;
        }
        q.commands.push_back(std::move(command));
        net::write_line(lines, std::string(line_head) + "intensity=" + std::to_string(v) +
                                   ", queue depth=" + std::to_string(q.commands.size()));
    }
    if (first_drop) tell_dropped_later();
}

json command_json(std::int64_t v) { return json{{"action", "vibrate"}, {"intensity", v}, {"lovense", true}}; }

}  // namespace

ActiveWs& ACTIVE_WS() {
    static ActiveWs& a = *new ActiveWs();  // lives until the process ends, never destroyed
    return a;
}

PendingLovense& PENDING_LOVENSE() {
    static PendingLovense& q = *new PendingLovense();  // lives until the process ends, never destroyed
    return q;
}

bool forward(std::int64_t level, net::Watch watch, net::LineBudget* lines) {
    const std::int64_t v = governor::note(level);
    // The command's compact JSON text, keys in order: {"action":"vibrate","intensity":v,"lovense":true}.
    std::string text = R"({"action":"vibrate","intensity":)" + std::to_string(v) + R"(,"lovense":true})";

    // Live first: the session's queue refuses the command once the session stopped delivering to
    // its page, and never for a page that is behind (the newest level waits for it). Queued under
    // the registry's lock (see PageSide::stop_delivering in proxy/quest.cpp), the session's writer woken after it:
    // it may send the command right here.
    PageSender session;
    net::SendQueue::Coalesced put;
    {
        auto& active = ACTIVE_WS();
        std::lock_guard lock(active.mutex);
        if (active.sender) {
            put = (*active.sender)->push_coalesced(PageSender::LEVEL_KEY, std::move(text), std::move(watch));
            if (put.result == net::SendQueue::Push::queued) session = *active.sender;
        }
    }
    if (session) {
        const bool nothing_waits = session->wake();
        net::write_line(lines, "[lovense] forwarded to active WS, intensity=" + std::to_string(v));
        if (put.replaced) put.replaced(net::Fate::replaced);
        return nothing_waits || !session->writer_on_this_loop();
    }
    // No live session, or one that can no longer deliver to the page (its queue is closed from
    // that moment): queue for "/lovense-poll". A gone session's sender stays registered and is
    // tried again next time.
    queue_for_poll(command_json(v), v, "[lovense] no WS, queued for /lovense-poll, ", lines);
    if (watch) watch(net::Fate::left);
    return true;
}

void requeue_undelivered(std::vector<net::SendQueue::Entry> entries) {
    for (auto& e : entries) {
        json command = json::parse(e.text, nullptr, false);
        if (!command.is_object()) continue;  // only forward's own commands travel this way
        const auto intensity = command.value("intensity", json());
        const std::int64_t v = intensity.is_number_integer() ? intensity.get<std::int64_t>() : 0;
        queue_for_poll(std::move(command), v, "[lovense] page gone before it was sent, queued for /lovense-poll, ");
        if (e.watch) e.watch(net::Fate::left);
    }
}

json take_pending() {
    auto& q = PENDING_LOVENSE();
    json commands = json::array();
    std::lock_guard lock(q.mutex);
    for (auto& c : q.commands) commands.push_back(std::move(c));
    q.commands.clear();
    tell_dropped(q);
    if (!commands.empty())
        logger::write_line("[lovense] /lovense-poll drained " + std::to_string(commands.size()) + " command(s)");
    return commands;
}

}  // namespace page

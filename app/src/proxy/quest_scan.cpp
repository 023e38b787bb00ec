#include <array>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "net/await.hpp"
#include "net/channel.hpp"
#include "net/server.hpp"
#include "net/task.hpp"
#include "platform/local_address.hpp"
#include "proxy/quest.hpp"

// GET "/scan": looks for a headset on the local /24 network.
namespace proxy {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using net::tuple_awaitable;
constexpr auto kProbeTimeout = std::chrono::milliseconds(300);

// One probe of the scan: the host's address when it accepts within the time-out.
asio::awaitable<void> probe(asio::ip::address_v4 host, std::uint16_t port, std::size_t index,
                            net::Sender<std::pair<std::size_t, std::string>> results) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    asio::steady_timer timer(ex, kProbeTimeout);  // measured from the probe's start
    auto outcome = co_await (socket.async_connect(tcp::endpoint(host, port), tuple_awaitable) ||
                             timer.async_wait(tuple_awaitable));
    std::string found;
    if (outcome.index() == 0 && !std::get<0>(std::get<0>(outcome))) found = host.to_string();
    boost::system::error_code ignored;
    socket.close(ignored);
    results.send({index, std::move(found)});
}

}  // namespace

asio::awaitable<net::Response> scan_quest(net::Request&) {
    auto local = platform::primary_local_ipv4();
    if (!local) co_return net::json_text(200, R"({"ip":null})");
    const auto bytes = local->to_bytes();
    const std::uint16_t port = quest_port();

    // Every probe starts before any is awaited; each gives up after 300 ms.
    auto [tx, rx] = net::make_channel<std::pair<std::size_t, std::string>>(co_await asio::this_coro::executor);
    std::vector<asio::ip::address_v4> hosts;
    for (unsigned j = 1; j <= 254; ++j) {
        if (j == bytes[3]) continue;  // the machine itself
        auto b = bytes;
        b[3] = static_cast<unsigned char>(j);
        hosts.emplace_back(b);
    }
    for (std::size_t i = 0; i < hosts.size(); ++i)
        net::spawn(probe(hosts[i], port, i, tx), net::log_failure("[ws] scan probe failed: "));
    tx = {};  // the channel closes once every probe has ended

    // The lowest host number that accepted wins, not the fastest: results are taken in order.
    enum class Slot { pending, none, found };
    std::vector<Slot> slots(hosts.size(), Slot::pending);
    std::size_t next = 0;
    std::optional<std::string> winner;
    while (!winner && next < hosts.size()) {
        auto r = co_await rx.recv();
        if (!r) break;  // every probe ended: the undecided ones count as none
        slots[r->first] = r->second.empty() ? Slot::none : Slot::found;
        while (next < hosts.size() && slots[next] != Slot::pending) {
            if (slots[next] == Slot::found) {
                winner = hosts[next].to_string();
                break;
            }
            ++next;
        }
    }
    nlohmann::json answer = {{"ip", winner ? nlohmann::json(*winner) : nlohmann::json(nullptr)}};
    co_return net::json_text(200, answer.dump());
}

}  // namespace proxy

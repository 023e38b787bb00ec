#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "net/http.hpp"
#include "net/line_budget.hpp"

// The "/api/v2/" routes of the Handy emulator.
namespace proxy_handy_emu {

// 200 with the value as compact JSON and "cache-control: no-store".
net::Response ok_json(const nlohmann::json& value);

// The page's messages.
nlohmann::json velocity_message(std::uint8_t velocity, std::uint8_t slide_min, std::uint8_t slide_max);
nlohmann::json stop_message();

// Stops a running motion and tells the page; nothing when none runs (the HAMP stop route and
// the server's force_stop).
asio::awaitable<void> stop_motion();

asio::awaitable<net::Response> handle_connected();
asio::awaitable<net::Response> handle_info();
asio::awaitable<net::Response> handle_get_mode();
// These three write their lines through the connection's budget (none: straight to the log).
asio::awaitable<net::Response> handle_put_mode(std::string body, net::LineBudget* lines = nullptr);
asio::awaitable<net::Response> handle_hamp_start(net::LineBudget* lines = nullptr);
asio::awaitable<net::Response> handle_hamp_stop(net::LineBudget* lines = nullptr);
asio::awaitable<net::Response> handle_get_velocity();
asio::awaitable<net::Response> handle_put_velocity(std::string body);
asio::awaitable<net::Response> handle_get_slide_min();
asio::awaitable<net::Response> handle_put_slide_min(std::string body);
asio::awaitable<net::Response> handle_get_slide_max();
asio::awaitable<net::Response> handle_put_slide_max(std::string body);
asio::awaitable<net::Response> handle_hstp_sync(std::string body);
asio::awaitable<net::Response> handle_fallback();

// The route table with the fallback, inside the CORS layer (any origin; GET, PUT, POST, OPTIONS).
net::Handler router();

}  // namespace proxy_handy_emu

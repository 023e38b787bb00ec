#include "fakes/proxy_fixture.hpp"

#include <stdexcept>

#include "config.hpp"
#include "logger.hpp"
#include "proxy/server.hpp"

namespace fakes {

std::optional<std::uint16_t> port_from_log(const std::string& prefix) {
    std::optional<std::uint16_t> port;
    for (const auto& line : logger::recent(500)) {
        auto at = line.find(prefix);
        if (at == std::string::npos) continue;
        auto colon = line.rfind(':');
        if (colon == std::string::npos || colon < at) continue;
        port = static_cast<std::uint16_t>(std::stoul(line.substr(colon + 1)));
    }
    return port;
}

RunningProxy start_proxy(const sorv_test::TempDir* config_dir) {
    if (config_dir) config::init(config_dir->path());
    proxy::ports() = {0, 0};
    proxy::spawn_server_task();
    RunningProxy p;
    bool up = eventually([&] {
        auto b = port_from_log("[helper] http bridge listening on ");
        auto e = port_from_log("[helper] lovense emulator listening on ");
        if (!b || !e) return false;
        p.bridge = *b;
        p.emulator = *e;
        // The LAN line comes last, right before the ticker and the watchdog start.
        return log_contains("[helper] LAN mode O");
    });
    if (!up) throw std::runtime_error("proxy did not start");
    p.token = config::token();
    return p;
}

}  // namespace fakes

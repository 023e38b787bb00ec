/*
 * Starts the real proxy server task on ports 0/0 and polls its bound-port record until it reports
 * serving. Each poll copies out the bridge and emulator ports the kernel chose.
 */
#include "fakes/proxy_fixture.hpp"

#include <stdexcept>

#include "config/config.hpp"
#include "log/logger.hpp"
#include "proxy/server.hpp"

namespace fakes {

RunningProxy start_proxy(const sorv_test::TempDir* config_dir) {
    if (config_dir) config::init(config_dir->path());
    proxy::ports() = {0, 0};
    proxy::spawn_server_task();
    RunningProxy p;
    bool up = eventually([&] {
        const auto bound = proxy::testing::bound();
        p.bridge = bound.bridge;
        p.emulator = bound.emulator;
        return bound.serving;
    });
    if (!up) throw std::runtime_error("proxy did not start");
    p.token = config::token();
    return p;
}

}  // namespace fakes

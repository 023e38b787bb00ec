// The helper core for the browser check: runs the real server task on ephemeral ports with a
// fresh configuration and a loopback stand-in for the local address, prints one JSON line
// {"bridge":port,"emulator":port,"token":"..."} and serves until its standard input closes.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <nlohmann/json.hpp>

#include "fakes/proxy_fixture.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/local_address.hpp"

int main() {
    std::filesystem::path dir_path;
    try {
        sorv_test::TempDir dir;
        dir_path = dir.path();
        platform::set_local_ipv4_lookup([] { return boost::asio::ip::make_address_v4("127.0.0.37"); });
        auto p = fakes::start_proxy(&dir);
        nlohmann::json ready = {{"bridge", p.bridge}, {"emulator", p.emulator}, {"token", p.token}};
        std::cout << "READY " << ready.dump() << std::endl;
        std::string ignored;
        while (std::getline(std::cin, ignored)) {
        }
        std::filesystem::remove_all(dir_path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "helper core failed: %s\n", e.what());
        std::_Exit(1);
    }
    // The run time's threads are still serving: leave without running destructors.
    std::fflush(stdout);
    std::_Exit(0);
}

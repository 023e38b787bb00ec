#pragma once
// A running bridge with a fake page on "/game-link" that has started the Buttplug server.
#include <gtest/gtest.h>

#include "fakes/proxy_fixture.hpp"
#include "fakes/ws_peer.hpp"
#include "proxy_buttplug/server.hpp"
#include "proxy_buttplug/state.hpp"

class ButtplugServer : public ::testing::Test {
public:
    void SetUp() override {
        proxy = fakes::start_proxy(&dir);
        page = fakes::connect_page(proxy.bridge, proxy.token);
        page->send(R"({"type":"enable","port":0})");
        auto reply = page->next_json();
        ASSERT_EQ(reply["listening"], true) << reply;
        port = proxy_buttplug::testing::listening_port();
        ASSERT_NE(port, 0);
    }

    std::unique_ptr<fakes::WsPeer> game(std::optional<std::uint64_t> version = std::nullopt,
                                        const std::string& name = "test-game") {
        return fakes::connect_game(port, version, name);
    }

    // Waits until the page has processed everything sent so far: a message whose reply is known.
    // The T-Code stop that every T-Code disable sends is no message of the game under test.
    void page_sync() {
        page->send(R"({"type":"tcode-disable"})");
        for (;;) {
            auto m = page->next_json();
            if (m.value("type", "") == "tcode-status") return;
            if (m.value("type", "") == "tcode-cmd") continue;
            page_seen.push_back(std::move(m));
        }
    }
    // The next page message that is no status reply of a sync.
    nlohmann::json page_next() {
        if (!page_seen.empty()) {
            auto m = page_seen.front();
            page_seen.erase(page_seen.begin());
            return m;
        }
        for (;;) {
            auto m = page->next_json();
            if (m.value("type", "") != "tcode-status" && m.value("type", "") != "tcode-cmd") return m;
        }
    }
    static std::size_t registered_games() {
        auto& s = proxy_buttplug::STATE();
        std::lock_guard lock(s.mutex);
        return s.state.clients.size();
    }

    sorv_test::TempDir dir;
    fakes::RunningProxy proxy;
    std::unique_ptr<fakes::WsPeer> page;
    std::vector<nlohmann::json> page_seen;
    std::uint16_t port = 0;
};

inline const nlohmann::json STOP_ALL = {{"cmd", "StopAllDevices"}, {"data", {{"Id", 0}}}, {"type", "buttplug-cmd"}};

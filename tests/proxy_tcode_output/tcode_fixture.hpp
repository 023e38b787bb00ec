#pragma once
// The real bridge with short probe durations, fake boards and JSON helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/proxy_fixture.hpp"
#include "fakes/pty_board.hpp"
#include "proxy_tcode_output/records.hpp"

namespace tcode_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Durations a tenth or so of the product's: long enough for a board on a pseudo-terminal to
// answer under the sanitizers, short enough to keep the suite quick.
inline proxy_tcode_output::Timings short_timings() {
    proxy_tcode_output::Timings t;
    t.open_timeout = 80ms;
    t.fast_window = 80ms;
    t.cycle_timeout = 80ms;
    t.cycle_window = 900ms;
    t.deep_budget = 1500ms;
    t.write_ceiling = 600ms;
    return t;
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        proxy_tcode_output::testing::set_timings(short_timings());
        forget_open_ports();
        proxy_tcode_output::clear_probe_cache();
        proxy = fakes::start_proxy(&dir);
    }

    // Records that an earlier test in this process left open (their boards are gone, and a
    // new board may get the same path).
    static void forget_open_ports() {
        std::map<std::string, std::shared_ptr<proxy_tcode_output::OpenPort>> left;
        auto& open = proxy_tcode_output::OPEN_PORTS();
        std::lock_guard lock(open.mutex);
        left.swap(open.value);
    }

    fakes::HttpResult get(const std::string& target) {
        return fakes::http_request(proxy.bridge, "GET", target, proxy.auth());
    }
    fakes::HttpResult post(const std::string& target, const std::string& body,
                           const std::string& content_type = "application/json") {
        auto headers = proxy.auth();
        if (!content_type.empty()) headers.emplace_back("content-type", content_type);
        return fakes::http_request(proxy.bridge, "POST", target, headers, body);
    }
    fakes::HttpResult post(const std::string& target, const json& body) { return post(target, body.dump()); }

    json ports(const std::string& query = "") {
        auto r = get("/tcode/ports" + query);
        EXPECT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.header("content-type"), "application/json");
        return json::parse(r.body);
    }
    json connect(const std::string& path, unsigned want = 200) {
        auto r = post("/tcode/connect", json{{"port", path}});
        EXPECT_EQ(r.status, want) << r.body;
        return json::parse(r.body);
    }
    fakes::HttpResult write(const std::string& id, const std::string& command) {
        return post("/tcode/write", json{{"deviceId", id}, {"command", command}});
    }

    sorv_test::TempDir dir;
    fakes::RunningProxy proxy;
};

// The entry a listing gives for a port.
inline json entry(const json& list, const std::string& port) {
    for (const auto& e : list)
        if (e["port"] == port) return e;
    return json();
}

inline json device(const std::string& port, const std::string& name, const std::string& info,
                   std::vector<std::string> axes, bool needs_firmware = false, bool blocked = false,
                   bool unidentified = false) {
    return json{{"port", port},
                {"name", name},
                {"info", info},
                {"axes", axes},
                {"needs_firmware", needs_firmware},
                {"blocked", blocked},
                {"unidentified", unidentified}};
}

}  // namespace tcode_test

// Bounds of what peers can make the helper keep: the log directory after a flood of refused GETs
// with 15 KB queries over one keep-alive connection, the memory of the Buttplug first-message
// record while and after a game sends many distinct message names, and the memory and the
// "/debug-log" answer after a page posts many of the largest log lines it may ("[browser] {}").
// Loopback only. Figures go to standard error (the log sink writes every line to stdout).
//   log_bounds_bench [--seconds 10] [--names 1000000] [--page-lines 500]
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fakes/clients.hpp"
#include "fakes/proxy_fixture.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/ws_peer.hpp"
#include "proxy_buttplug/server.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

std::uintmax_t dir_bytes(const std::filesystem::path& dir) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Resident set size of this process (the helper runs in it), in bytes.
std::size_t rss_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void flood(std::uint16_t bridge, double seconds, const std::filesystem::path& log_dir) {
    boost::asio::io_context ctx;
    beast::tcp_stream stream(ctx);
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), bridge));
    const std::string target = "/flood?" + std::string(15000, 'q');
    std::size_t requests = 0, refused = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "127.0.0.1");
        http::write(stream, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(stream, buffer, res);
        ++requests;
        refused += res.result_int() >= 400;  // 421 for a Host without the port, else 401
    }
    std::fprintf(stderr, "flood: %.0f s, %zu refused GETs (of %zu) with a %zu-byte target over one connection\n",
                 seconds, refused, requests, target.size());
    std::fprintf(
        stderr, "  helper.log %ju bytes, helper.log.1 %ju bytes, log directory %ju bytes (%.2f MiB)\n",
        std::filesystem::exists(log_dir / "helper.log") ? std::filesystem::file_size(log_dir / "helper.log") : 0,
        std::filesystem::exists(log_dir / "helper.log.1") ? std::filesystem::file_size(log_dir / "helper.log.1") : 0,
        dir_bytes(log_dir), dir_bytes(log_dir) / 1048576.0);
}

void many_names(std::uint16_t bridge, const std::string& token, std::size_t names) {
    auto page = fakes::connect_page(bridge, token);
    page->send(R"({"type":"enable","port":0})");
    page->next_json();
    const std::uint16_t port = proxy_buttplug::testing::listening_port();
    const std::size_t heap_before = heap_in_use();
    {
        fakes::WsClient game;  // reads on demand: the replies are not kept on this side
        game.connect(port, "/");
        // Some 36 bytes a name: 5,000 of them stay within a game message's 256 KiB.
        constexpr std::size_t per_frame = 5000;
        for (std::size_t sent = 0; sent < names; sent += per_frame) {
            std::string frame = "[";
            for (std::size_t i = sent; i < std::min(names, sent + per_frame); ++i)
                frame +=
                    std::string(i == sent ? "" : ",") + R"({"UnknownMessage)" + std::to_string(i) + R"(":{"Id":1}})";
            game.send_text(frame + "]");
            for (std::size_t i = sent; i < std::min(names, sent + per_frame); ++i)
                if (!game.read(std::chrono::seconds(30))) {
                    std::fprintf(stderr, "no reply for name %zu\n", i);
                    std::exit(1);
                }
        }
        auto held = proxy_buttplug::testing::firsts_record();
        std::fprintf(stderr, "many names: one game sent %zu distinct names\n", names);
        std::fprintf(stderr, "  record while connected: %zu connection(s), %zu names, %zu name bytes\n",
                     held.connections, held.names, held.name_bytes);
        game.close();
    }
    for (int i = 0; i < 500 && proxy_buttplug::testing::firsts_record().connections != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto left = proxy_buttplug::testing::firsts_record();
    std::fprintf(stderr,
                 "  record after it left: %zu connection(s), %zu names; heap in use %+.2f MiB against before it came\n",
                 left.connections, left.names, (static_cast<double>(heap_in_use()) - heap_before) / 1048576.0);
}

// The page posts `count` log lines of 2 MiB each (the largest body "/log" takes), then the status
// window's poll of "/debug-log" is timed and weighed.
void page_lines(const fakes::RunningProxy& proxy, std::size_t count) {
    const fakes::HeaderList auth = proxy.auth();
    std::string body(2 * 1024 * 1024, 'b');
    // Read with no body limit of its own: the answer is what is weighed.
    auto poll = [&] {
        const auto start = std::chrono::steady_clock::now();
        boost::asio::io_context ctx;
        beast::tcp_stream stream(ctx);
        stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), proxy.bridge));
        http::request<http::empty_body> req{http::verb::get, "/debug-log", 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(proxy.bridge));
        req.set(http::field::authorization, "Bearer " + proxy.token);
        http::write(stream, req);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        http::read(stream, buffer, parser);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return std::make_pair(parser.get().body().size(), ms);
    };
    poll();
    const std::size_t rss_before = rss_bytes();
    std::size_t refused = 0;
    for (std::size_t i = 0; i < count; ++i) {
        body.replace(0, 8, std::to_string(1000000 + i) + " ");  // 8 bytes: the size stays
        refused += fakes::http_request(proxy.bridge, "POST", "/log", auth, body).status != 204;
    }
    const std::size_t rss_after = rss_bytes();
    auto [bytes, ms] = poll();
    std::fprintf(stderr, "page lines: %zu POST /log bodies of %zu bytes (%zu refused)\n", count, body.size(), refused);
    std::fprintf(stderr, "  RSS %+.1f MiB (%.1f -> %.1f MiB); one GET /debug-log: %zu bytes in %.1f ms\n",
                 (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / 1048576.0, rss_before / 1048576.0,
                 rss_after / 1048576.0, bytes, ms);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    std::size_t names = 1000000;
    std::size_t lines = 500;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--names"))
            names = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--page-lines"))
            lines = std::strtoull(argv[i + 1], nullptr, 10);
    }
    sorv_test::TempDir home, config_dir;
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    auto proxy = fakes::start_proxy(&config_dir);
    const auto log_dir = home.path() / "Library/Logs/Sorvalinth";
    if (seconds > 0) flood(proxy.bridge, seconds, log_dir);
    if (names > 0) many_names(proxy.bridge, proxy.token, names);
    if (lines > 0) page_lines(proxy, lines);
    std::fprintf(stderr, "log directory at the end: %.2f MiB\n", dir_bytes(log_dir) / 1048576.0);
    std::_Exit(0);
}

// The Handy emulator's body readers: one input as the body of each PUT handler, run to its
// answer; then the stored state read back through the GET handlers. The JSON reader under them
// must refuse what it cannot hold (nesting past its limit, bytes after a NUL) and give values that
// write and read back the same.
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json_read.hpp"
#include "fuzz_support.hpp"
#include "net/json_text.hpp"
#include "proxy_handy_emu/handlers.hpp"

namespace {

using nlohmann::json;

net::Response run(asio::awaitable<net::Response> handler) {
    static asio::io_context io;
    net::Response out;
    bool done = false;
    asio::co_spawn(io, std::move(handler), [&](std::exception_ptr e, net::Response r) {
        fuzz::check(!e);  // a handler never fails for its body's sake
        out = std::move(r);
        done = true;
    });
    io.restart();
    io.run();
    fuzz::check(done);
    return out;
}

json answer(const net::Response& r) {
    fuzz::check(r.status == 200);
    auto read = base::read_json_text(r.body);
    fuzz::check(read.ok() && read.value.is_object());
    return std::move(read.value);
}

std::int64_t stored(const char* key, asio::awaitable<net::Response> getter) {
    const json v = answer(run(std::move(getter)));
    fuzz::check(v.contains(key) && v[key].is_number_unsigned());
    return v[key].get<std::int64_t>();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(fuzz::text(data, size));

    // The reader itself: a value it gives is within the limit and reads back as written.
    auto read = base::read_json_text(body);
    if (read.ok()) {
        std::string written;
        try {
            written = net::compact_json(read.value);
        } catch (const json::exception&) {
            fuzz::check(false);  // the reader only gives UTF-8 texts
        }
        auto again = base::read_json_text(written);
        fuzz::check(again.ok() && again.value == read.value);
    } else {
        fuzz::check(read.value.is_null());
    }

    const json ok = {{"result", 0}};
    fuzz::check(answer(run(proxy_handy_emu::handle_put_mode(body))) == ok);
    fuzz::check(answer(run(proxy_handy_emu::handle_put_velocity(body))) == ok);
    fuzz::check(answer(run(proxy_handy_emu::handle_put_slide_min(body))) == ok);
    fuzz::check(answer(run(proxy_handy_emu::handle_put_slide_max(body))) == ok);
    fuzz::check(answer(run(proxy_handy_emu::handle_hstp_sync(body))).contains("time"));

    const json mode = answer(run(proxy_handy_emu::handle_get_mode()));
    fuzz::check(mode["mode"].is_string());
    for (auto v : {stored("velocity", proxy_handy_emu::handle_get_velocity()),
                   stored("min", proxy_handy_emu::handle_get_slide_min()),
                   stored("max", proxy_handy_emu::handle_get_slide_max())})
        fuzz::check(0 <= v && v <= 100);
    return 0;
}

/*
 * Fills buffers with operating-system randomness through getrandom(2), or through a replacement
 * set by the tests. The replacement lives in a function-local static, and each call reads it
 * without a lock.
 */
#include "platform/random.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <sys/random.h>

namespace platform {
namespace {

std::function<ssize_t(void*, std::size_t, unsigned)>& getrandom_override() {
    static std::function<ssize_t(void*, std::size_t, unsigned)> fn;
    return fn;
}

ssize_t call_getrandom(void* buf, std::size_t len) {
    if (auto& fn = getrandom_override()) return fn(buf, len, 0);
    return ::getrandom(buf, len, 0);
}

}  // namespace

std::error_code try_random_bytes(std::span<std::byte> out) {
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked for, so it is called again for the rest. EINTR
    // retries, and any other failure returns errno as a system error. Bytes already filled are
    // kept, and an empty span returns no error at once.
    while (filled < out.size()) {
        ssize_t n = call_getrandom(out.data() + filled, out.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::system_category()};
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

void random_bytes(std::span<std::byte> out) {
    // Without entropy there is no pairing token worth having: stop before anything is served.
    if (std::error_code ec = try_random_bytes(out)) {
        // The error is written and flushed before exit(1) ends the process, so the message is not
        // lost.
        std::string msg = "getrandom: OS entropy unavailable: " + ec.message() + "\n";
        std::fwrite(msg.data(), 1, msg.size(), stderr);
        std::fflush(stderr);
        std::exit(1);
    }
}

}  // namespace platform

namespace platform::testing {

void set_getrandom(std::function<ssize_t(void*, std::size_t, unsigned)> fn) { getrandom_override() = std::move(fn); }

}  // namespace platform::testing

#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

// Shared by the fuzz targets: the log sink stays quiet (no log file without HOME, standard output
// to /dev/null; libFuzzer reports on standard error), and the input as text.
namespace fuzz {

inline void quiet_logging() {
    ::unsetenv("HOME");
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    }
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A failed property: abort, so libFuzzer keeps the input as a crash.
inline void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace fuzz

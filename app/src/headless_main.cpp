// The helper's core without a desktop shell: loads the configuration, runs the server task
// and waits until it is told to stop (SIGINT or SIGTERM).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app_info.hpp"
#include "config/config.hpp"
#include "proxy/server.hpp"

namespace {
// The per-user application-data directory: the XDG data directory with the identifier.
std::optional<std::filesystem::path> app_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg) / APP_IDENTIFIER;
    // An empty or relative HOME counts as none, as for the log file: nothing under the working directory.
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home) / ".local" / "share" / APP_IDENTIFIER;
    return std::nullopt;
}
}  // namespace

int main() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Block before any thread starts so that only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (auto dir = app_data_dir())
        config::init(*dir);
    else
        std::fprintf(stderr, "[helper] could not resolve the application data directory\n");

    proxy::spawn_server_task();

    int sig = 0;
    sigwait(&stop_signals, &sig);
    std::fflush(stdout);
    // Nothing is written at exit; the tasks end with the process.
    std::_Exit(0);
}

// The real executable, started as a user would: a fresh HOME, the fixed ports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <fstream>
#include <thread>

#include "fakes/clients.hpp"
#include "fakes/temp_dir.hpp"
#include "net/server.hpp"

namespace {

// Owns one forked helper process. The destructor sends SIGTERM and then reaps the process, so an
// assertion that leaves a test early still stops the helper. A pid of -1 or below means there is
// nothing to stop, and tests that reap the process themselves set it to -1 first.
struct Child {
    pid_t pid = -1;
    std::filesystem::path out, err;
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int st;
            waitpid(pid, &st, 0);
        }
    }
};

// Started in `home` as its working directory; HOME is `home` unless another value is given.
Child start_helper(const std::filesystem::path& home, const char* home_value = nullptr) {
    Child c;
    c.out = home / "stdout.txt";
    c.err = home / "stderr.txt";
    // In the child branch (pid 0), stdout and stderr are pointed at the two files before exec. The
    // parent reads the helper's output only through those files. The parent returns at once,
    // without waiting for the helper to start.
    c.pid = fork();
    if (c.pid == 0) {
        int o = open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        // The two exit codes tell a failed chdir apart from a failed exec. _exit skips the atexit
        // handlers and stdio flushing that the forked child inherited from the test process.
        if (chdir(home.c_str()) != 0) _exit(126);
        setenv("HOME", home_value ? home_value : home.c_str(), 1);
        // Removing XDG_DATA_HOME leaves HOME as the only input for the data directory. The first
        // test expects the configuration under HOME/.local/share.
        unsetenv("XDG_DATA_HOME");
        // execl takes the path twice, once as the file and once as argv[0], and its argument list
        // must end with a null char pointer.
        execl(SORV_HEADLESS_BIN, SORV_HEADLESS_BIN, static_cast<char*>(nullptr));
        _exit(127);
    }
    return c;
}

// Reads the whole file again on every call, so each poll sees output written since the last one.
bool file_has(const std::filesystem::path& p, const std::string& text) {
    return sorv_test::read_file(p).find(text) != std::string::npos;
}

}  // namespace

TEST(Headless, StartsWithAFreshHomeAndServesBothFixedPorts) {
    sorv_test::TempDir home;
    auto c = start_helper(home.path());
    // Waits for the last startup line in the list below. On timeout, both captured streams are
    // printed to help diagnose the failure.
    ASSERT_TRUE(fakes::eventually([&] { return file_has(c.out, "[helper] LAN mode OFF"); }, std::chrono::seconds(20)))
        << sorv_test::read_file(c.out) << sorv_test::read_file(c.err);
    auto out = sorv_test::read_file(c.out);
    for (const char* line : {"[config] first run: generated a new pairing token", "[helper] starting v0.2.20",
                             "[helper] log file: ", "[helper] http bridge listening on 127.0.0.1:8765",
                             "[helper] lovense emulator listening on 127.0.0.1:6010",
                             "[helper] LAN mode OFF, emulators are localhost-only"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // The log path must be the absolute path under HOME, preceded by the closing bracket of the
    // line's prefix.
    EXPECT_NE(out.find("] [helper] log file: " + (home.path() / "Library/Logs/Sorvalinth/helper.log").string()),
              std::string::npos);
    EXPECT_TRUE(fakes::port_open(8765));
    EXPECT_TRUE(fakes::port_open(6010));
    // The configuration lands in the XDG data directory, the log file under HOME.
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".local/share/com.sorvalinth.helper/helper-config.json"));
    EXPECT_TRUE(file_has(home.path() / "Library/Logs/Sorvalinth/helper.log", "[helper] starting v0.2.20"));
}

TEST(Headless, TakenBridgePortGivesTheCrashLineAndNeitherPortServes) {
    // Holding the bridge port makes the helper's bind fail. The returned variant holds an acceptor
    // only on success, and it must stay in scope for the whole test. If the port is already busy,
    // the test stops rather than checking the wrong failure.
    auto taken = net::bind_tcp("127.0.0.1", 8765);
    ASSERT_TRUE(std::holds_alternative<asio::ip::tcp::acceptor>(taken)) << "port 8765 is in use on this machine";
    sorv_test::TempDir home;
    auto c = start_helper(home.path());
    ASSERT_TRUE(
        fakes::eventually([&] { return file_has(c.err, "[helper] proxy crashed: "); }, std::chrono::seconds(20)));
    EXPECT_TRUE(file_has(c.err, "Address already in use (os error 98)"));
    EXPECT_TRUE(file_has(c.out, "[helper] starting v0.2.20"));
    // Neither listener is announced and the emulator port stays closed, so the bridge bind comes
    // first and its failure stops the rest of the startup.
    EXPECT_FALSE(file_has(c.out, "listening on"));
    EXPECT_FALSE(fakes::port_open(6010));
    // The process itself goes on.
    EXPECT_EQ(waitpid(c.pid, nullptr, WNOHANG), 0);
}

// The bridge binds and logs that it is listening, but once the emulator bind fails, the bridge
// port is no longer open.
TEST(Headless, TakenEmulatorPortClosesTheBridge) {
    auto taken = net::bind_tcp("127.0.0.1", 6010);
    ASSERT_TRUE(std::holds_alternative<asio::ip::tcp::acceptor>(taken)) << "port 6010 is in use on this machine";
    sorv_test::TempDir home;
    auto c = start_helper(home.path());
    ASSERT_TRUE(
        fakes::eventually([&] { return file_has(c.err, "[helper] proxy crashed: "); }, std::chrono::seconds(20)));
    EXPECT_TRUE(file_has(c.out, "[helper] http bridge listening on 127.0.0.1:8765"));
    EXPECT_FALSE(fakes::port_open(8765));
}

TEST(Headless, AnEmptyOrRelativeHomeWritesNothingUnderTheWorkingDirectory) {
    // Each value gets its own fresh working directory and its own helper.
    for (const char* value : {"", "relative"}) {
        sorv_test::TempDir cwd;
        auto c = start_helper(cwd.path(), value);
        ASSERT_TRUE(
            fakes::eventually([&] { return file_has(c.out, "[helper] LAN mode OFF"); }, std::chrono::seconds(20)))
            << sorv_test::read_file(c.out) << sorv_test::read_file(c.err);
        EXPECT_TRUE(file_has(c.err, "[helper] could not resolve the application data directory")) << value;
        EXPECT_FALSE(file_has(c.out, "[helper] log file: ")) << value;
        // Stops and reaps the helper before the directory is listed, so nothing is written during
        // the listing. Setting pid to -1 keeps the destructor from signalling a pid that has
        // already been reaped.
        kill(c.pid, SIGTERM);
        waitpid(c.pid, nullptr, 0);
        c.pid = -1;
        // Only the captured output is there: no log file, no configuration.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(cwd.path()))
            EXPECT_TRUE(entry.path() == c.out || entry.path() == c.err) << value << ": " << entry.path();
    }
}

// The termios layer against pseudo-terminal boards.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "fakes/clients.hpp"
#include "fakes/pty_board.hpp"
#include "platform/serial_port.hpp"
#include "platform/serial_ports.hpp"

using namespace std::chrono_literals;
using platform::SerialPort;
using Clock = std::chrono::steady_clock;

namespace {
// On failure the error text is recorded as a non-fatal test failure first. The std::get that
// follows then throws std::bad_variant_access, which ends the test with the reason already logged.
SerialPort open_ok(const std::string& path, std::chrono::milliseconds timeout = 200ms) {
    auto r = SerialPort::open(path, timeout);
    if (auto* e = std::get_if<platform::SerialError>(&r)) ADD_FAILURE() << "open failed: " << e->text;
    return std::move(std::get<SerialPort>(r));
}

// Reads until want bytes have arrived or 3 s have passed. Any error, including a read time-out, is
// ignored and the read is retried, so the result can come back short and callers compare it whole.
std::string read_until(SerialPort& port, std::size_t want) {
    std::string out;
    char buf[512];
    auto give_up = Clock::now() + 3s;
    while (out.size() < want && Clock::now() < give_up) {
        auto r = port.read(buf, sizeof buf);
        if (auto* n = std::get_if<std::size_t>(&r)) out.append(buf, *n);
    }
    return out;
}

// Opens path in a child process that lacks CAP_SYS_ADMIN (which lets root past a tty's
// exclusive mode): the errno of the failed open, or 0 when it opened.
int open_errno_in_other_process(const std::string& path) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // Capability version 3 takes two 32-bit data words. CAP_SYS_ADMIN / 32 picks the word and
        // % 32 the bit, so CAP_SYS_ADMIN (21) lands in word 0, bit 21.
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        // Only the child's effective set is cleared, so the test process keeps its own
        // capabilities. If capget or capset fails, the child simply tries the open as it is.
        if (::syscall(SYS_capget, &hdr, data) == 0) {
            data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
            ::syscall(SYS_capset, &hdr, data);
        }
        // O_NOCTTY keeps the pty from becoming the child's controlling terminal. The errno is
        // masked to seven bits so that it fits an exit status, which leaves 0 free to mean the
        // open succeeded.
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd >= 0 ? 0 : (errno & 0x7f));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal rather than exiting reports -1, which matches no errno.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

TEST(SerialPort, Sets115200EightNoneOneWithoutFlowControlAndTalksToTheBoard) {
    fakes::PtyBoard board;
    auto port = open_ok(board.path());
    termios tio{};
    // A second, read-only descriptor reads back the settings the port applied to the line, while
    // the port keeps its own descriptor.
    int fd = ::open(board.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);  // root gets past TIOCEXCL
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    ::close(fd);
    EXPECT_EQ(::cfgetospeed(&tio), B115200);
    EXPECT_EQ(::cfgetispeed(&tio), B115200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    EXPECT_FALSE(tio.c_iflag & (IXON | IXOFF | ICRNL));
    EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO));
    EXPECT_FALSE(tio.c_oflag & OPOST);

    // write_all and flush return an error only on failure, so EXPECT_FALSE here means each call
    // succeeded.
    EXPECT_FALSE(port.write_all("D0\n"));
    EXPECT_FALSE(port.flush());
    // The board answers D0 with its version line, and 11 is exactly the length of "TCode v0.3\n".
    EXPECT_EQ(read_until(port, 11), "TCode v0.3\n");
    EXPECT_TRUE(board.wait_received("D0\n"));
}

TEST(SerialPort, ReadWaitsNoLongerThanTheTimeOutAndSaysSo) {
    // A silent board never answers, so each read can end only through the port's time-out.
    fakes::PtyBoard board({fakes::PtyBoard::Mode::Silent});
    for (auto timeout : {60ms, 250ms}) {
        auto port = open_ok(board.path(), timeout);
        char buf[16];
        auto t0 = Clock::now();
        auto r = port.read(buf, sizeof buf);
        auto took = Clock::now() - t0;
        ASSERT_TRUE(std::holds_alternative<platform::SerialError>(r));
        EXPECT_TRUE(std::get<platform::SerialError>(r).timed_out());
        EXPECT_EQ(std::get<platform::SerialError>(r).text, "Operation timed out");
        // The 5 ms of slack below allows for timer granularity, and the 400 ms above allows for a
        // slow scheduler.
        EXPECT_GE(took, timeout - 5ms);
        EXPECT_LT(took, timeout + 400ms);
    }
}

TEST(SerialPort, HeldPortCannotBeOpenedAgainUntilItIsClosed) {
    fakes::PtyBoard board;
    {
        auto held = open_ok(board.path());
        // Another process: the tty's exclusive mode refuses it.
        EXPECT_EQ(open_errno_in_other_process(board.path()), EBUSY);
        // This helper (or any holder of the lock): refused as well.
        auto again = SerialPort::open(board.path(), 200ms);
        // A second open from this same process is refused as well; the text is the system message
        // for EBUSY.
        ASSERT_TRUE(std::holds_alternative<platform::SerialError>(again));
        EXPECT_EQ(std::get<platform::SerialError>(again).text, "Device or resource busy");
    }
    // Leaving the block destroys held, which closes the port, so another process can open the pty
    // again.
    EXPECT_EQ(open_errno_in_other_process(board.path()), 0);
    auto reopened = SerialPort::open(board.path(), 200ms);
    EXPECT_TRUE(std::holds_alternative<SerialPort>(reopened));
}

TEST(SerialPort, OpenFailuresCarryTheSystemText) {
    auto missing = SerialPort::open("/dev/does-not-exist-sorv", 200ms);
    ASSERT_TRUE(std::holds_alternative<platform::SerialError>(missing));
    EXPECT_EQ(std::get<platform::SerialError>(missing).text, "No such file or directory");
    // /dev/null opens but is no tty, so the terminal setup fails with ENOTTY's text.
    auto not_tty = SerialPort::open("/dev/null", 200ms);
    ASSERT_TRUE(std::holds_alternative<platform::SerialError>(not_tty));
    EXPECT_EQ(std::get<platform::SerialError>(not_tty).text, "Inappropriate ioctl for device");
}

TEST(SerialPort, StalledLineFailsTheWriteWithinTheTimeOutAndRecovers) {
    fakes::PtyBoard board;
    auto port = open_ok(board.path(), 100ms);
    // With writes failing, the line stops taking bytes, so write_all waits for room until the 100
    // ms time-out ends it.
    board.fail_writes(true);
    auto t0 = Clock::now();
    auto err = port.write_all("L0500\n");
    auto took = Clock::now() - t0;
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->timed_out());
    EXPECT_LT(took, 600ms);
    board.fail_writes(false);
    EXPECT_FALSE(port.write_all("L0600\n"));
    EXPECT_TRUE(board.wait_received("L0600\n"));
}

TEST(SerialPort, ADeadlineBoundsAWriteToALineThatKeepsDrainingSlowly) {
    // 64 bytes every 10 ms: each wait for room is short, so the time-out alone never ends the
    // write; 200 kB would take half a minute. The time-out is far beyond the deadline, so that
    // only the deadline can end the write even when the board's drain thread is slow to run.
    fakes::PtyBoard::Options slow;
    // 64 bytes every 10 ms comes to 6.4 kB/s, so 200000 bytes would need about 31 s.
    slow.drain_per_tick = 64;
    fakes::PtyBoard board(slow);
    auto port = open_ok(board.path(), 2s);
    auto t0 = Clock::now();
    auto err = port.write_all(std::string(200000, 'x'), t0 + 300ms);
    auto took = Clock::now() - t0;
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->timed_out());
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    // Bytes that went out before the deadline are not taken back.
    EXPECT_TRUE(fakes::eventually([&] { return board.received_size() > 0; }));  // what went stays written

    // Queued output can be dropped; the line then takes new bytes at once.
    port.discard_output();
    board.set_drain_per_tick(0);
    EXPECT_FALSE(port.write_all("L0500\n", Clock::now() + 1s));
    EXPECT_FALSE(port.flush(Clock::now() + 1s));
    EXPECT_TRUE(board.wait_received("L0500\n"));
}

TEST(SerialPort, AStalledLineStillFailsWithinTheTimeOutBeforeAFarDeadline) {
    fakes::PtyBoard board;
    auto port = open_ok(board.path(), 100ms);
    board.fail_writes(true);
    auto t0 = Clock::now();
    // The 20 s deadline lies far beyond the 100 ms time-out, so a stalled line must end the write
    // through the time-out alone.
    auto err = port.write_all(std::string(100000, 'x'), t0 + 20s);
    auto took = Clock::now() - t0;
    board.fail_writes(false);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->timed_out());
    EXPECT_LT(took, 2s);
}

TEST(SerialPort, ClosingWithStalledOutputDoesNotBlock) {
    fakes::PtyBoard board;
    auto opened = SerialPort::open(board.path(), 50ms);
    ASSERT_TRUE(std::holds_alternative<SerialPort>(opened));
    board.fail_writes(true);
    (void)std::get<SerialPort>(opened).write_all(std::string(100, 'x'));
    auto t0 = Clock::now();
    // Assigning an error to the variant destroys the SerialPort held in it, closing the port while
    // its output is still stalled. The timing check shows that the close does not wait for that
    // output to drain.
    opened = platform::SerialError{};
    EXPECT_LT(Clock::now() - t0, 1s);
    board.fail_writes(false);
}

TEST(SerialPortListing, EnumeratorSeamReplacesAndRestoresTheLibrary) {
    // The seam replaces the library enumerator with a fixed list of one fake USB port.
    fakes::list_ports_as({fakes::usb_port("/dev/pts/99", 0x10C4, 0xEA60, "CP2102 USB to UART")});
    auto listed = platform::list_serial_ports();
    auto& ports = std::get<std::vector<platform::SerialPortInfo>>(listed);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].vid, 0x10C4);
    EXPECT_EQ(ports[0].product, "CP2102 USB to UART");

    // An empty enumerator puts the library back in place.
    platform::set_serial_port_enumerator({});
    auto real = platform::list_serial_ports();  // libserialport: whatever this machine has
    // The real listing may fail or come back empty on any machine, so it checks only that each
    // listed port has a path.
    if (auto* list = std::get_if<std::vector<platform::SerialPortInfo>>(&real)) {
        for (const auto& p : *list) EXPECT_FALSE(p.path.empty());
    }
}

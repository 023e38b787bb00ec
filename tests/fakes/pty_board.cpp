/*
 * Simulates a serial board on a pseudo-terminal. The constructor opens the master side, makes the
 * slave side raw, and starts a thread that runs Impl::run until the destructor writes a byte into
 * the wake pipe. That thread reads what arrives on the master and, under the mutex, appends it to
 * `received` and counts "D0\n" identify commands. It then writes the configured reply once per
 * command through answer(). The accessors take the same mutex, and wait_received sleeps on
 * `changed`, which run notifies after every read. In ResetOnOpen mode the thread watches the
 * master for POLLHUP to notice when the slave path is opened.
 */
#include "fakes/pty_board.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace fakes {

using Clock = std::chrono::steady_clock;

struct PtyBoard::Impl {
    Options opt;
    int master = -1;
    int ctl = -1;  // a descriptor of our own on the line (not for ResetOnOpen boards)
    // wake[0] is polled by both run and answer; the single byte the destructor writes into wake[1]
    // makes both of them return.
    int wake[2] = {-1, -1};
    std::string path;
    // Guards received, identifies and opens, which the board thread writes and the test thread
    // reads.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::string received;
    // Every "D0\n" seen, including those a Silent or still-booting board leaves unanswered.
    std::size_t identifies = 0;
    // Counts hung-up-to-open transitions, so it only grows in ResetOnOpen mode.
    std::size_t opens = 0;
    // Atomic because set_drain_per_tick stores it from the test thread while run loads it on every
    // pass without the mutex.
    std::atomic<std::size_t> drain_per_tick{0};
    std::thread thread;

    void run();
    void answer(const std::string& bytes);
};

PtyBoard::PtyBoard() : PtyBoard(Options{}) {}

PtyBoard::PtyBoard(Options options) : impl_(std::make_unique<Impl>()) {
    auto& s = *impl_;
    s.opt = std::move(options);
    s.drain_per_tick = s.opt.drain_per_tick;
    // The master is non-blocking, so neither read nor write can stall the board thread; all
    // waiting happens in poll.
    s.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s.master < 0 || ::grantpt(s.master) != 0 || ::unlockpt(s.master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    char name[128];
    if (::ptsname_r(s.master, name, sizeof name) != 0) throw std::runtime_error("ptsname");
    s.path = name;
    // The slave is opened once so its termios can be set before the helper ever sees the line.
    int fd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the pseudo-terminal");
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);  // no echo of what the board sends before the helper sets the line up
    ::tcsetattr(fd, TCSANOW, &tio);
    // Closing the only slave descriptor leaves the master reporting POLLHUP until someone opens
    // the path. Other modes keep the descriptor as ctl, so the line stays up and fail_writes can
    // use it.
    if (s.opt.mode == Mode::ResetOnOpen)
        ::close(fd);  // the line now reads as hung up until the helper opens it
    else
        s.ctl = fd;
    if (::pipe2(s.wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The lambda captures the heap-held Impl by reference; it stays valid because the destructor
    // joins the thread before impl_ goes away.
    s.thread = std::thread([&s] { s.run(); });
}

PtyBoard::~PtyBoard() {
    auto& s = *impl_;
    char c = 'x';
    (void)!::write(s.wake[1], &c, 1);
    // The descriptors are closed only after the join, so the thread never polls a closed
    // descriptor.
    s.thread.join();
    ::close(s.wake[0]);
    ::close(s.wake[1]);
    if (s.ctl >= 0) ::close(s.ctl);
    ::close(s.master);
}

// Keeps writing for at most 2 s, waiting up to 5 ms for POLLOUT after each EAGAIN. A hard error, a
// shutdown or the deadline drops whatever has not been written.
void PtyBoard::Impl::answer(const std::string& bytes) {
    std::string_view rest = bytes;
    auto give_up = Clock::now() + std::chrono::seconds(2);
    while (!rest.empty() && Clock::now() < give_up) {
        ssize_t n = ::write(master, rest.data(), rest.size());
        if (n > 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            pollfd p[2] = {{master, POLLOUT, 0}, {wake[0], POLLIN, 0}};
            ::poll(p, 2, 5);
            if (p[1].revents & POLLIN) return;  // the board is being shut down
        }
    }
}

void PtyBoard::Impl::run() {
    bool hung_up = opt.mode == Mode::ResetOnOpen;
    Clock::time_point booted_at = Clock::now();
    std::string tail;                            // the last bytes, so that an identify split across reads is seen
    Clock::time_point next_read = Clock::now();  // a slowly draining board reads once a tick
    for (;;) {
        // The cap matches buf's size, so a drain of 10000 still reads at most 4096 bytes per tick.
        std::size_t per_tick = std::min<std::size_t>(drain_per_tick.load(), 4096);
        auto now = Clock::now();
        // Between ticks a slow board polls only the wake pipe and leaves the bytes on the line.
        // With next_read 3.2 ms away, ceil makes the wait 4 ms.
        bool resting = per_tick != 0 && now < next_read;
        int wait_ms = 50;
        if (hung_up)
            wait_ms = 2;  // a hung-up master reports POLLHUP at once: look every 2 ms, no spin
        else if (resting)
            wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_read - now).count());
        pollfd fds[2] = {{wake[0], POLLIN, 0}, {master, POLLIN, 0}};
        int r = ::poll(fds, hung_up || resting ? 1 : 2, wait_ms);
        if (r > 0 && (fds[0].revents & POLLIN)) return;
        if (resting) continue;
        if (hung_up) {
            // A zero-timeout poll shows whether the hangup persists; once it clears, someone has
            // opened the line.
            pollfd p{master, POLLIN, 0};
            ::poll(&p, 1, 0);
            if (p.revents & POLLHUP) continue;
            hung_up = false;  // somebody opened the line: the board restarts
            // Restarting booted_at keeps replies back for boot_delay after this open.
            booted_at = Clock::now();
            std::lock_guard lock(mutex);
            ++opens;
            continue;
        }
        if (r <= 0) continue;
        if (fds[1].revents & POLLIN) {
            char buf[4096];
            ssize_t n = ::read(master, buf, per_tick != 0 ? per_tick : sizeof buf);
            // The next tick is scheduled after every read attempt, whatever it returned.
            if (per_tick != 0) next_read = Clock::now() + opt.tick;
            if (n > 0) {
                std::string got(buf, static_cast<std::size_t>(n));
                std::size_t ids = 0;
                tail += got;
                // tail holds the previous read's last two bytes, so "...D0" followed by "\n..."
                // still counts once. A full match is three bytes long, so no match can lie wholly
                // inside the kept tail and be counted twice.
                for (auto at = tail.find("D0\n"); at != std::string::npos; at = tail.find("D0\n", at + 3)) ++ids;
                if (tail.size() > 2) tail.erase(0, tail.size() - 2);
                {
                    std::lock_guard lock(mutex);
                    received += got;
                    identifies += ids;
                }
                changed.notify_all();
                // Silent never answers. ResetOnOpen answers only once boot_delay has passed since
                // the last open, and identifies that arrived while it was deaf are never answered
                // later.
                bool awake = opt.mode == Mode::Board ||
                             (opt.mode == Mode::ResetOnOpen && Clock::now() - booted_at >= opt.boot_delay);
                for (std::size_t i = 0; awake && i < ids; ++i) answer(opt.reply);
                continue;
            }
        }
        // POLLHUP repeats for as long as no slave is open. The 2 ms sleep keeps the loop from
        // spinning, and clearing tail stops bytes from before the hangup joining later ones.
        if (fds[1].revents & POLLHUP) {
            if (opt.mode == Mode::ResetOnOpen)
                hung_up = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            tail.clear();
        }
    }
}

const std::string& PtyBoard::path() const { return impl_->path; }

std::string PtyBoard::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::size_t PtyBoard::identify_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->identifies;
}

std::size_t PtyBoard::opens() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->opens;
}

void PtyBoard::fail_writes(bool on) {
    // ctl is -1 for ResetOnOpen boards. TCOOFF suspends the terminal's output, which stalls the
    // helper's writes on the same line.
    if (impl_->ctl < 0) throw std::logic_error("fail_writes needs a board that holds its line");
    ::tcflow(impl_->ctl, on ? TCOOFF : TCOON);
}

void PtyBoard::set_drain_per_tick(std::size_t bytes) { impl_->drain_per_tick = bytes; }

std::size_t PtyBoard::received_size() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received.size();
}

bool PtyBoard::wait_received(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Checks at once and again after each notify; an empty text matches immediately. Returns false
    // if the timeout passes without a match.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->received.find(text) != std::string::npos; });
}

platform::SerialPortInfo usb_port(const std::string& path, std::uint16_t vid, std::uint16_t pid,
                                  std::optional<std::string> product) {
    platform::SerialPortInfo p;
    p.path = path;
    p.type = platform::SerialPortType::Usb;
    p.vid = vid;
    p.pid = pid;
    p.product = std::move(product);
    return p;
}

void list_ports_as(std::vector<platform::SerialPortInfo> ports) {
    // The lambda owns its copy of the list, so every enumeration returns the same ports.
    platform::set_serial_port_enumerator([ports = std::move(ports)] { return platform::SerialPortList(ports); });
}

}  // namespace fakes

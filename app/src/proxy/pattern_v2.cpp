#include "proxy/pattern_v2.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock_seam.hpp"
#include "base/json_read.hpp"
#include "base/numeric.hpp"
#include "log/logger.hpp"
#include "net/await.hpp"
#include "page/lovense.hpp"

namespace proxy {

namespace asio = boost::asio;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

base::ClockSeam<Clock>& clock_seam() {
    static auto& c = *new base::ClockSeam<Clock>();  // never destroyed
    return c;
}

Clock::time_point now() { return clock_seam().now(); }

std::chrono::milliseconds& tick_period() {
    static auto& p = *new std::chrono::milliseconds(16);
    return p;
}

// A running ticker as the commands see it. `waiting` and `woken_at` are guarded by the mutex of
// PATTERN_V2; the timer is touched only on the ticker's executor (its strand).
struct Ticker {
    explicit Ticker(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    bool waiting = false;        // unscheduled until a Play or Resume wakes it
    Clock::time_point woken_at;  // when that Play or Resume came (the real clock)
};

// The tickers that run (one in the application; tests may start more). Guarded by the mutex of
// PATTERN_V2.
std::vector<std::shared_ptr<Ticker>>& tickers() {
    static auto& v = *new std::vector<std::shared_ptr<Ticker>>();
    return v;
}

std::atomic<std::uint64_t> g_ticks{0};  // ticks taken by all tickers, for tests

bool plays(const PatternV2State& s) { return s.playing && s.anchor && !s.actions.empty(); }

// A JSON integer within the signed 64-bit range (no fraction, no exponent).
std::optional<std::int64_t> json_i64(const json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::optional<PatternAction> read_keyframe(const json& v) {
    if (v.is_object()) {
        auto ts = v.find("ts");
        auto pos = v.find("pos");
        if (ts == v.end() || pos == v.end()) return std::nullopt;
        auto t = json_i64(*ts), p = json_i64(*pos);
        if (!t || !p) return std::nullopt;
        return PatternAction{*t, *p};
    }
    if (v.is_array() && v.size() == 2) {
        auto t = json_i64(v[0]), p = json_i64(v[1]);
        if (!t || !p) return std::nullopt;
        return PatternAction{*t, *p};
    }
    return std::nullopt;
}

// Finds a keyframe object of the top-level "actions" array that names a key twice (the JSON
// reader keeps only the last of such keys, so this needs a pass of its own over the text).
// When "actions" itself appears twice, the last one counts, as in the parsed body.
struct RepeatedKeyFinder : base::JsonWatch {
    struct Frame {
        bool object = false;
        bool actions_array = false;  // the top-level "actions" array
        bool keyframe = false;       // an object element of that array
        std::string last_key;
        std::set<std::string> keys;
    };
    std::vector<Frame> stack;
    bool repeated = false;

    void open(bool object) override {
        Frame f;
        f.object = object;
        if (object)
            f.keyframe = stack.size() == 2 && stack[1].actions_array;
        else
            f.actions_array = stack.size() == 1 && stack[0].object && stack[0].last_key == "actions";
        stack.push_back(std::move(f));
    }
    void key(const std::string& k) override {
        Frame& f = stack.back();
        if (stack.size() == 1 && k == "actions") repeated = false;
        if (f.keyframe && !f.keys.insert(k).second) repeated = true;
        f.last_key = k;
    }
    void close() override { stack.pop_back(); }
};

bool keyframe_repeats_a_key(std::string_view body_text) {
    RepeatedKeyFinder finder;
    // The body's value was read from this text before, so this second reading goes through it all.
    (void)base::scan_json_text(body_text, finder);
    return finder.repeated;
}

// Wrapping 64-bit arithmetic, as the game's times are taken without range checks.
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

}  // namespace

PatternV2& PATTERN_V2() {
    static PatternV2& p = *new PatternV2();  // lives until the process ends, never destroyed
    return p;
}

std::vector<PatternAction> read_keyframes(const json& body, std::string_view body_text) {
    std::vector<PatternAction> out;
    if (!body.is_object()) return out;
    auto it = body.find("actions");
    if (it == body.end() || !it->is_array()) return out;
    out.reserve(it->size());
    for (const auto& el : *it) {
        auto kf = read_keyframe(el);
        if (!kf) return {};
        out.push_back(*kf);
    }
    if (!out.empty() && keyframe_repeats_a_key(body_text)) return {};
    return out;
}

void pattern_v2_setup(const json& body, std::string_view body_text) {
    auto actions = read_keyframes(body, body_text);
    const std::size_t n = actions.size();
    const std::int64_t last = actions.empty() ? 0 : actions.back().ts;  // the last in list order
    auto& p = PATTERN_V2();
    {
        std::lock_guard lock(p.mutex);
        p.state.actions = std::move(actions);
        p.state.last_sent = -1;  // the first level after a Setup is always sent
        p.state.anchor.reset();
    }
    logger::write_line("[lovense] PatternV2 Setup, " + std::to_string(n) + " keyframes, last ts " +
                       std::to_string(last) + " ms");
}

void pattern_v2_play(std::string_view type, const json& body) {
    auto field = [&](const char* key) -> std::int64_t {
        if (!body.is_object()) return 0;
        auto it = body.find(key);
        if (it == body.end()) return 0;
        return json_i64(*it).value_or(0);
    };
    const std::int64_t video_ms = wrap_add(field("startTime"), field("offsetTime"));
    const auto at = now();
    std::size_t k = 0;
    std::vector<std::pair<std::weak_ptr<Ticker>, asio::any_io_executor>> woken;
    auto& p = PATTERN_V2();
    {
        std::lock_guard lock(p.mutex);
        p.state.video_ms = video_ms;
        p.state.anchor = at;
        p.state.playing = true;
        k = p.state.actions.size();
        // Wake the tickers that wait: each takes up its schedule from this instant.
        for (auto& t : tickers()) {
            if (!t->waiting) continue;
            t->waiting = false;
            t->woken_at = Clock::now();
            woken.emplace_back(t, t->timer.get_executor());
        }
    }
    for (auto& [ticker, ex] : woken) {
        // Ends the ticker's wait on its own strand; a ticker gone by then is left alone.
        auto wake = [w = ticker] {
            if (auto t = w.lock()) t->timer.cancel();
        };
        asio::post(ex, std::move(wake));
    }
    logger::write_line("[lovense] PatternV2 " + std::string(type) + " anchor video_ms=" + std::to_string(video_ms) +
                       " (keyframes=" + std::to_string(k) + ")");
}

void pattern_v2_stop(std::string_view type) {
    auto& p = PATTERN_V2();
    {
        std::lock_guard lock(p.mutex);
        p.state.playing = false;
        p.state.anchor.reset();
        // The toy now stands at 0: remember that, so that a later Play or Resume sends the
        // pattern's level again even when it equals the level worked out before the stop.
        p.state.last_sent = 0;
    }
    logger::write_line("[lovense] PatternV2 " + std::string(type));
    page::forward(0);  // stopped at once, playing or not
}

std::int64_t pattern_level(const std::vector<PatternAction>& actions, std::int64_t t) {
    if (actions.empty()) return 0;
    const PatternAction& first = actions.front();
    const PatternAction& last = actions.back();
    if (t >= last.ts) return std::clamp<std::int64_t>(last.pos, 0, 100);
    if (t < first.ts) return 0;
    for (std::size_t k = 0; k + 1 < actions.size(); ++k) {
        const PatternAction& a = actions[k];
        const PatternAction& b = actions[k + 1];
        if (!(a.ts <= t && t < b.ts)) continue;
        const std::int64_t d = std::max<std::int64_t>(wrap_sub(b.ts, a.ts), 1);
        const double f = static_cast<double>(wrap_sub(t, a.ts)) / static_cast<double>(d);
        const double x = static_cast<double>(wrap_sub(b.pos, a.pos)) * f + static_cast<double>(a.pos);
        return std::clamp<std::int64_t>(base::round_saturated(x), 0, 100);
    }
    return 0;  // keyframes out of order: no pair holds t
}

namespace {

// One tick. When nothing plays and a ticker is given, that ticker is marked waiting under the same
// lock, so a Play or Resume right after cannot miss it; returns whether it was.
bool step(Ticker* ticker) {
    auto& p = PATTERN_V2();
    std::int64_t level = 0, prev = 0;
    {
        std::lock_guard lock(p.mutex);
        auto& s = p.state;
        if (!plays(s)) {
            if (ticker) ticker->waiting = true;
            return ticker != nullptr;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - *s.anchor).count();
        level = pattern_level(s.actions, wrap_add(s.video_ms, static_cast<std::int64_t>(elapsed)));
        prev = s.last_sent;
        s.last_sent = level;
    }
    if (level != prev) page::forward(level);
    return false;
}

// The first tick of the schedule (due, due + period, ...) at or after `at`.
Clock::time_point first_due_from(Clock::time_point due, Clock::time_point at, Clock::duration period) {
    if (at <= due) return due;
    return due + ((at - due + period - Clock::duration(1)) / period) * period;
}

}  // namespace

void pattern_v2_step() { (void)step(nullptr); }

asio::awaitable<void> pattern_v2_tick() {
    // Failure policy: nothing here fails; the task ends only when it is aborted.
    auto ticker = std::make_shared<Ticker>(co_await asio::this_coro::executor);
    auto& p = PATTERN_V2();
    {
        std::lock_guard lock(p.mutex);
        tickers().push_back(ticker);
    }
    // Off the list when the task ends, aborted or not.
    struct Deregister {
        Ticker* t;
        ~Deregister() {
            auto& p = PATTERN_V2();
            std::lock_guard lock(p.mutex);
            auto& v = tickers();
            std::erase_if(v, [this](const std::shared_ptr<Ticker>& e) { return e.get() == t; });
        }
    } deregister{ticker.get()};

    const Clock::duration period = tick_period();
    // The schedule is anchored here, at the start, and stays so: the first tick at once, each
    // later one a period after the one before, also across the waits below.
    auto due = Clock::now();
    for (;;) {
        ticker->timer.expires_at(due);
        auto [ec] = co_await ticker->timer.async_wait(net::tuple_awaitable);
        if (ec) co_return;
        // The next tick keeps the schedule: ticks missed while held up come back to back.
        due += period;
        ++g_ticks;
        // Ticks already due keep coming back to back even when nothing plays; only a ticker on
        // schedule goes waiting.
        const bool may_wait = due > Clock::now();
        if (!step(may_wait ? ticker.get() : nullptr)) continue;

        // Nothing plays: no timer runs until a Play or Resume cancels this wait.
        ticker->timer.expires_at(Clock::time_point::max());
        auto [wait_ec] = co_await ticker->timer.async_wait(net::tuple_awaitable);
        (void)wait_ec;  // a cancelled wait is the wake-up; an abort shows as cancellation state
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
        Clock::time_point woken_at;
        {
            std::lock_guard lock(p.mutex);
            if (ticker->waiting) continue;  // not woken (cannot happen): wait again from the top
            woken_at = ticker->woken_at;
        }
        // The first tick after the wake-up is the one the ticker would have taken next had it
        // gone on ticking: the first of the schedule at or after the Play or Resume.
        due = first_due_from(due, woken_at, period);
    }
}

}  // namespace proxy

namespace proxy::testing {
void set_pattern_clock(std::function<std::chrono::steady_clock::time_point()> fn) { clock_seam().set(std::move(fn)); }
void set_pattern_period(std::chrono::milliseconds period) { tick_period() = period; }
TickerCounts pattern_tickers() {
    TickerCounts c;
    auto& p = PATTERN_V2();
    std::lock_guard lock(p.mutex);
    for (const auto& t : tickers()) {
        ++c.running;
        if (t->waiting) ++c.waiting;
    }
    c.ticks = g_ticks.load();
    return c;
}
}  // namespace proxy::testing

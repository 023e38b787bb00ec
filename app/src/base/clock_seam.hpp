#pragma once
#include <functional>
#include <mutex>
#include <utility>

namespace base {

// A record's clock that tests can replace: it reads Clock::now() until a source is set, and again
// once an empty one is. The source may be set and read from any thread; it is called outside
// the seam's lock, so it may take locks of its own.
template <class Clock>
class ClockSeam {
public:
    using time_point = typename Clock::time_point;
    using Source = std::function<time_point()>;

    time_point now() const {
        Source source;
        {
            std::lock_guard lock(mutex_);
            source = source_;
        }
        return source ? source() : Clock::now();
    }

    void set(Source source) {
        std::lock_guard lock(mutex_);
        source_ = std::move(source);
    }

private:
    mutable std::mutex mutex_;
    Source source_;
};

}  // namespace base

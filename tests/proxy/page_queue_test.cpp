// The relay page's queue of Lovense levels: ordered entries within the limit, then the newest
// level in one slot.
#include "proxy/page_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "net/runtime.hpp"

namespace {

std::string level(int n) { return "L" + std::to_string(n); }

// Room for exactly three ordered entries of the texts above ("L1".."L9").
constexpr std::size_t kThree = 3 * (2 + proxy::PageQueue::ENTRY_COST);

std::vector<std::string> texts(const std::vector<proxy::PageQueue::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.text);
    return out;
}

}  // namespace

TEST(PageQueue, LevelsWaitInOrderUpToTheLimitThenTheNewestReplacesTheOneInTheSlot) {
    net::start_runtime();
    proxy::PageQueue q(net::new_strand(), kThree);
    std::vector<std::pair<int, proxy::Fate>> told;
    auto watch = [&told](int n) { return [&told, n](proxy::Fate f) { told.emplace_back(n, f); }; };
    for (int n = 1; n <= 7; ++n) {
        auto put = q.put_level(level(n), watch(n));
        EXPECT_TRUE(put.taken);
        EXPECT_EQ(static_cast<bool>(put.replaced), n >= 5) << n;  // 4 takes the empty slot
        if (put.replaced) put.replaced(proxy::Fate::replaced);
    }
    EXPECT_EQ(told, (std::vector<std::pair<int, proxy::Fate>>{
                        {4, proxy::Fate::replaced}, {5, proxy::Fate::replaced}, {6, proxy::Fate::replaced}}));
    EXPECT_EQ(q.taken(), 7u);
    EXPECT_EQ(q.replaced(), 3u);

    auto left = q.close();
    EXPECT_EQ(texts(left), (std::vector<std::string>{"L1", "L2", "L3", "L7"}));  // the newest last
    EXPECT_EQ(left.back().replaced, 3u);
    EXPECT_FALSE(q.open());
    EXPECT_FALSE(q.put_level(level(8)).taken);
    EXPECT_TRUE(q.close().empty());
}

TEST(PageQueue, TheWriterTakesTheOrderedEntriesFirstAndThenTheSlotOnceTheyAreOut) {
    net::start_runtime();
    auto strand = net::new_strand();
    proxy::PageQueue q(strand, kThree);
    for (int n = 1; n <= 6; ++n) q.put_level(level(n));
    auto take = [&q]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        for (int i = 0; i < 4; ++i) {
            auto e = co_await q.recv();
            got.push_back(e ? e->text + "/" + std::to_string(e->replaced) : "none");
        }
        co_return got;
    };
    auto got = boost::asio::co_spawn(strand, take(), boost::asio::use_future).get();
    EXPECT_EQ(got, (std::vector<std::string>{"L1/0", "L2/0", "L3/0", "L6/2"}));

    // Once the slot is out, levels wait in order again; a closed queue ends the writer.
    q.put_level(level(7));
    EXPECT_EQ(texts(q.close()), std::vector<std::string>{"L7"});
    auto after = [&q]() -> boost::asio::awaitable<bool> { co_return !(co_await q.recv()).has_value(); };
    EXPECT_TRUE(boost::asio::co_spawn(strand, after(), boost::asio::use_future).get());
}

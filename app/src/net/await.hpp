#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net {

// The completion token of every I/O call site: the operation's error comes back as a value in
// the result tuple, never as an exception (`auto [ec, n] = co_await op(..., tuple_awaitable)`).
inline constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace net

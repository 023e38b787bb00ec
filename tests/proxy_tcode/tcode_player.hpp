#pragma once
// A blocking T-Code player on 127.0.0.1 and looks at the server's pending values.
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "proxy_tcode/server.hpp"

namespace tcode_test {

class Player {
public:
    explicit Player(std::uint16_t port) : socket_(ctx_) {
        socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        socket_.set_option(boost::asio::ip::tcp::no_delay(true));
    }
    void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
    void close() {
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    // Declared before socket_ so that it is built first, since the constructor initialises socket_
    // with it.
    boost::asio::io_context ctx_;
    boost::asio::ip::tcp::socket socket_;
};

inline bool pending_empty() {
    auto& s = proxy_tcode::STATE();
    std::lock_guard lk(s.mutex);
    return s.state.pending.empty();
}

inline bool pending_has(const std::string& axis) {
    auto& s = proxy_tcode::STATE();
    std::lock_guard lk(s.mutex);
    return s.state.pending.count(axis) != 0;
}

}  // namespace tcode_test

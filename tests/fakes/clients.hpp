#pragma once
// Loopback clients and an in-process server fixture for tests and benchmarks.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/http.hpp"
#include "net/server.hpp"

namespace fakes {

struct HttpResult {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case; repeated fields joined by ", "
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) != 0; }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One HTTP/1.1 request on a fresh connection to 127.0.0.1:port (blocking, 10 s time-out), with
// the Host "127.0.0.1:{port}" unless the headers give one.
HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const HeaderList& headers = {}, const std::string& body = {});

// Sends raw bytes and returns everything the server sends until it closes or `wait` passes.
std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

// True when a TCP connect to 127.0.0.1:port succeeds.
bool port_open(std::uint16_t port);
// A loopback port that nothing listened on a moment ago (another process may take it since).
std::uint16_t free_port();

// A blocking WebSocket client on 127.0.0.1.
class WsClient {
public:
    WsClient();
    ~WsClient();
    // Throws on a failed connect or handshake.
    void connect(std::uint16_t port, const std::string& target = "/", const HeaderList& headers = {});
    // False with the HTTP status in `status` when the upgrade was refused.
    bool try_connect(std::uint16_t port, const std::string& target, unsigned& status, const HeaderList& headers = {});
    void send_text(const std::string& text);
    void send_binary(const std::string& data);
    // The next data message, or nullopt when the time-out passes or the stream ends.
    std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    bool last_was_text() const;
    // True once the server closed the stream (after read returned nullopt).
    bool closed() const;
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A WebSocket client that writes frames byte by byte as given: for messages no library client
// would send (unfinished, announcing more than they carry).
class RawWs {
public:
    // Connects and completes the handshake on the target; throws when either fails.
    RawWs(std::uint16_t port, const std::string& target);
    ~RawWs();
    // One masked client frame: its opcode (1 text, 0 continuation), FIN bit, the payload length
    // it announces and the payload bytes actually sent (at most that many).
    static std::string frame(unsigned opcode, bool fin, std::uint64_t announced, const std::string& payload);
    void send(const std::string& bytes);
    // True when the server ends the connection (a close frame or the end of the stream) within
    // `wait`; what it sent before is dropped. The close code of a close frame in *code.
    bool closed_within(std::chrono::milliseconds wait, unsigned* code = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Serves a handler on 127.0.0.1 with an ephemeral port on the shared run time.
class TestServer {
public:
    explicit TestServer(net::Handler handler, net::ServeOptions options = {});
    ~TestServer();
    std::uint16_t port() const { return port_; }

private:
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
    asio::any_io_executor strand_;
    std::uint16_t port_ = 0;
};

// Polls pred every few milliseconds until it holds or the time-out passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// True when a line of the log ring contains the text.
bool log_contains(const std::string& text);
std::size_t log_count(const std::string& text);

}  // namespace fakes

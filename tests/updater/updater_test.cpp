// The update check against a real HTTPS server on 127.0.0.1, with a certificate authority
// made for the test; nothing here reaches another host.
#include "updater/updater.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "log/logger.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The redirect hides the tool's output. A failing ASSERT returns only from run itself, so the
// caller keeps going and later commands may fail too.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

// A CA and a server certificate for 127.0.0.1 signed by it, made with the openssl tool.
struct TestPki {
    fs::path dir;
    fs::path ca_cert, server_cert, server_key, other_ca_cert;

    // mkdtemp replaces the Xs in the writable array and creates a unique directory. Every
    // generated file goes inside it, so one remove_all in the destructor cleans up everything.
    TestPki() {
        char tmpl[] = "/tmp/updater-pki-XXXXXX";
        dir = mkdtemp(tmpl);
        ca_cert = dir / "ca.pem";
        server_cert = dir / "server.pem";
        server_key = dir / "server.key";
        other_ca_cert = dir / "other-ca.pem";
        const std::string d = dir.string();
        // Shared key options: P-256 EC keys, written without a passphrase (-nodes) so that no
        // command stops to prompt.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        // Makes two independent self-signed CAs. Only "ca" signs the server certificate;
        // "other-ca" exists so the untrusted-certificate test has a CA that does not match.
        for (const char* name : {"ca", "other-ca"}) {
            run("openssl req -x509" + ec + "-keyout " + d + "/" + name + ".key -out " + d + "/" + name +
                ".pem -days 2 -subj /CN=updater-test-" + name +
                " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
        }
        std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                          "extendedKeyUsage=serverAuth\n";
        run("openssl req" + ec + "-keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=127.0.0.1");
        // Signs the request with the first CA. -CAcreateserial writes the serial file the signing
        // step needs into the same directory.
        run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf");
    }
    ~TestPki() { fs::remove_all(dir); }
};

// A one-connection-at-a-time HTTPS server on 127.0.0.1 that answers every request with the
// reply it holds, or stalls before the answer or in the middle of its body.
class TlsServer {
public:
    enum class Mode { answer, stall_before_response, stall_in_body };

    // Binding port 0 lets the kernel pick a free port, which getsockname then reads back. The
    // accept thread starts last, after every member it uses has been set.
    TlsServer(const TestPki& pki) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, pki.server_cert.c_str()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, pki.server_key.c_str(), SSL_FILETYPE_PEM), 1);
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        EXPECT_EQ(::pipe(stop_pipe_), 0);
        thread_ = std::thread([this] { serve(); });
    }

    // The stop byte is never read, so every poll that watches the pipe keeps seeing it. That wakes
    // both the accept loop and any stalled connection. The accept thread is joined first because
    // it alone appends to connections_.
    ~TlsServer() {
        char byte = 1;
        (void)!::write(stop_pipe_[1], &byte, 1);
        thread_.join();
        for (auto& t : connections_) t.join();
        ::close(listener_);
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
        SSL_CTX_free(ctx_);
    }

    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

    // The reply for every following connection.
    void reply(int status_line_code, const std::string& reason, const std::string& body, Mode mode = Mode::answer) {
        // Mode and reply text are replaced together under the mutex, so a connection never takes
        // one without the other.
        std::lock_guard lock(mutex_);
        mode_ = mode;
        response_ = format(status_line_code, reason, body, mode);
    }

    // A reply for one connection only; queued ones are used first, in order.
    void reply_once(int status_line_code, const std::string& reason, const std::string& body, Mode mode) {
        std::lock_guard lock(mutex_);
        queued_.push_back({mode, format(status_line_code, reason, body, mode)});
    }

    // The macOS URL contains the version, so tests can tell which manifest the updater adopted.
    void manifest(const std::string& version) {
        reply(200, "OK",
              R"({"version":")" + version + R"(","downloads":{"macos":"https://releases.test/helper/)" + version +
                  R"(.dmg","windows":"https://releases.test/w.msi","linux":"https://releases.test/l.AppImage"}})");
    }

    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // For stall_in_body, Content-Length claims 100 more bytes than are sent. The client then waits
    // for a body that never finishes. For example, a 20-byte body is announced as 120.
    static std::string format(int code, const std::string& reason, const std::string& body, Mode mode) {
        std::size_t length = body.size() + (mode == Mode::stall_in_body ? 100 : 0);
        return "HTTP/1.1 " + std::to_string(code) + " " + reason +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
               "\r\nConnection: close\r\n\r\n" + body;
    }

    // Returns false on timeout, on a poll error, or when the stop byte is present, even if fd is
    // also ready. POLLHUP and POLLERR count as readable so that the next read reports the end or
    // the error.
    bool wait_readable(int fd, int timeout_ms) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        int n = ::poll(fds, 2, timeout_ms);
        return n > 0 && !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
    }

    // The timeout of -1 means only the stop pipe ends this loop, and a failed accept is simply
    // retried. Each connection gets its own thread, so one stalled client does not block the next.
    void serve() {
        for (;;) {
            if (!wait_readable(listener_, -1)) return;
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            connections_.emplace_back([this, fd] {
                handle(fd);
                ::close(fd);
            });
        }
    }

    // Reads until the blank line that ends the headers; any request body is ignored. SSL_pending
    // is checked first because bytes OpenSSL has already decrypted and buffered do not make the
    // socket readable, so poll alone could wait for nothing.
    void handle(int fd) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                if (SSL_pending(ssl) == 0 && !wait_readable(fd, 5000)) break;
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            std::string response;
            Mode mode;
            {
                // Records the request, then picks the reply: the oldest queued one if any,
                // otherwise the standing reply.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                response = response_;
                mode = mode_;
                if (!queued_.empty()) {
                    mode = queued_.front().first;
                    response = queued_.front().second;
                    queued_.erase(queued_.begin());
                }
            }
            if (mode != Mode::stall_before_response) SSL_write(ssl, response.data(), static_cast<int>(response.size()));
            // In the stall modes, the connection is held by reading until the peer closes, a read
            // fails, or the stop pipe fires.
            if (mode != Mode::answer) {
                // Hold the connection open until the client gives up or the test ends.
                while (wait_readable(fd, -1) && SSL_read(ssl, buf, sizeof buf) > 0) {
                }
            }
            // Sends close_notify. The socket itself is closed by the thread lambda after handle
            // returns.
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }

    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::vector<std::thread> connections_;  // touched by the accept thread only, then joined
    std::mutex mutex_;
    std::vector<std::pair<Mode, std::string>> queued_;
    Mode mode_ = Mode::answer;
    std::string response_;
    std::vector<std::string> requests_;
};

// Substring search over the last 1000 log lines, so older messages from earlier checks can still
// match.
bool logged(const std::string& text) {
    for (const auto& line : logger::recent(1000))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Members are built in declaration order, so the PKI files exist before the server loads them.
// SetUp points the updater's shared endpoint at this server and the trusted CA; tests that change
// the endpoint rely on this reset.
class UpdateCheck : public ::testing::Test {
protected:
    void SetUp() override {
        updater::endpoint().base_url = server.base_url();
        updater::endpoint().ca_file = pki.ca_cert.string();
    }
    TestPki pki;
    TlsServer server{pki};
};

}  // namespace

// The cases show the rule. Each part may carry one leading plus and leading zeros, and must fit in
// 32 bits (4294967295 passes, 4294967296 fails). Exactly three parts, with nothing before or after
// them.
TEST(VersionTriple, ReadsOnlyThreePlainNumbers) {
    using V = updater::Version;
    struct Case {
        const char* text;
        std::optional<V> want;
    };
    const Case cases[] = {
        {"0.2.20", V{0, 2, 20}},
        {"+0.+3.+0", V{0, 3, 0}},
        {"4294967295.0.1", V{4294967295u, 0, 1}},
        {"00.02.0", V{0, 2, 0}},
        {"v0.3.0", std::nullopt},
        {"0.3", std::nullopt},
        {"0.3.0.1", std::nullopt},
        {"0.3.0-beta", std::nullopt},
        {" 0.3.0", std::nullopt},
        {"0.3.0 ", std::nullopt},
        {"0.3.4294967296", std::nullopt},
        {"-0.3.0", std::nullopt},
        {"0..3", std::nullopt},
        {"0.3.", std::nullopt},
        {"+.3.0", std::nullopt},
        {"++0.3.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(updater::parse_version(c.text), c.want) << c.text;

    // Parts compare as numbers, not text: 0.10.0 is newer than 0.9.9 even though "1" sorts before
    // "9".
    EXPECT_GT(*updater::parse_version("0.10.0"), *updater::parse_version("0.9.9"));
    EXPECT_GT(*updater::parse_version("1.0.0"), *updater::parse_version("0.99.99"));
    EXPECT_LT(*updater::parse_version("0.2.20"), *updater::parse_version("0.2.21"));
    EXPECT_EQ(*updater::parse_version("0.2.20"), *updater::parse_version("+0.2.+20"));
}

// The manifest is an object with any key order and extra keys, or a two-element array. downloads
// is an object or a three-element array in macos, windows, linux order. Duplicate keys, wrong
// case, null, missing entries or trailing bytes are refused. A notes value of 127 nested arrays
// passes and 128 fails.
TEST(ManifestReader, AcceptsObjectsAndArraysAndRefusesWhatDoesNotFit) {
    const std::string urls = R"({"macos":"m","windows":"w","linux":"l"})";
    struct Case {
        std::string body;
        bool ok;
    };
    const Case cases[] = {
        {R"({"version":"0.3.0","downloads":)" + urls + "}", true},
        {R"({"downloads":)" + urls + R"(,"version":"0.3.0","notes":{"x":[1,2]},"extra":1})", true},
        {R"(["0.3.0",)" + urls + "]", true},
        {R"({"version":"0.3.0","downloads":["m","w","l"]})", true},
        {R"(["0.3.0",["m","w","l"]])", true},
        {R"({"version":"0.3.0","downloads":{"macos":"m","windows":"w","linux":"l","ios":"i"}})", true},
        {R"({"version":"0.3.0","downloads":{"macos":"m","windows":"w"}})", false},
        {R"({"version":"0.3.0"})", false},
        {R"({"downloads":)" + urls + "}", false},
        {R"({"version":3,"downloads":)" + urls + "}", false},
        {R"({"version":"0.3.0","downloads":{"macos":null,"windows":"w","linux":"l"}})", false},
        {R"({"version":"0.3.0","downloads":"m"})", false},
        {R"({"Version":"0.3.0","downloads":)" + urls + "}", false},
        {R"({"version":"0.3.0","version":"0.4.0","downloads":)" + urls + "}", false},
        {R"({"version":"0.3.0","downloads":{"macos":"m","macos":"n","windows":"w","linux":"l"}})", false},
        {R"(["0.3.0"])", false},
        {R"(["0.3.0",)" + urls + R"(,"x"])", false},
        {R"({"version":"0.3.0","downloads":["m","w"]})", false},
        {R"("0.3.0")", false},
        {R"({"version":"0.3.0","downloads":)" + urls, false},
        {R"({"version":"0.3.0","downloads":)" + urls + "}" + std::string(1, '\0') + "junk", false},
        {R"({"version":"0.3.0","downloads":)" + urls + R"(,"notes":)" + std::string(127, '[') + std::string(127, ']') +
             "}",
         true},
        {R"({"version":"0.3.0","downloads":)" + urls + R"(,"notes":)" + std::string(128, '[') + std::string(128, ']') +
             "}",
         false},
        {R"({"version":"0.3.0","downloads":)" + urls + R"(,"notes":)" + std::string(100000, '[') +
             std::string(100000, ']') + "}",
         false},
        {"", false},
    };
    // Every refusal must come with a non-empty error text.
    for (const auto& c : cases) {
        std::string error;
        auto m = updater::parse_manifest(c.body, error);
        EXPECT_EQ(m.has_value(), c.ok) << c.body << " -> " << error;
        if (c.ok) {
            EXPECT_EQ(m->version, "0.3.0");
            EXPECT_EQ(m->downloads.macos, "m");
            EXPECT_EQ(m->downloads.windows, "w");
            EXPECT_EQ(m->downloads.linux, "l");
        } else {
            EXPECT_FALSE(error.empty()) << c.body;
        }
    }
}

// check_once returns true only when the known status changes. Finding the same release again
// returns false.
TEST_F(UpdateCheck, NewerReleaseBecomesKnownOnceAndIsReplacedByAnother) {
    server.manifest("0.2.21");
    EXPECT_TRUE(updater::check_once());
    auto status = updater::current_status();
    EXPECT_EQ(status.latest_version, "0.2.21");
    EXPECT_EQ(status.download_url, "https://releases.test/helper/0.2.21.dmg");
    EXPECT_TRUE(logged("[updater] new release v0.2.21 available, download https://releases.test/helper/0.2.21.dmg"));

    EXPECT_FALSE(updater::check_once()) << "the same release again is no change";
    EXPECT_EQ(updater::current_status().latest_version, "0.2.21");

    server.manifest("0.10.0");
    EXPECT_TRUE(updater::check_once());
    EXPECT_EQ(updater::current_status().latest_version, "0.10.0");
    EXPECT_EQ(updater::current_status().download_url, "https://releases.test/helper/0.10.0.dmg");

    // Every request is a GET of the manifest path with the helper's user agent.
    auto requests = server.requests();
    // Exactly three requests for three checks shows that each check makes one request, with no
    // retry.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_TRUE(r.starts_with("GET /helper/latest.json HTTP/1.1\r\n")) << r;
        EXPECT_NE(r.find("\r\nUser-Agent: SorvalinthHelper/0.2.20\r\n"), std::string::npos) << r;
    }
}

// A version that is not a valid triple is treated like an older one. The check logs "up to date"
// with the raw text and clears any known update, which counts as a change.
TEST_F(UpdateCheck, ReleaseThatIsNotNewerClearsAKnownUpdate) {
    // Not newer, or no version triple at all: "up to date", with the manifest's own text.
    for (const char* version :
         {"0.2.20", "0.1.9", "v0.3.0", "0.3", "0.3.0.1", "0.3.0-beta", " 0.3.0", "0.3.4294967296"}) {
        SCOPED_TRACE(version);
        server.manifest(version);
        EXPECT_FALSE(updater::check_once()) << "nothing was known";
        EXPECT_TRUE(logged(std::string("[updater] up to date (current 0.2.20, latest ") + version + ")"));
        EXPECT_FALSE(updater::current_status().latest_version.has_value());

        server.manifest("0.2.21");
        ASSERT_TRUE(updater::check_once());
        server.manifest(version);
        EXPECT_TRUE(updater::check_once()) << "a known update disappeared";
        auto status = updater::current_status();
        EXPECT_FALSE(status.latest_version.has_value());
        EXPECT_FALSE(status.download_url.has_value());
    }
    // "+0.+3.+0" parses as 0.3.0, which is newer. The status keeps the manifest's own text, not a
    // normalised form.
    server.manifest("+0.+3.+0");
    EXPECT_TRUE(updater::check_once());
    EXPECT_EQ(updater::current_status().latest_version, "+0.+3.+0");
}

// Each kind of failure (bad shape, non-JSON, too deep, NUL byte, HTTP error) returns false and
// keeps the 0.2.21 status.
TEST_F(UpdateCheck, FailedChecksLeaveTheStatusAsItWas) {
    server.manifest("0.2.21");
    ASSERT_TRUE(updater::check_once());

    server.reply(
        200, "OK",
        R"({"version":"0.3.0","downloads":{"macos":"https://releases.test/m","windows":"https://releases.test/w"}})");
    EXPECT_FALSE(updater::check_once());
    EXPECT_TRUE(logged("[updater] manifest parse failed: "));

    server.reply(200, "OK", "<html>not json</html>");
    EXPECT_FALSE(updater::check_once());

    // Nested past the JSON reader's limit, and text after a NUL byte: no manifest either.
    server.reply(200, "OK",
                 R"({"version":"0.3.0","downloads":{"macos":"m","windows":"w","linux":"l"},"n":)" +
                     std::string(100000, '[') + std::string(100000, ']') + "}");
    EXPECT_FALSE(updater::check_once());
    EXPECT_TRUE(logged("[updater] manifest parse failed: parse error at line 1, column "));
    server.reply(
        200, "OK",
        std::string(R"({"version":"0.3.0","downloads":{"macos":"m","windows":"w","linux":"l"}})") + '\0' + "junk");
    EXPECT_FALSE(updater::check_once());
    EXPECT_TRUE(logged("unexpected NUL byte; expected end of input"));

    server.reply(404, "Not Found", "missing");
    EXPECT_FALSE(updater::check_once());
    EXPECT_TRUE(logged("[updater] manifest returned HTTP 404 Not Found"));

    // The logged phrase is "Service Unavailable", not the server's own reason text.
    server.reply(503, "Whatever The Server Says", "{}");
    EXPECT_FALSE(updater::check_once());
    EXPECT_TRUE(logged("[updater] manifest returned HTTP 503 Service Unavailable"));

    auto status = updater::current_status();
    EXPECT_EQ(status.latest_version, "0.2.21");
    EXPECT_EQ(status.download_url, "https://releases.test/helper/0.2.21.dmg");
}

// Among the newest lines: a whole message, not a prefix of a longer one.
bool logged_just_now(const std::string& message) {
    for (const auto& line : logger::recent(20))
        if (line.ends_with("] " + message)) return true;
    return false;
}

TEST_F(UpdateCheck, LogsEveryStatusWithItsStandardReasonPhrase) {
    // The server's own reason text is ignored: the phrase comes from the standard table, and a
    // status without a standard phrase is logged with its number alone.
    const std::pair<int, const char*> cases[] = {
        {302, "302 Found"},
        {402, "402 Payment Required"},
        {404, "404 Not Found"},
        {411, "411 Length Required"},
        {412, "412 Precondition Failed"},
        {414, "414 URI Too Long"},
        {426, "426 Upgrade Required"},
        {431, "431 Request Header Fields Too Large"},
        {451, "451 Unavailable For Legal Reasons"},
        {500, "500 Internal Server Error"},
        {505, "505 HTTP Version Not Supported"},
        {506, "506 Variant Also Negotiates"},
        {507, "507 Insufficient Storage"},
        {508, "508 Loop Detected"},
        {510, "510 Not Extended"},
        {511, "511 Network Authentication Required"},
        {399, "399"},
        {460, "460"},
        {520, "520"},
    };
    // Non-200 replies must leave the status exactly as this snapshot records it.
    const auto before = updater::current_status();
    for (const auto& [status, expected] : cases) {
        SCOPED_TRACE(status);
        server.reply(status, "Whatever The Server Says", "{}");
        EXPECT_FALSE(updater::check_once());
        EXPECT_TRUE(logged_just_now(std::string("[updater] manifest returned HTTP ") + expected));
    }
    // A status with no standard phrase is logged as its number alone, never with a placeholder.
    EXPECT_FALSE(logged("<unknown"));
    const auto after = updater::current_status();
    EXPECT_EQ(after.latest_version, before.latest_version);
    EXPECT_EQ(after.download_url, before.download_url);
}

// A certificate from the wrong CA fails the fetch and leaves no release known.
TEST_F(UpdateCheck, RefusesAnUntrustedCertificateAndPlainHttp) {
    server.manifest("0.2.21");
    updater::endpoint().ca_file = pki.other_ca_cert.string();
    EXPECT_FALSE(updater::check_once());
    EXPECT_TRUE(logged("[updater] manifest fetch failed: "));
    EXPECT_FALSE(updater::current_status().latest_version.has_value());

    // http:// is refused by the client itself, before any connection is made.
    updater::endpoint().ca_file = pki.ca_cert.string();
    updater::endpoint().base_url = "http://127.0.0.1:9";
    EXPECT_FALSE(updater::check_once());
    EXPECT_FALSE(updater::current_status().latest_version.has_value());

    // The default build's release host is a reserved name: no name server is asked.
    updater::endpoint().base_url = "https://releases.sorvalinth.example";
    EXPECT_FALSE(updater::check_once());
    EXPECT_TRUE(logged("[updater] manifest fetch failed: Could not resolve host: reserved domain"));

    updater::endpoint().base_url = server.base_url();
    EXPECT_TRUE(updater::check_once()) << "the trusted server still works";
}

// The two queued replies go to the first two connections in accept order. Either check may get
// either stall, and both must fail.
TEST_F(UpdateCheck, AServerThatStallsEndsTheCheckAfterTenSeconds) {
    // Two stalls at once, so that the test waits the 10 s only once: one connection never
    // gets an answer, the other gets its headers and then only part of the body.
    server.manifest("0.2.21");
    server.reply_once(200, "OK", "", TlsServer::Mode::stall_before_response);
    server.reply_once(200, "OK", R"({"version":"0.2.21",)", TlsServer::Mode::stall_in_body);

    auto start = std::chrono::steady_clock::now();
    std::atomic<int> changed{0};
    std::vector<std::thread> checks;
    // changed is atomic because both checking threads add to it.
    for (int i = 0; i < 2; ++i) checks.emplace_back([&] { changed += updater::check_once() ? 1 : 0; });
    for (auto& t : checks) t.join();
    auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(changed, 0);
    // At least 9.5 s shows the roughly 10 s limit was waited. Under 20 s shows the two waits ran
    // side by side rather than one after the other.
    EXPECT_GE(elapsed, 9500ms);
    EXPECT_LT(elapsed, 20s);
    EXPECT_TRUE(logged("[updater] manifest fetch failed: "));
    EXPECT_TRUE(logged("[updater] manifest parse failed: "));
    EXPECT_FALSE(updater::current_status().latest_version.has_value());
}

TEST_F(UpdateCheck, LoopChecksAfterItsFirstWaitAndCallsBackOnlyOnChange) {
    server.manifest("0.2.21");
    // A 10 ms first wait makes the first check almost immediate. The 300 ms period gives the next
    // pass something to wait for.
    updater::loop_timing() = {10ms, 300ms};
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    // The callback runs on the loop's thread, so it takes the lock before counting and notifying.
    updater::spawn_loop([&] {
        std::lock_guard lock(m);
        ++calls;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return calls == 1; }));
    EXPECT_EQ(updater::current_status().latest_version, "0.2.21");
    lock.unlock();

    // The next pass finds the same release: no callback.
    auto requests_before = server.requests().size();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server.requests().size() < requests_before + 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(server.requests().size(), requests_before) << "the loop checks again after its period";
    // Gives that pass time to finish, so a wrongly fired callback would have raised calls before
    // the check.
    std::this_thread::sleep_for(50ms);
    lock.lock();
    EXPECT_EQ(calls, 1);
    lock.unlock();

    // Switching to the current version clears the known update. That is a change, so the second
    // callback is expected.
    server.manifest("0.2.20");
    lock.lock();
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return calls == 2; }));
    EXPECT_FALSE(updater::current_status().latest_version.has_value());
}

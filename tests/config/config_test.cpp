/*
 * Tests the helper configuration in two layers. The first layer is the pure text reader and
 * writer, `from_file_text` and `to_file_text`, checked against a table of accepted and refused
 * texts. The second layer is `init` and the setters working on a real folder inside a per-test
 * temporary directory. The `ConfigTest` fixture supplies that folder, a helper that writes the
 * config file before `init` runs, the permission bits of a path, and searches over recent log
 * lines. Time and entropy are replaced through the `config::testing` and `platform::testing`
 * hooks, so end times and failing random sources can be traced exactly.
 */
#include "config/config.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "log/logger.hpp"
#include "platform/random.hpp"

namespace {

namespace fs = std::filesystem;
using config::HelperConfig;

class ConfigTest : public ::testing::Test {
protected:
    // Runs before every fixture test.
    void SetUp() override { ::unsetenv("HOME"); }  // log lines stay in memory and on stdout

    // `init` is handed this subfolder rather than the temporary root, so it has a folder of its
    // own to create and restrict to 0700. `put` creates the same folder when a test needs a file
    // there beforehand.
    fs::path dir() const { return tmp.path() / "app-data"; }
    fs::path file() const { return dir() / "helper-config.json"; }
    // Writes the file before `init`, so a test can see how `init` treats an existing text.
    void put(const std::string& text) {
        fs::create_directories(dir());
        sorv_test::write_file(file(), text);
    }
    // Masking with 07777 keeps only the permission bits, so the result compares directly with 0600
    // or 0700. A failed stat fails the calling test and returns the bits of the zeroed struct,
    // that is 0.
    static unsigned mode(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    // Matches only a line that ends with "] " followed by the message, so the message must be the
    // whole text after the bracketed prefix. A longer message with the same start does not match.
    static bool logged(const std::string& message) {
        for (const auto& line : logger::recent(500))
            if (line.ends_with("] " + message)) return true;
        return false;
    }
    // Matches anywhere in a line. Used where the tail of a line varies, such as an error text, and
    // to prove that the token never appears in the log.
    static bool logged_containing(const std::string& text) {
        for (const auto& line : logger::recent(500))
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // Accepts exactly 64 lowercase hex characters. An uppercase letter, or a length of 63 or 65,
    // fails.
    static bool is_token(const std::string& t) {
        return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
    }

    sorv_test::TempDir tmp;
};

// Each case runs `from_file_text`; an empty optional means the text is refused. Traced rules: the
// array form is `[token, lan_mode]` or `[token, lan_mode, until]`. `until` must be a non-negative
// integer within u64, so 18446744073709551615 passes and one more is refused. A repeated known key
// is refused, while the unknown "x" given twice is not. The top object plus 127 brackets makes 128
// levels and is accepted; 128 brackets make 129 and are refused.
TEST(ConfigReader, RulesTable) {
    const std::string tok = "\"token\": \"abc\"";
    struct Case {
        const char* name;
        std::string text;
        // An empty optional marks a text that must be refused.
        std::optional<HelperConfig> want;
    };
    const Case cases[] = {
        {"full", "{" + tok + ", \"lan_mode\": true, \"debug_log_until\": 42}", HelperConfig{"abc", true, 42}},
        {"until missing", "{" + tok + ", \"lan_mode\": false}", HelperConfig{"abc", false, 0}},
        {"any key order and blanks", " \n\t{\"lan_mode\": true, " + tok + "}\r\n ", HelperConfig{"abc", true, 0}},
        {"unknown keys ignored", "{" + tok + ", \"lan_mode\": true, \"x\": [1, {\"y\": null}], \"x\": 1}",
         HelperConfig{"abc", true, 0}},
        {"key case matters", "{" + tok + ", \"lan_mode\": true, \"Debug_log_until\": \"z\"}",
         HelperConfig{"abc", true, 0}},
        {"u64 max", "{" + tok + ", \"lan_mode\": true, \"debug_log_until\": 18446744073709551615}",
         HelperConfig{"abc", true, 18446744073709551615ull}},
        {"empty token is usable", "{\"token\": \"\", \"lan_mode\": true}", HelperConfig{"", true, 0}},
        {"escaped token", "{\"token\": \"a\\u0062\\\"\", \"lan_mode\": false}", HelperConfig{"ab\"", false, 0}},
        {"array of two", "[\"abc\", true]", HelperConfig{"abc", true, 0}},
        {"array of three", "[\"abc\", false, 7]", HelperConfig{"abc", false, 7}},
        {"unknown key nested to the reader's limit",
         "{" + tok + ", \"lan_mode\": true, \"x\": " + std::string(127, '[') + std::string(127, ']') + "}",
         HelperConfig{"abc", true, 0}},

        {"empty file", "", std::nullopt},
        {"blank file", "  \n", std::nullopt},
        {"two values", "{" + tok + ", \"lan_mode\": true} {}", std::nullopt},
        {"trailing text", "{" + tok + ", \"lan_mode\": true} x", std::nullopt},
        {"NUL after the value", "{" + tok + ", \"lan_mode\": true}" + std::string(1, '\0'), std::nullopt},
        {"text after a NUL", "{" + tok + ", \"lan_mode\": true}" + std::string(1, '\0') + "{\"x\": 1}", std::nullopt},
        {"NUL inside the token", "{\"token\": \"a" + std::string(1, '\0') + "b\", \"lan_mode\": true}", std::nullopt},
        {"unknown key nested past the reader's limit",
         "{" + tok + ", \"lan_mode\": true, \"x\": " + std::string(128, '[') + std::string(128, ']') + "}",
         std::nullopt},
        {"nested 100000 deep", "[\"abc\", true, " + std::string(100000, '[') + std::string(100000, ']') + "]",
         std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{" + tok + ", \"lan_mode\": true}", std::nullopt},
        {"comment", "{" + tok + ", \"lan_mode\": true /* c */}", std::nullopt},
        {"not UTF-8", "{\"token\": \"a\xff\", \"lan_mode\": true}", std::nullopt},
        {"truncated", "{" + tok + ", \"lan_mode\": tr", std::nullopt},
        {"lan_mode missing", "{" + tok + "}", std::nullopt},
        {"token missing", "{\"lan_mode\": true}", std::nullopt},
        {"token not a string", "{\"token\": 5, \"lan_mode\": true}", std::nullopt},
        {"token null", "{\"token\": null, \"lan_mode\": true}", std::nullopt},
        {"lan_mode a number", "{" + tok + ", \"lan_mode\": 1}", std::nullopt},
        {"lan_mode a string", "{" + tok + ", \"lan_mode\": \"true\"}", std::nullopt},
        {"until fraction", "{" + tok + ", \"lan_mode\": true, \"debug_log_until\": 1.5}", std::nullopt},
        {"until exponent", "{" + tok + ", \"lan_mode\": true, \"debug_log_until\": 1e3}", std::nullopt},
        {"until negative", "{" + tok + ", \"lan_mode\": true, \"debug_log_until\": -1}", std::nullopt},
        {"until null", "{" + tok + ", \"lan_mode\": true, \"debug_log_until\": null}", std::nullopt},
        {"until string", "{" + tok + ", \"lan_mode\": true, \"debug_log_until\": \"5\"}", std::nullopt},
        {"until above u64", "{" + tok + ", \"lan_mode\": true, \"debug_log_until\": 18446744073709551616}",
         std::nullopt},
        {"duplicate token", "{" + tok + ", \"lan_mode\": true, \"token\": \"abc\"}", std::nullopt},
        {"duplicate lan_mode", "{" + tok + ", \"lan_mode\": true, \"lan_mode\": true}", std::nullopt},
        {"duplicate until", "{" + tok + ", \"lan_mode\": true, \"debug_log_until\": 1, \"debug_log_until\": 1}",
         std::nullopt},
        {"array of one", "[\"abc\"]", std::nullopt},
        {"array of four", "[\"abc\", true, 1, 2]", std::nullopt},
        {"array wrong order", "[true, \"abc\"]", std::nullopt},
        {"array until fraction", "[\"abc\", true, 0.5]", std::nullopt},
        {"a string", "\"abc\"", std::nullopt},
        {"null", "null", std::nullopt},
    };
    // `c.name` labels the failing case in the output, since many cases share similar texts.
    for (const Case& c : cases) EXPECT_EQ(config::from_file_text(c.text), c.want) << c.name;
}

// Fields come out in declaration order, with two-space indentation and no trailing newline. The
// quote and newline in the token are JSON-escaped. The round trip then reads the written text back
// to the same value.
TEST(ConfigWriter, LayoutInDeclaredOrder) {
    EXPECT_EQ(config::to_file_text({"ab\"\n", true, 99}),
              "{\n  \"token\": \"ab\\\"\\n\",\n  \"lan_mode\": true,\n  \"debug_log_until\": 99\n}");
    EXPECT_EQ(config::from_file_text(config::to_file_text({"t", false, 0})), (HelperConfig{"t", false, 0}));
}

// With no file present, `init` generates a token and writes the defaults, lan_mode false and end
// time 0. The file is 0600 inside a 0700 folder, and the token never reaches the log.
TEST_F(ConfigTest, FirstRunMakesTokenAndPrivateFile) {
    config::init(dir());
    std::string token = config::token();
    EXPECT_TRUE(is_token(token)) << token;
    EXPECT_TRUE(logged("[config] first run: generated a new pairing token"));
    EXPECT_EQ(sorv_test::read_file(file()),
              "{\n  \"token\": \"" + token + "\",\n  \"lan_mode\": false,\n  \"debug_log_until\": 0\n}");
    EXPECT_EQ(mode(file()), 0600u);
    EXPECT_EQ(mode(dir()), 0700u);
    EXPECT_FALSE(logged_containing(token));
    // Exactly one entry in the folder shows that nothing used during the write is left beside the
    // config file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);  // no temporaries left
}

TEST_F(ConfigTest, TokensDifferBetweenRuns) {
    config::init(dir());
    std::string first = config::token();
    // Removing the file makes the next `init` a first run again, so two generated tokens can be
    // compared.
    fs::remove(file());
    config::init(dir());  // a second init reads the same path again
    EXPECT_NE(first, config::token());
    EXPECT_TRUE(is_token(config::token()));
}

// A usable file is taken as it is. It is not rewritten, its 0644 mode is left alone, and the
// unknown "extra" key stays on disk.
TEST_F(ConfigTest, UsableFileIsLoadedAndNotRewritten) {
    const std::string text = "{\"token\":\"keep-me\",\"lan_mode\":true,\"debug_log_until\":5,\"extra\":{}}";
    put(text);
    fs::permissions(file(), fs::perms(0644));
    config::init(dir());
    EXPECT_EQ(config::token(), "keep-me");
    EXPECT_TRUE(config::lan_mode());
    EXPECT_TRUE(logged("[config] loaded helper config (lan_mode=true)"));
    EXPECT_FALSE(logged("[config] first run: generated a new pairing token"));
    EXPECT_EQ(sorv_test::read_file(file()), text);
    EXPECT_EQ(mode(file()), 0644u);

    // The extra key goes with the next write.
    config::set_lan_mode(false);
    EXPECT_EQ(sorv_test::read_file(file()), config::to_file_text({"keep-me", false, 5}));
    EXPECT_EQ(mode(file()), 0600u);
    EXPECT_EQ(mode(dir()), 0700u);
}

// An empty token is replaced while lan_mode and the end time from the file survive. The file is
// then rewritten to match memory, and the first-run line is logged.
TEST_F(ConfigTest, EmptyTokenKeepsTheOtherSettings) {
    put("{\"token\": \"\", \"lan_mode\": true, \"debug_log_until\": 12345}");
    config::init(dir());
    HelperConfig now = config::testing::snapshot();
    EXPECT_TRUE(is_token(now.token));
    EXPECT_TRUE(now.lan_mode);
    EXPECT_EQ(now.debug_log_until, 12345u);
    EXPECT_TRUE(logged("[config] first run: generated a new pairing token"));
    EXPECT_EQ(sorv_test::read_file(file()), config::to_file_text(now));
}

// Every one of these texts falls back to full defaults with a fresh token, and the rewritten file
// matches memory. The same path is reused, so each `init` replaces the previous case's file.
TEST_F(ConfigTest, UnusableFileIsReplaced) {
    const std::vector<std::string> unusable = {"{\"token\": \"old\", \"debug_log_until\": 1}",
                                               "{\"token\": \"old\", \"lan_mode\": true, \"debug_log_until\": -1}",
                                               "garbage",
                                               std::string("{\"token\": \"old\", \"lan_mode\": true}") + '\0' + "junk"};
    for (const std::string& text : unusable) {
        put(text);
        config::init(dir());
        HelperConfig now = config::testing::snapshot();
        EXPECT_TRUE(is_token(now.token)) << text;
        EXPECT_FALSE(now.lan_mode) << text;
        EXPECT_EQ(now.debug_log_until, 0u) << text;
        EXPECT_EQ(sorv_test::read_file(file()), config::to_file_text(now)) << text;
    }
}

// For a parse failure the reason goes on with a byte position, so only the part up to "byte " is
// compared.
TEST_F(ConfigTest, RefusedFileIsKeptBesideTheNewOneWithItsReason) {
    const std::string tok = "\"token\": \"tok-secret-1\"";
    struct Case {
        std::string text;
        std::string why;  // a prefix of the reason when it ends with "byte "
    } cases[] = {
        {"{" + tok + ", \"lan_mode\": \"true\"}", "\"lan_mode\" is not true or false"},
        {"{" + tok + ", \"debug_log_until\": 1}", "\"lan_mode\" is missing"},
        {"{\"lan_mode\": true}", "\"token\" is missing"},
        {"{\"token\": 5, \"lan_mode\": true}", "\"token\" is not a string"},
        {"{" + tok + ", \"lan_mode\": true, \"debug_log_until\": -1}",
         "\"debug_log_until\" is not a non-negative 64-bit integer"},
        {"{" + tok + ", \"lan_mode\": true, \"debug_log_until\": 1.5}",
         "\"debug_log_until\" is not a non-negative 64-bit integer"},
        {"{" + tok + ", \"lan_mode\": true, \"debug_log_until\": null}",
         "\"debug_log_until\" is not a non-negative 64-bit integer"},
        {"{" + tok + ", \"lan_mode\": true, \"lan_mode\": false}", "\"lan_mode\" is given twice"},
        {"[\"tok-secret-1\"]", "an array of 1 elements, not 2 or 3"},
        {"[\"tok-secret-1\", \"yes\"]", "\"lan_mode\" is not true or false"},
        {"\"tok-secret-1\"", "the value is neither an object nor an array"},
        {"\xEF\xBB\xBF{" + tok + ", \"lan_mode\": true}", "a byte-order mark before the value"},
        {"{" + tok + ", \"lan_mode\": tru}", "not well-formed JSON at byte "},
        {"{" + tok + ", \"lan_mode\": true} x", "not well-formed JSON at byte "},
        {"{\"token\": \"tok-secret-1\xFF\", \"lan_mode\": true}", "not well-formed JSON at byte "},
    };
    // Each case overwrites this one copy, so it always holds the newest refused text.
    const fs::path copy = dir() / "helper-config.json.refused";
    for (const auto& c : cases) {
        put(c.text);
        config::init(dir());
        HelperConfig now = config::testing::snapshot();
        EXPECT_TRUE(is_token(now.token)) << c.text;
        EXPECT_FALSE(now.lan_mode) << c.text;
        EXPECT_EQ(sorv_test::read_file(file()), config::to_file_text(now)) << c.text;
        // The refused text stays whole beside the new file, private like it.
        EXPECT_EQ(sorv_test::read_file(copy), c.text);
        EXPECT_EQ(mode(copy), 0600u);
        // The refusal is the second-newest log line and the first-run line is the newest. This
        // shows that `init` logs the refusal before it generates the new token.
        const std::string line = logger::recent(2).at(0);
        const std::string head = "] [config] refused " + file().string() + " (" + c.why;
        EXPECT_NE(line.find(head), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with("); kept it as " + copy.string() + ", the page must pair again")) << line;
        EXPECT_TRUE(logger::recent(1).at(0).ends_with("] [config] first run: generated a new pairing token"));
    }
    EXPECT_FALSE(logged_containing("tok-secret-1"));  // the token is never logged
    // A usable file and a first run leave no copy and no refusal line.
    fs::remove(copy);
    fs::remove(file());
    config::init(dir());
    config::init(dir());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(logger::recent(1).at(0).find("refused") != std::string::npos);
}

// No `init` runs here, so the token is empty and lan_mode is false. `set_lan_mode` changes memory
// and logs on every call, including a repeat of the same value, and no "write failed" line
// appears.
TEST_F(ConfigTest, NoDirectoryKeepsChangesInMemory) {
    EXPECT_EQ(config::token(), "");
    EXPECT_FALSE(config::lan_mode());
    config::set_lan_mode(true);
    EXPECT_TRUE(config::lan_mode());
    EXPECT_TRUE(logged("[config] lan_mode set to true (applies on next restart)"));
    config::set_lan_mode(true);  // logged again although nothing changed
    int count = 0;
    for (const auto& line : logger::recent(500))
        count += line.ends_with("] [config] lan_mode set to true (applies on next restart)");
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(logged_containing("write failed"));
}

// The path runs through a regular file, so the folder can never be created. `init` still ends with
// a token in memory and logs both the restrict failure and the write failure, and later setters
// keep working in memory.
TEST_F(ConfigTest, WriteFailureKeepsMemoryAndLogs) {
    sorv_test::write_file(tmp.path() / "plain", "x");
    fs::path bad = tmp.path() / "plain" / "sub";
    config::init(bad);
    EXPECT_TRUE(is_token(config::token()));
    EXPECT_TRUE(logged_containing("[config] could not restrict " + bad.string() + ": "));
    EXPECT_TRUE(logged_containing("[config] write failed: "));
    config::set_lan_mode(true);
    EXPECT_TRUE(config::lan_mode());
}

// Loosening the permissions between writes shows that every write applies 0700 and 0600 again, not
// only the first one.
TEST_F(ConfigTest, EveryWriteRestrictsDirectoryAndFile) {
    config::init(dir());
    fs::permissions(dir(), fs::perms(0755));
    fs::permissions(file(), fs::perms(0644));
    config::set_lan_mode(true);
    EXPECT_EQ(mode(dir()), 0700u);
    EXPECT_EQ(mode(file()), 0600u);
    EXPECT_EQ(config::from_file_text(sorv_test::read_file(file()))->lan_mode, true);
}

TEST_F(ConfigTest, DebugLoggingEndTime) {
    // The clock reads this atomic, so the test can move time between calls.
    std::atomic<long long> now_s{1'700'000'000};
    config::testing::set_clock(
        [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_s.load())); });
    config::init(dir());

    // The argument counts minutes: 1 gives now + 60 and 2 gives 120. 500 minutes ends only 7200
    // seconds later, so the length is capped at two hours.
    EXPECT_EQ(config::set_debug_logging(500), 1'700'000'000u + 7200);
    EXPECT_TRUE(logged("[config] request-body logging enabled"));
    EXPECT_EQ(config::from_file_text(sorv_test::read_file(file()))->debug_log_until, 1'700'007'200u);
    EXPECT_EQ(config::set_debug_logging(1), 1'700'000'060u);

    now_s = 1'700'000'059;
    EXPECT_TRUE(config::debug_logging_active());
    // Logging is active only while the clock is strictly before the end time: at 1'700'000'059 it
    // is on, at 1'700'000'060 it is off.
    now_s = 1'700'000'060;
    EXPECT_FALSE(config::debug_logging_active());  // not in the very second of the end time

    EXPECT_EQ(config::set_debug_logging(0), 0u);
    EXPECT_TRUE(logged("[config] request-body logging disabled"));
    now_s = 0;
    EXPECT_FALSE(config::debug_logging_active());

    // A negative clock is taken as 0, so 2 minutes ends at 120.
    now_s = -100;  // a clock before 1970 counts as 0
    EXPECT_EQ(config::set_debug_logging(2), 120u);
}

// An end time read from the file is honoured: at 1000 with an end of 1001 logging is active, and
// at 1001 it is not.
TEST_F(ConfigTest, EndTimeFromFileStaysInForce) {
    config::testing::set_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); });
    put("{\"token\": \"t\", \"lan_mode\": false, \"debug_log_until\": 1001}");
    config::init(dir());
    EXPECT_TRUE(config::debug_logging_active());
    config::testing::set_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1001)); });
    EXPECT_FALSE(config::debug_logging_active());
}

// One thread flips lan_mode and another changes the end time while a reader keeps parsing the
// file. Afterwards the file must equal memory, stay 0600, and be the folder's only entry.
TEST_F(ConfigTest, ConcurrentChangesLeaveTheNewestFile) {
    config::init(dir());
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        // Every state of the file a reader can see is complete.
        while (!stop) {
            std::string text = sorv_test::read_file(file());
            // On failure the ASSERT returns from this lambda only, which ends the reader's loop
            // but not the test.
            ASSERT_TRUE(config::from_file_text(text).has_value()) << text;
        }
    });
    std::thread lan([] {
        for (int i = 0; i < 200; ++i) config::set_lan_mode(i % 2 == 0);
    });
    std::thread debug([] {
        for (int i = 0; i < 200; ++i) config::set_debug_logging(i % 3);
    });
    lan.join();
    debug.join();
    stop = true;
    reader.join();

    auto on_disk = config::from_file_text(sorv_test::read_file(file()));
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(*on_disk, config::testing::snapshot());
    EXPECT_EQ(mode(file()), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(ConfigTest, NoEntropyEndsTheProcess) {
    // The threadsafe style runs the death test in a freshly started copy of the test binary, so
    // the failing random stub exists only in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            platform::testing::set_getrandom([](void*, std::size_t, unsigned) -> ssize_t {
                errno = ENOSYS;
                return -1;
            });
            config::init(dir());
        },
        ::testing::ExitedWithCode(1), "getrandom: OS entropy unavailable: Function not implemented");
    // Checks the config file under this process's own temporary folder.
    EXPECT_FALSE(fs::exists(file()));
}

// The stub fails the first call with EINTR and then yields one byte per call. A 4-byte buffer
// therefore takes 1 + 4 = 5 calls, and every byte ends up 0xab.
TEST(Random, ShortReadsAndInterruptsAreRetried) {
    int calls = 0;
    platform::testing::set_getrandom([&](void* buf, std::size_t len, unsigned) -> ssize_t {
        if (++calls == 1) {
            errno = EINTR;
            return -1;
        }
        std::memset(buf, 0xab, 1);
        return 1;
    });
    std::array<std::byte, 4> out{};
    EXPECT_FALSE(platform::try_random_bytes(out));
    EXPECT_EQ(calls, 5);
    for (std::byte b : out) EXPECT_EQ(b, std::byte{0xab});
    platform::testing::set_getrandom({});
    EXPECT_FALSE(platform::try_random_bytes(out));
}

}  // namespace

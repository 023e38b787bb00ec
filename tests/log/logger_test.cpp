#include "log/logger.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// Every test decides HOME before the first line of its process is written.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("HOME", home.path().c_str(), 1); }
    std::filesystem::path log_path() const { return home.path() / "Library/Logs/Sorvalinth/helper.log"; }
    sorv_test::TempDir home;
};

TimePoint at(std::chrono::system_clock::duration since_epoch) { return TimePoint(since_epoch); }

TEST(LoggerFormat, TimeTextTable) {
    constexpr long long kDay = 86400;
    struct Case {
        TimePoint when;
        const char* stamp;
    };
    const Case cases[] = {
        {at(seconds(9 * 3600 + 5 * 60 + 3) + milliseconds(42)), "09:05:03.042U"},
        {at(seconds(19000 * kDay - 1) + milliseconds(999)), "23:59:59.999U"},
        {at(seconds(19000 * kDay)), "00:00:00.000U"},
        {at(seconds(12) + nanoseconds(42'900'000)), "00:00:12.042U"},  // truncated, not rounded
        {at(seconds(0)), "00:00:00.000U"},
        {at(seconds(-1)), "00:00:00.000U"},  // before 1970
        {at(seconds(-5 * kDay) + milliseconds(123)), "00:00:00.000U"},
        {at(nanoseconds(-1)), "00:00:00.000U"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(logger::format_line(c.when, "msg"), std::string("[") + c.stamp + "] msg") << c.stamp;
}

TEST(LoggerFormat, MessageIsKeptVerbatim) {
    TimePoint t = at(seconds(3661));
    EXPECT_EQ(logger::format_line(t, ""), "[01:01:01.000U] ");
    EXPECT_EQ(logger::format_line(t, "  a\nb\t\"c\" "), "[01:01:01.000U]   a\nb\t\"c\" ");
}

TEST(LoggerPath, FollowsHome) {
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(logger::log_file_path(), std::filesystem::path("/home/u/Library/Logs/Sorvalinth/helper.log"));
    ::setenv("HOME", "/home/u/", 1);
    EXPECT_EQ(logger::log_file_path()->string(), "/home/u/Library/Logs/Sorvalinth/helper.log");
    ::unsetenv("HOME");
    EXPECT_FALSE(logger::log_file_path().has_value());
    // An empty or relative HOME counts as none: no log under the working directory.
    for (const char* home : {"", "relative/home", "."}) {
        ::setenv("HOME", home, 1);
        EXPECT_FALSE(logger::log_file_path().has_value()) << '"' << home << '"';
    }
}

TEST(LoggerClip, CutsPeerTextsWithAMarker) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string clipped;
    } cases[] = {
        {"", 3, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc\xE2\x80\xA6[+1B]"},
        {std::string(15000, 'q'), 512, std::string(512, 'q') + "\xE2\x80\xA6[+14488B]"},
        {std::string(512, 'q'), logger::PEER_TEXT_LIMIT, std::string(512, 'q')},
    };
    for (const auto& c : cases) EXPECT_EQ(logger::clip(c.text, c.max), c.clipped) << c.text.substr(0, 8);
    EXPECT_EQ(logger::clip(std::string(513, 'x')), std::string(512, 'x') + "\xE2\x80\xA6[+1B]");
}

TEST_F(LoggerTest, RingKeepsTheLatest500) {
    for (int i = 1; i <= 120; ++i) logger::write_line("line " + std::to_string(i));
    auto part = logger::recent(300);
    ASSERT_EQ(part.size(), 120u);
    EXPECT_TRUE(part.front().ends_with("] line 1"));
    EXPECT_TRUE(part.back().ends_with("] line 120"));
    EXPECT_TRUE(logger::recent(0).empty());

    for (int i = 121; i <= 501; ++i) logger::write_line("line " + std::to_string(i));
    auto all = logger::recent(1000);
    ASSERT_EQ(all.size(), 500u);
    EXPECT_TRUE(all.front().ends_with("] line 2"));
    EXPECT_TRUE(all.back().ends_with("] line 501"));

    auto last = logger::recent(300);
    ASSERT_EQ(last.size(), 300u);
    EXPECT_TRUE(last.front().ends_with("] line 202"));  // line 201 of the ring
    EXPECT_TRUE(last.back().ends_with("] line 501"));
    EXPECT_EQ(logger::recent(1000), all);  // reading leaves the ring unchanged
}

TEST_F(LoggerTest, WritesStdoutFileAndRing) {
    ::testing::internal::CaptureStdout();
    logger::write_line("hello");
    logger::write_line("two\nparts");
    std::string out = ::testing::internal::GetCapturedStdout();

    auto ring = logger::recent(10);
    ASSERT_EQ(ring.size(), 2u);  // a message with a line break stays one entry
    EXPECT_TRUE(ring[1].ends_with("] two\nparts"));
    EXPECT_EQ(out, ring[0] + "\n" + ring[1] + "\n");
    EXPECT_EQ(sorv_test::read_file(log_path()), out);
}

// A long message (a page's own line may be 2 MiB) is held in the ring cut, never inside a UTF-8
// sequence, while standard output and the file get it whole.
TEST_F(LoggerTest, RingHoldsALongMessageCutAndTheFileWhole) {
    const std::size_t limit = logger::RING_MESSAGE_LIMIT;
    const std::string e_acute = "\xC3\xA9";
    struct Case {
        std::string message;
        std::string held;  // the ring's message
    } cases[] = {
        {std::string(limit, 'a'), std::string(limit, 'a')},
        {std::string(limit + 1, 'a'), std::string(limit, 'a') + "\xE2\x80\xA6[+1B]"},
        {"[browser] " + std::string(2 * 1024 * 1024, 'b'), "[browser] " + std::string(limit - 10, 'b') +
                                                               "\xE2\x80\xA6[+" +
                                                               std::to_string(2 * 1024 * 1024 - limit + 10) + "B]"},
        // The limit falls inside the two bytes of an e-acute: the cut comes before it.
        {std::string(limit - 1, 'c') + e_acute + "dd", std::string(limit - 1, 'c') + "\xE2\x80\xA6[+4B]"},
        {std::string(limit - 2, 'c') + e_acute + "dd", std::string(limit - 2, 'c') + e_acute + "\xE2\x80\xA6[+2B]"},
    };
    std::string whole;
    ::testing::internal::CaptureStdout();
    for (const auto& c : cases) {
        logger::write_line(c.message);
        const std::string line = logger::recent(1).at(0);
        EXPECT_EQ(line.substr(line.find("] ") + 2), c.held) << c.message.size();
        whole += line.substr(0, line.find("] ") + 2) + c.message + "\n";
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, whole);
    EXPECT_EQ(sorv_test::read_file(log_path()), whole);
}

TEST_F(LoggerTest, AppendsToAnEarlierRunsFile) {
    std::filesystem::create_directories(log_path().parent_path());
    sorv_test::write_file(log_path(), "[00:00:00.000U] earlier run\n");
    logger::write_line("now");
    EXPECT_EQ(sorv_test::read_file(log_path()), "[00:00:00.000U] earlier run\n" + logger::recent(1)[0] + "\n");
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The file holds peer addresses and request bodies: only its owner may read it, as with the
// configuration, whatever the umask and whatever an earlier run left.
TEST_F(LoggerTest, TheFileAndTheDirectoriesMadeForItAreTheOwnersAlone) {
    const mode_t umask_before = ::umask(0);  // nothing masked: the modes asked for are what is got
    logger::write_line("private");
    ::umask(umask_before);
    EXPECT_EQ(mode_of(log_path()), 0600u);
    for (const char* dir : {"Library", "Library/Logs", "Library/Logs/Sorvalinth"})
        EXPECT_EQ(mode_of(home.path() / dir), 0700u) << dir;
}

TEST_F(LoggerTest, FileIsChosenOnceFromHome) {
    logger::write_line("first");
    sorv_test::TempDir other;
    ::setenv("HOME", other.path().c_str(), 1);
    logger::write_line("second");
    std::string text = sorv_test::read_file(log_path());
    EXPECT_NE(text.find("] second\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(other.path() / "Library"));
}

TEST(LoggerNoFile, HomeUnsetStillReachesStdoutAndRing) {
    ::unsetenv("HOME");
    ::testing::internal::CaptureStdout();
    logger::write_line("no home");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.ends_with("] no home\n"));
    ASSERT_EQ(logger::recent(5).size(), 1u);
}

TEST_F(LoggerTest, UnopenableFileStillReachesRing) {
    // "Library" is a plain file, so the log directory cannot be made.
    sorv_test::write_file(home.path() / "Library", "x");
    logger::write_line("a");
    logger::write_line("b");
    EXPECT_EQ(logger::recent(5).size(), 2u);
    EXPECT_EQ(sorv_test::read_file(home.path() / "Library"), "x");
}

TEST_F(LoggerTest, ConcurrentWritersKeepLinesWhole) {
    constexpr int kThreads = 8, kLines = 200;
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                logger::write_line("t" + std::to_string(t) + " n" + std::to_string(i) + " " + std::string(100, 'x'));
        });
    for (auto& th : threads) th.join();
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(logger::recent(1000).size(), 500u);
    for (const std::string& content : {out, sorv_test::read_file(log_path())}) {
        std::istringstream lines(content);
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            ++count;
            ASSERT_TRUE(line.starts_with("[") && line.ends_with(std::string(100, 'x'))) << line;
        }
        EXPECT_EQ(count, kThreads * kLines);
    }
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A thread that holds its lines back: the ring has each line at once, standard output and the
// file have them all, in order, after the thread's flush; the flush is asked for once per batch.
TEST_F(LoggerTest, HeldLinesReachTheFileInOrderAtTheThreadsFlush) {
    logger::write_line("before");  // chooses the file
    int asked = 0;
    std::string file_before_flush, file_after_flush;
    std::thread t([&] {
        logger::hold_lines_on_this_thread([&] { ++asked; });
        logger::write_line("held 1");
        logger::write_line("held 2");
        EXPECT_EQ(logger::recent(1).back().substr(logger::recent(1).back().find("] ") + 2), "held 2");
        file_before_flush = sorv_test::read_file(log_path());
        logger::flush_this_thread();
        file_after_flush = sorv_test::read_file(log_path());
        logger::write_line("held 3");
        logger::flush_this_thread();
        logger::flush_this_thread();  // nothing held: nothing written
    });
    t.join();
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(file_before_flush.find("held"), std::string::npos);
    const auto one = file_after_flush.find("held 1"), two = file_after_flush.find("held 2");
    ASSERT_NE(one, std::string::npos);
    ASSERT_NE(two, std::string::npos);
    EXPECT_LT(one, two);
    const auto all = lines_of(sorv_test::read_file(log_path()));
    ASSERT_EQ(all.size(), 4u);
    EXPECT_TRUE(all[3].ends_with("] held 3"));
}

// The file part of the sink on its own, with a small limit and a stand-in for write(2).
class LogFileSink : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir.path() / "logs/helper.log"; }
    std::filesystem::path aside() const { return dir.path() / "logs/helper.log.1"; }
    sorv_test::TempDir dir;
};

TEST_F(LogFileSink, AnEarlierRunsOpenFileAndDirectoryAreClosedToOthersAndSoIsTheFileMovedAside) {
    std::filesystem::create_directories(file().parent_path());
    std::filesystem::permissions(file().parent_path(), std::filesystem::perms(0755));
    sorv_test::write_file(file(), "earlier\n");
    std::filesystem::permissions(file(), std::filesystem::perms(0644));
    const mode_t home_mode = mode_of(dir.path());
    logger::FileSink sink(file(), 100);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(file().parent_path()), 0700u);
    EXPECT_EQ(mode_of(dir.path()), home_mode);  // a directory it did not make keeps its mode
    for (int i = 0; i < 8; ++i) sink.append("line " + std::to_string(i) + std::string(20, 'x'));
    ASSERT_TRUE(std::filesystem::exists(aside()));
    EXPECT_EQ(mode_of(aside()), 0600u);
    EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(LogFileSink, MovesAsideBeforePassingItsLimitAndKeepsTheNewestLines) {
    constexpr std::uintmax_t limit = 100;
    logger::FileSink sink(file(), limit);
    ASSERT_TRUE(sink.is_open());
    std::vector<std::string> written;
    for (int i = 0; i < 40; ++i) {
        std::string line = "line " + std::to_string(i) + " " + std::string(20, 'x');
        sink.append(line);
        written.push_back(line);
        EXPECT_LE(std::filesystem::file_size(file()), limit) << i;
    }
    EXPECT_LE(std::filesystem::file_size(aside()), limit);
    // The two files together end with the latest lines, in order and none missing.
    auto kept = lines_of(sorv_test::read_file(aside()));
    for (auto& l : lines_of(sorv_test::read_file(file()))) kept.push_back(l);
    ASSERT_GE(kept.size(), 4u);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), written.end() - static_cast<std::ptrdiff_t>(kept.size())));

    // A line longer than the limit still goes whole, into a file of its own.
    const std::string huge(300, 'h');
    sink.append(huge);
    EXPECT_EQ(sorv_test::read_file(file()), huge + "\n");
    sink.append("after");
    EXPECT_EQ(sorv_test::read_file(aside()), huge + "\n");
    EXPECT_EQ(sorv_test::read_file(file()), "after\n");
}

// The sink takes disk space ahead of its lines: neither file ever shows it (each holds its lines
// and nothing else), and neither takes space past the limit (but for the system's last block).
TEST_F(LogFileSink, SpaceTakenAheadNeverShowsInTheFilesNorPassesTheLimit) {
    constexpr std::uintmax_t limit = 1100 * 1024;  // no whole number of the sink's steps
    logger::FileSink sink(file(), limit);
    ASSERT_TRUE(sink.is_open());
    std::vector<std::string> written;
    for (int i = 0; i < 24000; ++i) {  // about 1.7 MB: the file moves aside once
        written.push_back("line " + std::to_string(i) + " " + std::string(60, 'x'));
        sink.append(written.back());
    }
    auto kept = lines_of(sorv_test::read_file(aside()));
    for (auto& l : lines_of(sorv_test::read_file(file()))) kept.push_back(l);
    ASSERT_GT(kept.size(), written.size() / 2);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), written.end() - static_cast<std::ptrdiff_t>(kept.size())));
    for (const auto& path : {file(), aside()}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_LE(static_cast<std::uintmax_t>(st.st_size), limit) << path;
        EXPECT_LE(static_cast<std::uintmax_t>(st.st_blocks) * 512, limit + static_cast<std::uintmax_t>(st.st_blksize))
            << path;
    }
}

TEST_F(LogFileSink, AnEarlierRunsLargeOrTornFileIsHandled) {
    std::filesystem::create_directories(file().parent_path());
    // Larger than the limit: moved aside before the first line.
    sorv_test::write_file(file(), std::string(150, 'o') + "\n");
    {
        logger::FileSink sink(file(), 100);
        sink.append("new");
    }
    EXPECT_EQ(sorv_test::read_file(aside()), std::string(150, 'o') + "\n");
    EXPECT_EQ(sorv_test::read_file(file()), "new\n");
    // Ending inside a line (a full disk last time): the next line starts on a line of its own.
    sorv_test::write_file(file(), "done\nhalf a li");
    {
        logger::FileSink sink(file(), 100);
        sink.append("next");
    }
    EXPECT_EQ(sorv_test::read_file(file()), "done\nhalf a li\nnext\n");
}

TEST_F(LogFileSink, AFullDiskNeverLeavesGluedOrRepeatedLines) {
    // Each call is allowed to write this many bytes before the disk is "full" (-1 = no limit).
    struct Disk {
        std::vector<long> budgets;  // one per write call, in order; then no limit
        std::size_t calls = 0;
    };
    auto disk = std::make_shared<Disk>();
    logger::FileSink sink(file(), 1 << 20, [disk](int fd, const void* data, std::size_t size) -> ssize_t {
        long budget = disk->calls < disk->budgets.size() ? disk->budgets[disk->calls] : -1;
        ++disk->calls;
        if (budget == -2) {
            errno = EINTR;
            return -1;
        }
        if (budget == 0) {
            errno = ENOSPC;
            return -1;
        }
        std::size_t n = budget < 0 ? size : std::min<std::size_t>(size, static_cast<std::size_t>(budget));
        return ::write(fd, data, n);
    });
    struct Step {
        std::string line;
        std::vector<long> budgets;
    } steps[] = {
        {"first", {}},           {"second line", {4, 0}},  // 4 bytes, then the disk is full
        {"third", {0}},                                    // nothing fits
        {"fourth", {-2, 3, -1}},                           // interrupted, then a short write, then the rest
        {"fifth", {2, 0}},       {"sixth", {1, 0}},        // only the newline that ends the torn line fits
        {"seventh", {}},
    };
    for (const auto& step : steps) {
        disk->budgets.resize(disk->calls);
        disk->budgets.insert(disk->budgets.end(), step.budgets.begin(), step.budgets.end());
        sink.append(step.line);
    }
    EXPECT_EQ(sorv_test::read_file(file()), "first\nseco\nfourth\nfi\nseventh\n");
}

TEST(LogFileSinkDevFull, FailedWritesAreDroppedQuietly) {
    logger::FileSink sink("/dev/full", 100);
    ASSERT_TRUE(sink.is_open());
    for (int i = 0; i < 50; ++i) sink.append("lost " + std::to_string(i));
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));  // never moved aside: nothing was written
    EXPECT_FALSE(std::filesystem::exists("/dev/full.1"));
}

}  // namespace

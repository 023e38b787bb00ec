// Linked into every test executable: the tests' log file lands in a scratch HOME, never in the
// real one, and every test starts from the process-wide records of a fresh process. Tests of the
// log sink set HOME themselves before their first line.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "fakes/process_reset.hpp"

namespace {

void scratch_home() {
    auto dir = std::filesystem::temp_directory_path() / "sorvalinth-test-home";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    setenv("HOME", dir.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
}

// Before each test (and before its fixture is made): the same start as a process of its own.
class FreshRecords : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        sorv_test::reset_process_records();
        scratch_home();
    }
};

struct Install {
    Install() {
        scratch_home();
        ::testing::UnitTest::GetInstance()->listeners().Append(new FreshRecords);
    }
} install;

}  // namespace

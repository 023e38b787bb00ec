// Linked into every test executable: the tests' log file lands in a scratch HOME, never in the
// real one. Tests of the log sink set HOME themselves before their first line.
#include <cstdlib>
#include <filesystem>

namespace {
struct ScratchHome {
    ScratchHome() {
        auto dir = std::filesystem::temp_directory_path() / "sorvalinth-test-home";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        setenv("HOME", dir.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
    }
} scratch_home;
}  // namespace

#pragma once
#include <filesystem>
#include <string>

namespace sorv_test {

// A fresh private directory under the system's temporary directory, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A fresh HOME of the test's own for the log sink while it lives: the next line chooses its log
// file there (the shared test HOME's file is written and moved aside by every test process at
// once). The HOME before it is put back, and the file chosen again, when it ends.
class OwnLogHome {
public:
    OwnLogHome();
    ~OwnLogHome();
    OwnLogHome(const OwnLogHome&) = delete;
    OwnLogHome& operator=(const OwnLogHome&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path log_file() const { return dir_.path() / "Library/Logs/Sorvalinth/helper.log"; }

private:
    std::string before_;
    TempDir dir_;
};

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace sorv_test

/*
 * Test file helpers. TempDir creates a unique directory with mkdtemp and removes its whole tree on
 * destruction. OwnLogHome points HOME at such a directory and makes the logger choose its file
 * again, and read_file/write_file move whole files as raw bytes.
 */
#include "fakes/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "log/logger.hpp"

namespace sorv_test {

// before_ is initialized before dir_ because it is declared first. An unset HOME is saved as ""
// and is later put back as an empty HOME rather than unset.
OwnLogHome::OwnLogHome() : before_(std::getenv("HOME") ? std::getenv("HOME") : "") {
    ::setenv("HOME", dir_.path().c_str(), 1);
    logger::testing::forget_lines_and_file();
}

OwnLogHome::~OwnLogHome() {
    ::setenv("HOME", before_.c_str(), 1);
    logger::testing::forget_lines_and_file();
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sorv-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
    // template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // Every error goes into ec, so the destructor never throws; the walk stops at the first error.
    std::error_code ec;
    // Restore access first: tests may leave directories without permission bits.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace sorv_test

/*
 * Replaces a file so that readers only ever find the old contents or the complete new ones. A
 * temporary file is made beside the target, filled, flushed and closed, then renamed over the
 * target, and the directory is flushed so the rename lasts. Each failure before the rename removes
 * the temporary, writes one log line and returns. The target is left untouched until the rename
 * succeeds. No error reaches the caller.
 */
#include "config/atomic_write.hpp"

#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/logger.hpp"

namespace config {
namespace {

std::string os_error_text(int err) { return std::system_category().message(err); }

}  // namespace

// The replace option sets the whole mode to exactly the given bits rather than adding or removing
// some.
void restrict_to_owner(const std::filesystem::path& path, std::filesystem::perms mode) {
    std::error_code ec;
    std::filesystem::permissions(path, mode, std::filesystem::perm_options::replace, ec);
    if (ec) logger::write_line("[config] could not restrict " + path.string() + ": " + ec.message());
}

void write_file_atomically(const std::filesystem::path& path, std::string_view text) {
    namespace fs = std::filesystem;
    const fs::path dir = path.parent_path();
    // The template lies in the target's own directory so that the rename below stays on one
    // filesystem. For "/d/helper-config.json" it is "/d/.helper-config.json.XXXXXX", and for a
    // bare "helper-config.json" it is "./.helper-config.json.XXXXXX".
    std::string tmpl = (dir.empty() ? fs::path(".") : dir) / ("." + path.filename().string() + ".XXXXXX");
    // mkostemp fills in the X characters in place, so it needs a writable, NUL-terminated buffer
    // rather than the string's own storage.
    std::vector<char> tmp_name(tmpl.begin(), tmpl.end());
    tmp_name.push_back('\0');
    int fd = ::mkostemp(tmp_name.data(), O_CLOEXEC);  // created with permission bits 0600
    if (fd < 0) {
        logger::write_line("[config] write failed: " + os_error_text(errno));
        return;
    }
    // Undoes the temporary, closing it before unlinking, and logs the errno saved by the caller
    // before these calls could change it.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp_name.data());
        logger::write_line("[config] write failed: " + os_error_text(err));
    };
    std::size_t done = 0;
    // write may store fewer bytes than asked, so the loop continues from the count already done
    // and retries when a signal interrupts it.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    // close can report an error from an earlier deferred write, so a failure here means the
    // contents are not trusted and the target is not replaced.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp_name.data());
        logger::write_line("[config] write failed: " + os_error_text(err));
        return;
    }
    if (::rename(tmp_name.data(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp_name.data());
        logger::write_line("[config] write failed: " + os_error_text(err));
        return;
    }
    // Make the rename itself durable; a failure here leaves a complete file either way.
    int dfd = ::open((dir.empty() ? fs::path(".") : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }

    // Applied after the rename so the final file ends with exactly read and write for its owner
    // only.
    restrict_to_owner(path, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace config

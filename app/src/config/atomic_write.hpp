#pragma once
#include <filesystem>
#include <string_view>

// Replacing a private file so that no reader ever sees it half-written.
namespace config {

// Sets the permission bits exactly; a failure is logged and otherwise ignored.
void restrict_to_owner(const std::filesystem::path& path, std::filesystem::perms mode);

// Replaces the file atomically: a private temporary in the same directory is written,
// flushed to disk and renamed over the target, so a crash or a concurrent reader never
// sees a half-written file. The file ends readable and writable by its owner only; a failure
// is logged and leaves the old file as it was.
void write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace config

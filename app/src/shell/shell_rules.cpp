/*
 * Decides, with no Qt types, the tray menu's entries, the two URL prefix checks, the status
 * window's first size and the page's edit entries. The Qt side turns each result into widgets and
 * actions.
 */
#include "shell/shell_rules.hpp"

#include <algorithm>

#include "app_info.hpp"

namespace shell {

// The update entry follows the status: with a known latest version it offers installing that
// version, otherwise a check labelled with the current one. The LAN entry is shown but disabled.
std::vector<MenuEntry> tray_menu_entries(bool lan_mode, const updater::UpdateStatus& status) {
    std::vector<MenuEntry> entries;
    entries.push_back({false, "open", "Open status", true});
    entries.push_back({false, "visit", "Open Sorvalinth in browser", true});
    entries.push_back({true, "", "", true});
    entries.push_back({false, "lan", lan_mode ? "LAN mode: ON" : "LAN mode: OFF", false});
    if (status.latest_version)
        entries.push_back({false, "update_install", "Update to v" + *status.latest_version, true});
    else
        entries.push_back(
            {false, "update_check", std::string("Check for updates (v") + APP_VERSION + " current)", true});
    entries.push_back({true, "", "", true});
    entries.push_back({false, "quit", "Quit", true});
    return entries;
}

bool external_url_allowed(std::string_view url, std::string_view web_origin) {
    if (web_origin.empty() || !url.starts_with(web_origin)) return false;
    return url.size() == web_origin.size() || url[web_origin.size()] == '/';
}

bool download_url_allowed(std::string_view url, std::string_view release_host) {
    if (release_host.empty()) return false;
    const std::string prefix = "https://" + std::string(release_host) + "/";
    return url.starts_with(prefix);
}

Size first_window_size(Size available, Size frame) {
    // Each side is the default clamped to the room left after the frame, but never below the
    // minimum. A free width of 600 with frame 8 gives min(720, 592) = 592; a free width of 400
    // gives 392, raised to 480.
    const auto fit = [](int wanted, int room, int least) { return std::max(least, std::min(wanted, room)); };
    return {fit(DEFAULT_WINDOW_SIZE.width, available.width - frame.width, MINIMUM_WINDOW_SIZE.width),
            fit(DEFAULT_WINDOW_SIZE.height, available.height - frame.height, MINIMUM_WINDOW_SIZE.height)};
}

std::vector<PageEdit> page_menu_entries(bool has_selection, bool editable) {
    // An editable field gets all four edits, which takes precedence over a selection. A selection
    // elsewhere gets copy only.
    if (editable) return {PageEdit::cut, PageEdit::copy, PageEdit::paste, PageEdit::select_all};
    if (has_selection) return {PageEdit::copy};
    return {};
}

}  // namespace shell

#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "updater/updater.hpp"

// The desktop shell's decisions that need no display: the tray menu's contents, the two URL
// rules, the status window's first size and its page's context menu. The Qt side turns them
// into widgets and actions.
namespace shell {

struct MenuEntry {
    bool separator = false;
    std::string id;
    std::string text;
    bool enabled = true;
};

// The seven entries of the tray menu, top to bottom.
std::vector<MenuEntry> tray_menu_entries(bool lan_mode, const updater::UpdateStatus& status);

// `open_external`: the web origin itself, or the origin followed by "/" and anything.
bool external_url_allowed(std::string_view url, std::string_view web_origin);

// "update_install": "https://" + release host + "/" and anything after it.
bool download_url_allowed(std::string_view url, std::string_view release_host);

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// The status window's inner size by default and at the least, in logical pixels.
inline constexpr Size DEFAULT_WINDOW_SIZE{720, 560};
inline constexpr Size MINIMUM_WINDOW_SIZE{480, 360};

// The window's first inner size on a screen whose free area (without panels) is `available`,
// with `frame` the room its window-manager frame takes: the default where the framed window fits,
// else shrunk to the free area, never below the minimum.
Size first_window_size(Size available, Size frame);

// What a right click in the status page may offer: editing its text, never navigation, the
// page's source or the inspector.
enum class PageEdit { cut, copy, paste, select_all };

// The entries for a click on a selection and/or in an editable field; none elsewhere.
std::vector<PageEdit> page_menu_entries(bool has_selection, bool editable);

}  // namespace shell

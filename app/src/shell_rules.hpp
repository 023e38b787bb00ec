#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "updater.hpp"

// The desktop shell's decisions that need no display: the tray menu's contents and the
// two URL rules. The Qt side turns them into widgets and actions.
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

}  // namespace shell

#pragma once
#include <functional>

#include <QString>

#include "shell/page.hpp"

class QApplication;
class QWidget;

// Creates the window "main", hidden. Its page, and with it the page engine, is made when the
// window is first shown: a helper whose window is never opened runs no page engine at all.
QWidget* create_status_window(QApplication* app);

// The window with the given label, or nullptr.
QWidget* find_window(const QString& label);

// The view of the window's status page, or nullptr while the window has never been shown.
QWidget* status_view(QWidget* window);

// Where the window gets its page from: by default the page library beside the executable,
// loaded at the first show. Tests that link the page themselves pass its entry here.
void set_status_view_maker(MakeStatusView maker);

// The window rule: a close request hides the window while `tray_present` says a tray icon is
// there to bring it back, and otherwise ends the application with code 0, so that closing
// never strands the user with a helper that can neither be seen nor quit.
void install_window_rule(QWidget* window, std::function<bool()> tray_present);

// Shows the window "main" (first making its page and fitting it to the screen), brings it out
// of a minimized state, raises and focuses it. Failures are ignored. Main thread.
void show_status_window();

#pragma once
#include <atomic>
#include <mutex>

#include <QString>

class QApplication;
class QMenu;
class QSystemTrayIcon;

// The application handle and the tray icon, each set once by the setup hook and kept
// until the process ends.
extern std::atomic<QApplication*> APP_HANDLE;
struct TrayRecord {
    std::mutex mutex;
    QSystemTrayIcon* icon = nullptr;
};
extern TrayRecord TRAY;

// The tray menu with its seven entries; each entry's action reports its id to
// `handle_menu_event`. Runs on the main thread.
QMenu* build_tray_menu(QApplication* app);

// Builds a fresh menu and puts it on the stored tray icon. Callable from any thread: the
// work is queued to the main thread, where Qt's widgets live.
void rebuild_tray_menu();

// The tray menu's handler, by entry id. Main thread.
void handle_menu_event(QApplication* app, const QString& id);

// The tray icon's click rule: a left click shows the status window. Main thread.
void handle_tray_click(QApplication* app, int activation_reason);

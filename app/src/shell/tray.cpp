/*
 * Keeps the tray icon's menu current and routes its entries. build_tray_menu turns the shell's
 * entry list into actions that report their ids to handle_menu_event. rebuild_tray_menu may be
 * called from any thread and queues rebuild_on_main_thread onto the application, which swaps the
 * new menu onto the icon held in TRAY under its mutex. A rebuild does nothing until both
 * APP_HANDLE and the icon are set.
 */
#include "shell/tray.hpp"

#include <cstdio>
#include <string>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QMenu>
#include <QMetaObject>
#include <QSystemTrayIcon>
#include <QUrl>

#include "app_info.hpp"
#include "config/config.hpp"
#include "log/logger.hpp"
#include "shell/shell_rules.hpp"
#include "shell/window.hpp"
#include "updater/updater.hpp"

std::atomic<QApplication*> APP_HANDLE{nullptr};
TrayRecord TRAY;

namespace {

void rebuild_on_main_thread() {
    QApplication* app = APP_HANDLE.load();
    if (!app) return;
    // Failure policy: a menu that cannot be made or set leaves the old one on the icon, with
    // one line on standard error.
    QMenu* menu = build_tray_menu(app);
    if (!menu) {
        std::fprintf(stderr, "[helper] tray menu build failed: %s\n", "the menu could not be created");
        return;
    }
    QMenu* old = nullptr;
    {
        std::lock_guard lock(TRAY.mutex);
        // With no icon, nothing else owns the new menu, so it is deleted here.
        if (!TRAY.icon) {
            delete menu;
            return;
        }
        old = TRAY.icon->contextMenu();
        TRAY.icon->setContextMenu(menu);
        // Read back after setting, so a menu the icon did not take is reported.
        if (TRAY.icon->contextMenu() != menu)
            std::fprintf(stderr, "[helper] tray menu rebuild failed: %s\n", "the tray icon kept its menu");
    }
    // deleteLater defers deleting the old menu until control returns to the event loop.
    if (old && old != menu) old->deleteLater();
}

}  // namespace

QMenu* build_tray_menu(QApplication* app) {
    const bool lan = config::lan_mode();
    const updater::UpdateStatus status = updater::current_status();
    auto* menu = new QMenu;
    for (const auto& entry : shell::tray_menu_entries(lan, status)) {
        if (entry.separator) {
            menu->addSeparator();
            continue;
        }
        // The id is stored as both object name and data, and the lambda captures its own copy for
        // the handler.
        QAction* action = menu->addAction(QString::fromStdString(entry.text));
        const QString id = QString::fromStdString(entry.id);
        action->setObjectName(id);
        action->setData(id);
        action->setEnabled(entry.enabled);
        QObject::connect(action, &QAction::triggered, app, [app, id] { handle_menu_event(app, id); });
    }
    return menu;
}

void rebuild_tray_menu() {
    QApplication* app = APP_HANDLE.load();
    if (!app) return;
    {
        std::lock_guard lock(TRAY.mutex);
        // With no icon there is nothing to put a menu on, so nothing is queued. The lock is
        // released before queuing.
        if (!TRAY.icon) return;
    }
    // Queued on the application object, so the lambda runs on the main thread even when the caller
    // is the update loop.
    QMetaObject::invokeMethod(
        app, [] { rebuild_on_main_thread(); }, Qt::QueuedConnection);
}

void handle_menu_event(QApplication* app, const QString& id) {
    if (id == QLatin1String("open")) {
        show_status_window();
    } else if (id == QLatin1String("visit")) {
        QDesktopServices::openUrl(QUrl(QString::fromUtf8(APP_WEB_ORIGIN)));  // a failure is ignored
    } else if (id == QLatin1String("update_check")) {
        updater::spawn_check([] { rebuild_tray_menu(); });
    } else if (id == QLatin1String("update_install")) {
        const auto status = updater::current_status();
        // Without a download URL the entry does nothing. A URL off the release host is logged and
        // not opened.
        if (!status.download_url) return;
        const std::string& url = *status.download_url;
        if (shell::download_url_allowed(url, APP_RELEASE_HOST)) {
            QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));  // a failure is ignored
        } else {
            logger::write_line("[update] refusing to open off-host download URL: " + url);
        }
    } else if (id == QLatin1String("quit")) {
        // Ends the application's event loop with exit code 0.
        app->exit(0);
    }
    // Any other id, "lan" included: nothing.
}

void handle_tray_click(QApplication*, int activation_reason) {
    // Only Trigger, a plain click, opens the window; every other activation reason does nothing.
    if (activation_reason == QSystemTrayIcon::Trigger) show_status_window();
}
